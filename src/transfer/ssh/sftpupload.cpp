/*
 * Uploads a batch of local files through one SftpEngine. Each file passes through the stages of
 * File: open a temporary remote file, queue its data as writes, close it, then rename it over the
 * target (after removing the old file when the server lacks posix-rename), or remove the temporary
 * on failure. Run loops over three steps: FeedRequests starts files and sends writes within the
 * open-file, request, per-file and byte limits; ReportHead reports finished files in item order;
 * and HandleReply routes each reply, by its pending id, to its file's current stage. A broken
 * stream ends in FailTheRest, which records the temporaries for RemoveTemporaries.
 */
#include "transfer/ssh/sftpupload.h"

#include "base/regularfile.h"
#include "transfer/ssh/tcpconnect.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>

using sftp::Reply;

namespace {
// At most 16 writes of one file are unanswered at once, and at most 8 MiB of write data across all
// files.
constexpr int kMaxWritesPerFile = 16;
constexpr qint64 kMaxBytesInFlight = qint64(8) * 1024 * 1024;
// The outgoing buffer is kept small; the channel's window bounds what is in flight.
constexpr qsizetype kFlushAt = qsizetype(512) * 1024;
} // namespace

// acknowledged counts the bytes the server confirmed. It may lag sent, and only a whole
// confirmation lets the file be placed.
struct SftpUpload::File {
    enum Stage { Waiting, Opening, Writing, Closing, RemovingOld, Renaming, RemovingTemporary, Finished };
    QByteArray remote;
    QByteArray temporary;
    std::unique_ptr<QFile> local;
    qint64 size = 0;
    qint64 sent = 0;
    qint64 acknowledged = 0;
    int writesInFlight = 0;
    QByteArray handle;
    Stage stage = Waiting;
    bool closeAnswered = false;
    bool failed = false;
    bool ok = false;
    QString error;
};

SftpUpload::SftpUpload(SftpEngine &engine, const QList<SftpUploadItem> &items)
    : m_engine(engine), m_items(items), m_count(static_cast<int>(items.size()))
{
    m_files.resize(static_cast<size_t>(m_count));
}

// After ReportHead has dropped a reported file, asking for it again makes a fresh, empty state.
SftpUpload::File &SftpUpload::at(int i)
{
    std::unique_ptr<File> &file = m_files[static_cast<size_t>(i)];
    if (!file)
        file = std::make_unique<File>();
    return *file;
}

SftpUpload::~SftpUpload() = default;

// "/opt/pkg.tar" becomes "/opt/.pkg.tar.brelo-part". A path with no slash has an empty folder, and
// a name over 200 bytes becomes ".brelo-part-" and the 40 hex digits of its SHA-1.
QByteArray SftpUpload::TemporaryName(const QByteArray &remotePath)
{
    const qsizetype slash = remotePath.lastIndexOf('/');
    const QByteArray folder = remotePath.left(slash + 1);
    const QByteArray name = remotePath.mid(slash + 1);
    if (name.size() <= 200)
        return folder + '.' + name + ".brelo-part";
    return folder + ".brelo-part-" + QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex();
}

void SftpUpload::Fail(int i, const QString &reason)
{
    File &f = at(i);
    // The first reason is kept, and later failures of the same file are ignored.
    if (f.failed)
        return;
    f.failed = true;
    f.error = QStringLiteral("Не удалось закачать %1 в %2 на %3: %4")
                  .arg(m_items.at(i).localPath, m_items.at(i).remotePath, m_engine.Address(), reason);
}

void SftpUpload::Finish(int i, bool ok)
{
    File &f = at(i);
    f.stage = File::Finished;
    // A file that failed earlier stays not ok even when its final step succeeded.
    f.ok = ok && !f.failed;
    f.local.reset();
    m_writing.erase(i);
    // This frees an open-file slot, so FeedRequests can start the next item.
    --m_active;
}

void SftpUpload::Start(int i)
{
    File &f = at(i);
    f.remote = m_items.at(i).remotePath.toUtf8();
    f.temporary = TemporaryName(f.remote);
    f.local = std::make_unique<QFile>(m_items.at(i).localPath);
    // The counter goes up before the local open, so Finish's decrement balances it when the open
    // fails.
    ++m_active;
    // Only a regular file is read: a FIFO named like a package would block the whole batch.
    QString why;
    UniqueFd fd = OpenRegularFile(m_items.at(i).localPath, &why);
    if (!fd || !f.local->open(fd.get(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        Fail(i, QStringLiteral("локальный файл не открыт: ") + (fd ? f.local->errorString() : why));
        Finish(i, false);
        return;
    }
    // QFile now closes the descriptor, so UniqueFd must not close it too.
    fd.release();
    f.size = f.local->size();
    f.stage = File::Opening;
    // TRUNC empties a temporary left by an earlier attempt instead of appending to it.
    Send(i, m_engine.Open(f.temporary, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC));
}

void SftpUpload::SendWrite(int i)
{
    File &f = at(i);
    // A 100000-byte file with a 32768-byte limit goes out as three 32768-byte writes and a final
    // one of 1696 bytes.
    const qint64 size = std::min<qint64>(m_engine.limits().maxWrite, f.size - f.sent);
    m_buffer.resize(size);
    const qint64 got = f.local->read(m_buffer.data(), size);
    // A short read fails the file, and the close that follows stops any further writes.
    if (got != size) {
        Fail(i, QStringLiteral("локальный файл не прочитан: ") + f.local->errorString());
        CloseWhenSent(i);
        return;
    }
    m_pending.insert(m_engine.Write(f.handle, static_cast<quint64>(f.sent), m_buffer.constData(), size),
                     PendingRequest{i, size, true});
    f.sent += size;
    ++f.writesInFlight;
    m_bytesInFlight += size;
    // After the last chunk the close is queued at once, right behind the writes.
    CloseWhenSent(i);
    // A failed flush marks the stream down, and Run then stops and fails the rest.
    if (m_engine.Queued() >= kFlushAt && !m_engine.Flush())
        m_streamOk = false;
}

// Once the data is all sent (or a failure stopped it), the close follows at once: the server takes a
// handle's requests in order, so a small file costs no round trip for its writes. A server that took
// them out of order would fail the late writes, and the file with them.
void SftpUpload::CloseWhenSent(int i)
{
    File &f = at(i);
    // Nothing happens outside the Writing stage, or while unsent data remains and the file has not
    // failed.
    if (f.stage != File::Writing || (!f.failed && f.sent < f.size))
        return;
    m_writing.erase(i);
    f.local.reset();
    f.stage = File::Closing;
    Send(i, m_engine.Close(f.handle));
}

// Once the close and every write are answered, a whole file takes its place; any other goes.
void SftpUpload::PlaceWhenClosed(int i)
{
    File &f = at(i);
    if (!f.closeAnswered || f.writesInFlight > 0)
        return;
    // A file whose writes were all answered without an error, yet confirm fewer bytes than its
    // size, still fails here.
    if (!f.failed && f.acknowledged < f.size)
        Fail(i, QStringLiteral("запись не подтверждена"));
    if (f.failed) {
        f.stage = File::RemovingTemporary;
        Send(i, m_engine.Remove(f.temporary));
    } else if (m_engine.PosixRename()) {
        f.stage = File::Renaming;
        Send(i, m_engine.Rename(f.temporary, f.remote));
    } else {
        // A plain rename does not replace: the old file goes just before.
        f.stage = File::RemovingOld;
        Send(i, m_engine.Remove(f.remote));
    }
}

void SftpUpload::HandleOpened(int i, const Reply &reply)
{
    File &f = at(i);
    if (reply.type == SSH_FXP_HANDLE) {
        f.handle = reply.data;
        f.stage = File::Writing;
        m_writing.insert(i);
        CloseWhenSent(i); // an empty file
        return;
    }
    Fail(i, QStringLiteral("временный файл %1 не создан: %2")
                .arg(QString::fromUtf8(f.temporary), sftp::StatusText(reply.status, reply.message)));
    // No temporary was created, so the file ends without a remove.
    Finish(i, false);
}

void SftpUpload::HandleWritten(int i, const PendingRequest &request, const Reply &reply)
{
    File &f = at(i);
    --f.writesInFlight;
    m_bytesInFlight -= request.bytes;
    if (reply.IsOk())
        f.acknowledged += request.bytes;
    else
        Fail(i, QStringLiteral("запись не удалась: ") + sftp::StatusText(reply.status, reply.message));
    // After a failed write, this closes the file as soon as it is still in the Writing stage.
    CloseWhenSent(i); // no more is sent after a failure
    PlaceWhenClosed(i);
}

void SftpUpload::HandleReply(const Reply &reply)
{
    const auto it = m_pending.find(reply.id);
    if (it == m_pending.end()) {
        // An unknown id breaks the whole stream, and Run then fails every unfinished file.
        m_streamOk = m_engine.Broken(QStringLiteral("ответ на неизвестный запрос"));
        return;
    }
    const PendingRequest request = it.value();
    m_pending.erase(it);
    const int i = request.item;
    File &f = at(i);
    if (request.write) {
        HandleWritten(i, request, reply);
        return;
    }
    switch (f.stage) {
    case File::Opening:
        HandleOpened(i, reply);
        break;
    case File::Closing:
        f.closeAnswered = true;
        if (!reply.IsOk())
            Fail(i, QStringLiteral("файл не закрыт: ") + sftp::StatusText(reply.status, reply.message));
        PlaceWhenClosed(i);
        break;
    case File::RemovingOld:
        // The remove's status is not checked, so a target that did not exist still goes on to the
        // rename.
        f.stage = File::Renaming;
        Send(i, m_engine.Rename(f.temporary, f.remote));
        break;
    case File::Renaming:
        if (reply.IsOk()) {
            Finish(i, true);
        } else {
            Fail(i,
                 QStringLiteral("новый файл не поставлен на место: ") + sftp::StatusText(reply.status, reply.message));
            f.stage = File::RemovingTemporary;
            Send(i, m_engine.Remove(f.temporary));
        }
        break;
    case File::RemovingTemporary:
        // The file ends as failed whatever the remove answered.
        Finish(i, false);
        break;
    case File::Writing:
    case File::Waiting:
    case File::Finished:
        // Writes are marked in PendingRequest, so any other reply in these stages is out of place.
        m_streamOk = m_engine.Broken(QStringLiteral("ответ не к месту"));
        break;
    }
}

// Only the head item is reported. With 3 of 4 bytes acknowledged it reports 75; an empty file
// stays at 0 until it finishes ok, which gives 100. A percent is sent only when it rises.
void SftpUpload::ReportHead()
{
    while (m_head < m_count) {
        File &f = at(m_head);
        if (f.stage == File::Waiting)
            return;
        if (!m_headStarted) {
            m_headStarted = true;
            m_headPercent = 0;
            if (onStart)
                onStart(m_head);
        }
        const int percent = f.stage == File::Finished && f.ok ? 100
                            : f.size > 0                      ? static_cast<int>(f.acknowledged * 100 / f.size)
                                                              : 0;
        if (percent > m_headPercent) {
            m_headPercent = percent;
            if (onPercent)
                onPercent(percent);
        }
        if (f.stage != File::Finished)
            return;
        // The failure text goes to the engine's fail callback before onDone, so the client's last
        // error names this file.
        if (!f.ok)
            m_engine.Fail(f.error);
        if (onDone)
            onDone(m_head, f.ok);
        // A reported file is never looked at again: its names go, which keeps a bundle of many
        // thousand files small.
        m_files[static_cast<size_t>(m_head)].reset();
        ++m_head;
        m_headStarted = false;
    }
}

void SftpUpload::FeedRequests()
{
    const int maxOpen = m_engine.limits().maxOpenFiles;
    // New files start only while open-file slots and request slots are left.
    while (m_next < m_count && m_active < maxOpen && m_pending.size() < SftpEngine::kMaxRequestsInFlight)
        Start(m_next++);
    for (auto it = m_writing.begin(); it != m_writing.end() && m_streamOk;) {
        // The iterator moves on before SendWrite, because CloseWhenSent may erase this item from
        // m_writing.
        const int i = *it++;
        File &f = at(i);
        // m_writing is ordered, so earlier items fill their limits first.
        while (m_streamOk && !f.failed && f.sent < f.size && f.writesInFlight < kMaxWritesPerFile
               && m_pending.size() < SftpEngine::kMaxRequestsInFlight && m_bytesInFlight < kMaxBytesInFlight)
            SendWrite(i);
    }
}

// The stream is gone: what was not finished failed, and its temporary file may stay behind. The
// rest is reported in order.
void SftpUpload::FailTheRest()
{
    const QString reason = m_engine.BrokenText();
    for (int i = m_head; i < m_count; ++i) {
        File &f = at(i);
        if (f.stage != File::Waiting && f.stage != File::Finished) {
            m_leftTemporaries << f.temporary;
            // Only a handle still open on the server is kept: one while writing, or one whose
            // close got no answer.
            if (!f.handle.isEmpty() && (f.stage == File::Writing || (f.stage == File::Closing && !f.closeAnswered)))
                m_leftHandles << f.handle;
        }
        if (f.stage != File::Finished) {
            Fail(i, reason);
            f.stage = File::Finished;
            f.ok = false;
            f.local.reset();
        }
    }
    for (; m_head < m_count; ++m_head) {
        // An item that never got onStart gets it now, so each item still sees onStart before
        // onDone.
        if (!m_headStarted && onStart)
            onStart(m_head);
        m_headStarted = false;
        m_engine.Fail(at(m_head).error);
        if (onDone)
            onDone(m_head, at(m_head).ok);
    }
    m_engine.Fail(reason);
}

void SftpUpload::RemoveTemporaries(int ms)
{
    // When the stream broke before any upload started, there is nothing to remove and the engine
    // stays broken.
    if (m_leftTemporaries.isEmpty())
        return;
    QList<quint32> ids;
    m_engine.ResumeForCleanUp(ms);
    for (const QByteArray &handle : std::as_const(m_leftHandles))
        ids << m_engine.Close(handle);
    for (const QByteArray &temporary : std::as_const(m_leftTemporaries))
        ids << m_engine.Remove(temporary);
    // Replies to the requests from before the interruption come first; they are passed over.
    const QDeadlineTimer deadline(ms);
    sftp::Reply reply;
    // Replies with ids not in the list are passed over. The loop ends when all are answered, the
    // deadline passes, or the engine breaks again.
    while (!ids.isEmpty() && !deadline.hasExpired() && m_engine.Receive(&reply))
        ids.removeOne(reply.id);
    // The engine is broken again, so later calls fail with the interruption text.
    m_engine.Broken(kInterruptedText);
}

void SftpUpload::Run()
{
    while (m_head < m_count) {
        if (m_streamOk)
            FeedRequests();
        ReportHead();
        if (m_head >= m_count || !m_streamOk)
            break;
        // With nothing pending but items left, the loop goes round again so FeedRequests can start
        // them.
        if (m_pending.isEmpty())
            continue;
        Reply reply;
        if (!m_engine.Receive(&reply)) {
            m_streamOk = false;
            break;
        }
        HandleReply(reply);
        while (m_streamOk && m_engine.TakeArrived(&reply))
            HandleReply(reply);
        // A malformed reply caught by TakeArrived sets only BrokenText, and this line carries it
        // into m_streamOk.
        m_streamOk = m_streamOk && m_engine.BrokenText().isEmpty();
    }
    if (!m_streamOk)
        FailTheRest();
}
