/*
 * Runs the client side of SFTP version 3 over an SftpStream. Each request method appends a framed
 * packet to one outgoing buffer and returns its id. Flush sends that buffer in one write, and
 * Receive flushes, then feeds stream slices to the framer until a whole reply comes out. Every
 * failure goes through Broken, which records a reason: while it is set, Flush, Receive and
 * TakeArrived return false, until ResumeForCleanUp clears it. Handshake runs first to learn the
 * server's version, posix-rename support and limits, and RunRequests drives a batch of requests
 * with many in flight.
 */
#include "transfer/ssh/sftpengine.h"

#include "transfer/ssh/tcpconnect.h"

#include <QDeadlineTimer>
#include <QHash>

#include <algorithm>
#include <vector>

using sftp::PacketReader;
using sftp::PacketWriter;
using sftp::Reply;

namespace {
// Each stream read waits at most this long, so interruptions are checked about ten times a second
// even when the idle time-out is much longer.
constexpr int kSliceMs = 100;
}

SftpEngine::SftpEngine(SftpStream &stream, QString address, std::function<bool()> interrupted,
                       std::function<void(const QString &)> fail)
    : m_stream(stream), m_address(std::move(address)), m_interrupted(std::move(interrupted)), m_fail(std::move(fail))
{}

bool SftpEngine::Broken(const QString &reason)
{
    // The text is kept so that every later call fails with the same reason, and it also goes to
    // the fail callback at once.
    m_broken = QStringLiteral("SFTP-сеанс с %1 прерван: %2").arg(m_address, reason);
    m_ready = false;
    m_fail(m_broken);
    return false;
}

void SftpEngine::ResumeForCleanUp(int ms)
{
    // Requests queued but never sent never reached the server: they are dropped.
    m_out.resize(0);
    m_broken.clear();
    // Replacing the check lets the clean-up requests through even when the interruption that broke
    // the stream still reports true.
    m_interrupted = [] { return false; };
    // From now on the idle time-out for each reply is the clean-up budget.
    m_idleMs = ms;
}

bool SftpEngine::Flush()
{
    if (!m_broken.isEmpty())
        return false;
    // An empty queue succeeds without asking about interruptions, so the check only guards an
    // actual send.
    if (m_out.isEmpty())
        return true;
    if (m_interrupted())
        return Broken(kInterruptedText);
    QString error;
    if (!m_stream.Send(m_out.constData(), m_out.size(), &error))
        return Broken(m_interrupted() ? kInterruptedText : error);
    m_out.resize(0); // keeps the buffer for the next requests
    return true;
}

bool SftpEngine::Receive(Reply *reply)
{
    if (!Flush())
        return false;
    // The timer restarts whenever bytes arrive, so it measures silence and not the total wait:
    // with 8000 ms and a byte every second, it never expires.
    QDeadlineTimer idle(m_idleMs);
    for (;;) {
        // Replies already held by the framer are returned before the stream is read again.
        if (TakeArrived(reply))
            return true;
        if (!m_broken.isEmpty())
            return false;
        if (m_interrupted())
            return Broken(kInterruptedText);
        char buffer[65536];
        QString error;
        const int n = m_stream.Receive(buffer, sizeof buffer, kSliceMs, &error);
        if (n > 0) {
            m_framer.Append(buffer, n);
            idle.setRemainingTime(m_idleMs);
            continue;
        }
        if (n == SftpStream::kError)
            return Broken(m_interrupted() ? kInterruptedText : error);
        if (n == SftpStream::kClosed)
            return Broken(QStringLiteral("устройство закрыло SFTP-канал"));
        // A read of zero bytes only loops, and ends the wait once the idle time has passed.
        if (idle.hasExpired())
            return Broken(QStringLiteral("устройство не отвечает %1 мс").arg(m_idleMs));
    }
}

bool SftpEngine::TakeArrived(Reply *reply)
{
    if (!m_broken.isEmpty())
        return false;
    // This call only drains the framer and never touches the stream.
    switch (m_framer.TakeNext(reply)) {
    case sftp::ReplyFramer::Result::Reply:
        return true;
    case sftp::ReplyFramer::Result::Malformed:
        return Broken(QStringLiteral("устройство прислало неверный SFTP-пакет"));
    case sftp::ReplyFramer::Result::NeedMore:
        break;
    }
    return false;
}

quint32 SftpEngine::Request(quint8 type, const std::function<void(PacketWriter &)> &body)
{
    // Ids start at 1 and grow by one for each request; the packet is only queued, so nothing
    // reaches the server before Flush or Receive.
    const quint32 id = m_nextId++;
    PacketWriter w(m_out);
    w.U8(type);
    w.U32(id);
    body(w);
    w.Finish();
    return id;
}

quint32 SftpEngine::Open(const QByteArray &path, quint32 flags)
{
    return Request(SSH_FXP_OPEN, [&](PacketWriter &w) {
        w.Str(path);
        w.U32(flags);
        w.U32(0); // no attributes: the server's defaults
    });
}

quint32 SftpEngine::Write(const QByteArray &handle, quint64 offset, const char *data, qsizetype size)
{
    return Request(SSH_FXP_WRITE, [&](PacketWriter &w) {
        w.Str(handle);
        w.U64(offset);
        w.Str(data, size);
    });
}

quint32 SftpEngine::Close(const QByteArray &handle)
{
    return Request(SSH_FXP_CLOSE, [&](PacketWriter &w) { w.Str(handle); });
}

quint32 SftpEngine::Remove(const QByteArray &path)
{
    return Request(SSH_FXP_REMOVE, [&](PacketWriter &w) { w.Str(path); });
}

quint32 SftpEngine::Rename(const QByteArray &from, const QByteArray &to)
{
    // posix-rename goes as an extended request named by its string, and it replaces an existing
    // target.
    if (m_posixRename)
        return Request(SSH_FXP_EXTENDED, [&](PacketWriter &w) {
            w.Str(QByteArrayLiteral("posix-rename@openssh.com"));
            w.Str(from);
            w.Str(to);
        });
    return Request(SSH_FXP_RENAME, [&](PacketWriter &w) {
        w.Str(from);
        w.Str(to);
    });
}

quint32 SftpEngine::Mkdir(const QByteArray &path, int mode)
{
    return Request(SSH_FXP_MKDIR, [&](PacketWriter &w) {
        w.Str(path);
        // The attribute flags name only permissions, so the next word is read as the mode.
        w.U32(SSH_FILEXFER_ATTR_PERMISSIONS);
        w.U32(static_cast<quint32>(mode));
    });
}

quint32 SftpEngine::SetMode(const QByteArray &path, int mode)
{
    return Request(SSH_FXP_SETSTAT, [&](PacketWriter &w) {
        w.Str(path);
        w.U32(SSH_FILEXFER_ATTR_PERMISSIONS);
        w.U32(static_cast<quint32>(mode));
    });
}

quint32 SftpEngine::OpenDir(const QByteArray &path)
{
    return Request(SSH_FXP_OPENDIR, [&](PacketWriter &w) { w.Str(path); });
}

quint32 SftpEngine::ReadDir(const QByteArray &handle)
{
    return Request(SSH_FXP_READDIR, [&](PacketWriter &w) { w.Str(handle); });
}

quint32 SftpEngine::Extended(const QByteArray &name)
{
    return Request(SSH_FXP_EXTENDED, [&](PacketWriter &w) { w.Str(name); });
}

bool SftpEngine::Handshake()
{
    {
        // INIT carries the client's version 3 and no request id.
        PacketWriter w(m_out);
        w.U8(SSH_FXP_INIT);
        w.U32(3);
        w.Finish();
    }
    // The version reply has no request id.
    Reply version;
    if (!Receive(&version))
        return false;
    if (version.type != SSH_FXP_VERSION)
        return Broken(QStringLiteral("устройство ответило не версией SFTP"));
    // Because the VERSION reply has no request id, its id slot is read as the server's version.
    if (version.id < 3)
        return Broken(QStringLiteral("устройство знает только SFTP версии %1").arg(version.id));
    PacketReader extensions(version.data.constData(), version.data.size());
    bool limits = false;
    // The reply body is a list of name and data string pairs. A string that cannot be read stops
    // the loop through ok().
    while (!extensions.AtEnd() && extensions.ok()) {
        const QByteArray name = extensions.Str();
        const QByteArray data = extensions.Str();
        // Only the data "1" turns a feature on, so any other value leaves it off.
        if (name == "posix-rename@openssh.com" && data == "1")
            m_posixRename = true;
        if (name == "limits@openssh.com" && data == "1")
            limits = true;
    }
    if (limits) {
        // OpenSSH's sftp-server tells how large a write it takes and how many files it keeps open.
        const quint32 id = Extended(QByteArrayLiteral("limits@openssh.com"));
        Reply reply;
        if (!Receive(&reply))
            return false;
        // Any other reply, such as a status for an unknown request, leaves the default limits in
        // place.
        if (reply.id == id && reply.type == SSH_FXP_EXTENDED_REPLY) {
            PacketReader r(reply.data.constData(), reply.data.size());
            r.U64(); // max packet length
            r.U64(); // max read length
            const quint64 maxWrite = r.U64();
            const quint64 maxHandles = r.U64();
            // A write limit under 1024 is ignored, and a larger one is capped at 256 KiB: for
            // example, 1 MiB becomes 262144.
            if (r.ok() && maxWrite >= 1024)
                m_limits.maxWrite = static_cast<quint32>(std::min<quint64>(maxWrite, quint64(256) * 1024));
            // Half the server's handles are used, at most 128: 64 handles give 32 open files, and
            // under 4 the default 32 stays.
            if (r.ok() && maxHandles >= 4)
                m_limits.maxOpenFiles = static_cast<int>(std::min<quint64>(maxHandles / 2, 128));
        }
    }
    m_ready = true;
    return true;
}

namespace {

// The replies of one batch, kept until they can be handed on in item order.
struct BatchReplies {
    // Replies and answered flags are indexed by item, so they can be reported in order whatever
    // order they arrive in.
    explicit BatchReplies(int count) : replies(size_t(count)), answered(size_t(count), 0) {}

    bool Answered(int item) const { return answered[size_t(item)] != 0; }
    // Files the reply under its request. false: no request of the batch waits for it.
    bool File(const Reply &reply)
    {
        const auto it = pending.find(reply.id);
        if (it == pending.end())
            return false;
        // The reply is copied into the item's slot, and the id leaves pending, so a second reply
        // with the same id is unknown.
        replies[size_t(it.value())] = reply;
        answered[size_t(it.value())] = 1;
        pending.erase(it);
        return true;
    }

    std::vector<Reply> replies;
    std::vector<char> answered;
    QHash<quint32, int> pending; // request id -> item
};

} // namespace

// Items are sent in index order while fewer than kMaxRequestsInFlight are pending. After each read
// the answered prefix is reported, so a slow early reply holds back the reports of later answered
// items. A count of 0 returns true at once.
bool SftpEngine::RunRequests(int count, const std::function<quint32(int)> &send,
                             const std::function<int(int)> &dependsOn,
                             const std::function<void(int, const Reply &)> &onReply,
                             const std::function<void(int)> &onLost)
{
    BatchReplies batch(count);
    int next = 0;
    int reported = 0;
    bool ok = true;
    while (reported < count) {
        while (ok && next < count && batch.pending.size() < kMaxRequestsInFlight) {
            const int parent = dependsOn ? dependsOn(next) : -1;
            // Sending stops at the first item whose parent is unanswered, even when later items
            // are independent, so items always go out in index order.
            if (parent >= 0 && !batch.Answered(parent))
                break;
            batch.pending.insert(send(next), next);
            ++next;
        }
        if (ok && !batch.pending.isEmpty()) {
            Reply reply;
            // A reply whose id no request of the batch waits for breaks the stream.
            ok = Receive(&reply) && (batch.File(reply) || Broken(QStringLiteral("ответ на неизвестный запрос")));
            while (ok && TakeArrived(&reply))
                ok = batch.File(reply) || Broken(QStringLiteral("ответ на неизвестный запрос"));
            // TakeArrived returns false both for no reply and for a malformed one, and only
            // m_broken tells the two apart.
            ok = ok && m_broken.isEmpty();
        }
        // With items 0 and 2 answered but item 1 not, only item 0 is reported now, and item 2
        // waits for item 1.
        for (; reported < count && batch.Answered(reported); ++reported)
            onReply(reported, batch.replies[size_t(reported)]);
        if (!ok) {
            // After a break, every item from the first unreported one on is lost, even one already
            // answered: with item 1 missing and item 2 answered, both get onLost.
            for (; reported < count; ++reported)
                onLost(reported);
        }
    }
    return ok;
}
