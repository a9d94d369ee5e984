/*
 * Runs SFTP over one SSH session channel and turns the client's single and batch calls into
 * requests for an SftpEngine. InitializeSftp opens the channel, starts either the "sftp" subsystem
 * or the command set by UseServerCommand (writing its first input), then builds the engine on a
 * ChannelStream and runs its handshake. m_stream owns the channel and m_engine reads and writes
 * through it, so the engine is always dropped first. Every batch method first checks SftpUsable
 * and reports all items failed when it says no, so InitializeSftp has to succeed before any
 * transfer works. The single-item calls wrap a one-item batch and return 1 or 0.
 */
#include "transfer/ssh/sftpclient.h"

#include "base/canceltoken.h"
#include "transfer/ssh/sftpstray.h"
#include "transfer/ssh/tcpconnect.h"

#include <QHash>

#include <algorithm>
#include <vector>

namespace {
// Milliseconds passed to RemoveTemporaries when a cancelled upload batch clears its temporary
// files.
constexpr int kCleanUpMs = 2000;
}

// The engine's stream: one session channel running the device's SFTP server.
class SftpClient::ChannelStream : public SftpStream {
public:
    // Keeps a reference to the session, so the stream must be dropped before the session is.
    explicit ChannelStream(Session &session) : m_session(session) {}

    handles::SshChannel channel;

    // Writes in pieces of at most 1 MiB (1 << 20 bytes) to fit the uint32_t length and advances by
    // what each call actually wrote; 3 MiB + 5 bytes goes out as at least four writes. A write of
    // 0 or less fails the whole send.
    bool Send(const char *data, qsizetype size, QString *error) override
    {
        qsizetype done = 0;
        while (done < size) {
            const auto piece = static_cast<uint32_t>(std::min<qsizetype>(size - done, 1 << 20));
            const int written = ssh_channel_write(channel.get(), data + done, piece);
            if (written <= 0) {
                *error = QStringLiteral("не удалось передать данные: ") + m_session.Cause();
                return false;
            }
            done += written;
        }
        return true;
    }

    // Returns the number of bytes read, 0 when nothing arrived within waitMs, kClosed at end of
    // stream and kError on failure. Seven of every eight calls first try a read with no wait;
    // every eighth (m_reads at 8, 16, ...) skips it so that standard error is drained even under
    // steady traffic.
    int Receive(char *buffer, int size, int waitMs, QString *error) override
    {
        // Bytes already buffered are taken without a look at the socket.
        if (++m_reads % kDrainEvery != 0) {
            const int ready = ssh_channel_read_timeout(channel.get(), buffer, static_cast<uint32_t>(size), 0, 0);
            if (ready > 0)
                return ready;
        }
        // A server started by a command may write to standard error (sudo does when it refuses);
        // that never belongs to the SFTP stream and is dropped, so it cannot fill memory. It is
        // looked at before every wait and every few reads, as each look costs a system call.
        char dropped[4096];
        // Polls standard error and discards it in 4096-byte reads until nothing is left or a read
        // fails.
        while (ssh_channel_poll(channel.get(), 1) > 0)
            if (ssh_channel_read_nonblocking(channel.get(), dropped, sizeof dropped, 1) <= 0)
                break;
        const int n = ssh_channel_read_timeout(channel.get(), buffer, static_cast<uint32_t>(size), 0, waitMs);
        if (n > 0)
            return n;
        // SSH_AGAIN counts as no data, not as an error.
        if (n < 0 && n != SSH_AGAIN) {
            *error = m_session.Cause();
            return kError;
        }
        // With no data, end of file or a closed channel ends the stream; otherwise 0 means the
        // wait simply ran out.
        if (ssh_channel_is_eof(channel.get()) || ssh_channel_is_closed(channel.get()))
            return kClosed;
        return 0;
    }

private:
    static constexpr unsigned kDrainEvery = 8;
    Session &m_session;
    unsigned m_reads = 0;
};

SftpClient::SftpClient() = default;

// The qualified call runs this class's version directly; m_serverInput is zeroed since it may hold
// a password.
SftpClient::~SftpClient()
{
    // This class's own channel; the base class's destructor then drops the session.
    SftpClient::CloseChannels();
    std::fill(m_serverInput.begin(), m_serverInput.end(), '\0');
}

void SftpClient::UseServerCommand(const QString &commandLine, const QByteArray &firstInput)
{
    // The previous first input is zeroed before it is replaced.
    std::fill(m_serverInput.begin(), m_serverInput.end(), '\0');
    m_serverCommand = commandLine;
    m_serverInput = firstInput;
}

// The engine is built on *m_stream, so it must go before the stream it refers to.
void SftpClient::CloseChannels()
{
    m_engine.reset();
    m_stream.reset();
}

// Returns 1 only after a successful handshake. Any earlier engine and channel are dropped first,
// so a second call starts afresh; each failure path drops the new stream, so SftpUsable then
// reports SFTP as not running.
int SftpClient::InitializeSftp()
{
    Session &s = session();
    const QString operation = QStringLiteral("Запуск SFTP на %1").arg(s.Address());
    if (!s.Usable(operation))
        return 0;
    CloseChannels();
    m_stream = std::make_unique<ChannelStream>(s);
    m_stream->channel = s.OpenChannel(operation + QStringLiteral(" не удался: канал не открыт: "));
    if (!m_stream->channel) {
        m_stream.reset();
        return 0;
    }
    if (m_serverCommand.isEmpty()) {
        if (ssh_channel_request_subsystem(m_stream->channel.get(), "sftp") != SSH_OK) {
            s.FailCall(operation + QStringLiteral(" не удался: устройство не запустило подсистему sftp: "));
            m_stream.reset();
            return 0;
        }
    } else {
        QString error;
        if (ssh_channel_request_exec(m_stream->channel.get(), m_serverCommand.toUtf8().constData()) != SSH_OK) {
            s.FailCall(operation + QStringLiteral(" не удался: устройство не запустило SFTP-сервер: "));
            m_stream.reset();
            return 0;
        }
        // The first input goes out right after exec and before any SFTP packet, so the started
        // server reads it first.
        if (!m_serverInput.isEmpty() && !m_stream->Send(m_serverInput.constData(), m_serverInput.size(), &error)) {
            s.Fail(operation + QStringLiteral(" не удался: ") + error);
            m_stream.reset();
            return 0;
        }
    }
    // The callbacks hold the session by reference; the engine must not outlive it.
    m_engine = std::make_unique<SftpEngine>(
        *m_stream, s.Address(), [&s] { return s.Interrupted(); }, [&s](const QString &text) { s.Fail(text); });
    return m_engine->Handshake() ? 1 : 0;
}

// A broken engine is checked before readiness so that its own reason is reported instead of the
// generic not-started text.
bool SftpClient::SftpUsable(const QString &operation)
{
    Session &s = session();
    if (!s.Usable(operation))
        return false;
    if (m_engine && !m_engine->BrokenText().isEmpty()) {
        s.Fail(operation + QStringLiteral(": ") + m_engine->BrokenText());
        return false;
    }
    if (!m_engine || !m_engine->Ready()) {
        s.Fail(operation + QStringLiteral(": SFTP не запущен."));
        return false;
    }
    return true;
}

void SftpClient::FailAll(int count, const std::function<void(int, bool)> &onDone)
{
    for (int i = 0; i < count; ++i)
        onDone(i, false);
}

// result stays 0 unless onDone reports success for the single item.
int SftpClient::CreateDir(const QString &remotePath)
{
    int result = 0;
    CreateDirs({remotePath}, [&](int, bool ok) { result = ok ? 1 : 0; });
    return result;
}

// Only paths are supported; a handle request fails at once.
int SftpClient::SetPermissions(const QString &remotePath, bool isHandle, int mode)
{
    if (isHandle) {
        session().Fail(QStringLiteral("Смена прав %1: открытые файлы здесь не поддерживаются.").arg(remotePath));
        return 0;
    }
    int result = 0;
    SetPermissionsAll({remotePath}, mode, [&](int, bool ok) { result = ok ? 1 : 0; });
    return result;
}

int SftpClient::UploadFileByName(const QString &remotePath, const QString &localPath)
{
    int result = 0;
    UploadFiles({UploadItem{remotePath, localPath}}, {}, [&](int, bool ok) { result = ok ? 1 : 0; });
    return result;
}

void SftpClient::CreateDirs(const QStringList &remotePaths, const std::function<void(int, bool)> &onDone)
{
    const int count = static_cast<int>(remotePaths.size());
    if (count == 0)
        return;
    if (!SftpUsable(QStringLiteral("Создание папки %1").arg(remotePaths.first())))
        return FailAll(count, onDone);
    // A folder waits for the latest earlier entry that is one of its parents.
    std::vector<int> parent(static_cast<size_t>(count), -1);
    QHash<QString, int> seen;
    for (int i = 0; i < count; ++i) {
        QString path = remotePaths.at(i);
        while (path.endsWith(QLatin1Char('/')) && path.size() > 1)
            path.chop(1);
        for (QString up = path.left(std::max<qsizetype>(path.lastIndexOf(QLatin1Char('/')), 0)); !up.isEmpty();
             up = up.left(std::max<qsizetype>(up.lastIndexOf(QLatin1Char('/')), 0))) {
            if (auto it = seen.constFind(up); it != seen.constEnd()) {
                parent[static_cast<size_t>(i)] = it.value();
                break;
            }
        }
        seen.insert(path, i);
    }
    Session &s = session();
    // Each folder is made with mode 0755; items that reach the last callback are reported as
    // failed.
    m_engine->RunRequests(
        count, [&](int i) { return m_engine->Mkdir(remotePaths.at(i).toUtf8(), 0755); },
        [&](int i) { return parent[static_cast<size_t>(i)]; },
        [&](int i, const sftp::Reply &reply) {
            if (!reply.IsOk())
                s.Fail(QStringLiteral("Не удалось создать папку %1 на %2: %3")
                           .arg(remotePaths.at(i), s.Address(), sftp::StatusText(reply.status, reply.message)));
            onDone(i, reply.IsOk());
        },
        [&](int i) { onDone(i, false); });
}

void SftpClient::RemoveStrayTemporaries(const QStringList &remoteFolders)
{
    // Returns quietly when there is nothing to clean or the session cannot be used, since this
    // call reports nothing.
    if (remoteFolders.isEmpty() || !m_engine || !m_engine->Ready() || session().Interrupted())
        return;
    QList<QByteArray> folders;
    for (const QString &folder : remoteFolders)
        folders << folder.toUtf8();
    ::RemoveStrayTemporaries(*m_engine, folders);
}

void SftpClient::SetPermissionsAll(const QStringList &remotePaths, int mode,
                                   const std::function<void(int, bool)> &onDone)
{
    const int count = static_cast<int>(remotePaths.size());
    if (count == 0)
        return;
    if (!SftpUsable(QStringLiteral("Смена прав %1").arg(remotePaths.first())))
        return FailAll(count, onDone);
    Session &s = session();
    // The empty dependency callback leaves the items unordered among themselves.
    m_engine->RunRequests(
        count, [&](int i) { return m_engine->SetMode(remotePaths.at(i).toUtf8(), mode); }, {},
        [&](int i, const sftp::Reply &reply) {
            if (!reply.IsOk())
                s.Fail(QStringLiteral("Не удалось сменить права %1 на %2 (режим %3): %4")
                           .arg(remotePaths.at(i), s.Address(), QString::number(mode, 8),
                                sftp::StatusText(reply.status, reply.message)));
            onDone(i, reply.IsOk());
        },
        [&](int i) { onDone(i, false); });
}

void SftpClient::UploadFiles(const QList<UploadItem> &items, const std::function<void(int)> &onStart,
                             const std::function<void(int, bool)> &onDone)
{
    const int count = static_cast<int>(items.size());
    if (count == 0)
        return;
    // Even when nothing can start, each item still gets onStart then onDone(false) in order,
    // keeping the pairing the callers rely on; either callback may be empty.
    if (!SftpUsable(QStringLiteral("Закачка %1").arg(items.first().remotePath))) {
        for (int i = 0; i < count; ++i) {
            if (onStart)
                onStart(i);
            if (onDone)
                onDone(i, false);
        }
        return;
    }
    SftpUpload upload(*m_engine, items);
    upload.onStart = onStart;
    upload.onDone = onDone;
    upload.onPercent = OnPercentDone;
    Session &s = session();
    // The flag is set only for the duration of Run and cleared right after.
    s.keepSocketOnCancel = true;
    upload.Run();
    s.keepSocketOnCancel = false;
    // A cancelled batch takes its hidden temporary files away again while the connection lasts.
    if (s.cancel && s.cancel->IsCancelled() && !s.interrupted)
        upload.RemoveTemporaries(kCleanUpMs);
}
