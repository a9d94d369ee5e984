#include "transfer/ssh/commandchannel.h"

#include <QDeadlineTimer>

#include <algorithm>
#include <vector>

namespace {
constexpr int kSliceMs = 100;
// A command whose output has stopped may still be working (a package's scripts); its channel is
// closed only after it ended, so the wait for its end is longer than the idle time-out.
constexpr int kCommandEndTimeoutMs = 60000;
// After the program closed a channel itself, what is left is read for this long at most.
constexpr int kAfterCloseMs = 2000;
// Generous for dpkg, whose scripts may run long; BRELO_COMMAND_LIMIT_S (seconds) overrides it.
constexpr int kDefaultCommandLimitS = 30 * 60;

int CommandLimitMs()
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue("BRELO_COMMAND_LIMIT_S", &ok);
    return ok && seconds > 0 ? seconds * 1000 : kDefaultCommandLimitS * 1000;
}
} // namespace

void CommandOutput::Append(const char *data, qsizetype size)
{
    const qsizetype toHead = std::min<qsizetype>(size, kKeep - m_head.size());
    if (toHead > 0) {
        m_head.append(data, toHead);
        data += toHead;
        size -= toHead;
    }
    if (size <= 0)
        return;
    m_tail.append(data, size);
    if (m_tail.size() > 2 * kKeep) {
        const qsizetype drop = m_tail.size() - kKeep;
        m_dropped += drop;
        m_tail.remove(0, drop);
    }
}

QString CommandOutput::Text() const
{
    QByteArray tail = m_tail;
    qint64 dropped = m_dropped;
    if (tail.size() > kKeep) {
        dropped += tail.size() - kKeep;
        tail = tail.right(kKeep);
    }
    // Invalid UTF-8 becomes U+FFFD.
    if (dropped == 0)
        return QString::fromUtf8(m_head + tail);
    return QString::fromUtf8(m_head) + QStringLiteral("\n[... пропущено %1 байт вывода ...]\n").arg(dropped)
           + QString::fromUtf8(tail);
}

struct SshClient::Channels {
    struct Entry {
        handles::SshChannel channel;
        CommandOutput received;
        QDeadlineTimer limit = QDeadlineTimer::Forever; // the command's overall time
        int exitStatus = -1;
        bool closedByUs = false;
    };
    std::vector<std::unique_ptr<Entry>> list;

    // The open channel with this number, or nullptr with the session's error text set.
    Entry *Find(Session &s, int channel, const QString &operation)
    {
        if (!s.Usable(operation))
            return nullptr;
        if (channel < 0 || channel >= static_cast<int>(list.size()) || !list[static_cast<size_t>(channel)]->channel) {
            s.Fail(operation + QStringLiteral(": канала %1 нет.").arg(channel));
            return nullptr;
        }
        return list[static_cast<size_t>(channel)].get();
    }
};

SshClient::SshClient() : m_channels(std::make_unique<Channels>())
{}

SshClient::~SshClient()
{
    // This class's own channels; the base class's destructor then drops the session.
    SshClient::CloseChannels();
}

void SshClient::CloseChannels()
{
    m_channels->list.clear();
}

namespace {

// Reads what has arrived on both streams without waiting, at most a slice's worth so that the
// callers' limits are checked even while a device floods. Returns the bytes read, or -1.
int DrainChannel(ssh_channel channel, CommandOutput &received)
{
    constexpr int kMaxPerCall = 1 << 20;
    int total = 0;
    char buffer[16384];
    for (int stream = 0; stream < 2; ++stream) {
        while (total < kMaxPerCall) {
            const int available = ssh_channel_poll(channel, stream);
            if (available == SSH_ERROR)
                return -1;
            if (available <= 0)
                break;
            const int n = ssh_channel_read_nonblocking(
                channel, buffer, static_cast<uint32_t>(std::min<int>(available, sizeof buffer)), stream);
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            received.Append(buffer, n);
            total += n;
        }
    }
    return total;
}

// true when the remote side will send nothing more and everything has been read.
bool ChannelFinished(ssh_channel channel)
{
    return (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) && ssh_channel_poll(channel, 0) <= 0
           && ssh_channel_poll(channel, 1) <= 0;
}

// The exit status of a command whose output has ended. Once a channel is at its end, libssh's polls
// no longer read from the connection; this call does, until the status (or the channel's close)
// has come, within the session's time-out.
int ExitStatusAfterEnd(ssh_channel channel)
{
    const int status = ssh_channel_get_exit_status(channel);
    return status < 0 ? -1 : status;
}

// Writes every byte of data to the command's input. false: the channel failed.
bool WriteAll(ssh_channel channel, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const int written = ssh_channel_write(channel, data.constData() + done,
                                              static_cast<uint32_t>(std::min<qsizetype>(data.size() - done, 1 << 16)));
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace

int SshTransport::RunCommand(const QString &commandLine, const QByteArray &input, int timeoutMs, QString *output,
                             int *exitStatus)
{
    Session &s = session();
    const QString operation = QStringLiteral("Команда на %1").arg(s.Address());
    *exitStatus = -1;
    output->clear();
    if (!s.Usable(operation))
        return 0;
    handles::SshChannel channel = s.OpenChannel(operation + QStringLiteral(": сессия не открыта: "));
    if (!channel)
        return 0;
    ssh_channel ch = channel.get();
    if (ssh_channel_request_exec(ch, commandLine.toUtf8().constData()) != SSH_OK) {
        s.FailCall(operation + QStringLiteral(": запуск не удался: "));
        return 0;
    }
    if ((!input.isEmpty() && !WriteAll(ch, input)) || ssh_channel_send_eof(ch) != SSH_OK) {
        s.FailCall(operation + QStringLiteral(": ввод не передан: "));
        return 0;
    }
    CommandOutput received;
    const QDeadlineTimer deadline(std::max(timeoutMs, 0));
    for (;;) {
        if (DrainChannel(ch, received) < 0 || s.Interrupted()) {
            s.FailCall(operation + QStringLiteral(": чтение вывода не удалось: "));
            return 0;
        }
        if (ChannelFinished(ch))
            break;
        if (deadline.hasExpired()) {
            s.Fail(operation + QStringLiteral(": команда не завершилась за %1 с.").arg(timeoutMs / 1000));
            ssh_channel_close(ch);
            return 0;
        }
        if (ssh_channel_poll_timeout(ch, kSliceMs, 0) == SSH_ERROR) {
            s.FailCall(operation + QStringLiteral(": чтение вывода не удалось: "));
            return 0;
        }
    }
    *exitStatus = ExitStatusAfterEnd(ch);
    *output = received.Text();
    // The program's own close completes the handshake, so that the device frees the session.
    ssh_channel_close(ch);
    return 1;
}

int SshClient::OpenSessionChannel()
{
    Session &s = session();
    const QString operation = QStringLiteral("Открытие SSH-сессии на %1").arg(s.Address());
    if (!s.Usable(operation))
        return -1;
    auto entry = std::make_unique<Channels::Entry>();
    entry->channel = s.OpenChannel(operation + QStringLiteral(" не удалось: "));
    if (!entry->channel)
        return -1;
    m_channels->list.push_back(std::move(entry));
    return static_cast<int>(m_channels->list.size()) - 1;
}

int SshClient::SendReqExec(int channel, const QString &commandLine)
{
    Session &s = session();
    const QString operation = QStringLiteral("Запуск команды на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    if (ssh_channel_request_exec(entry->channel.get(), commandLine.toUtf8().constData()) != SSH_OK) {
        s.FailCall(operation + QStringLiteral(" не удался: "));
        return 0;
    }
    entry->limit = QDeadlineTimer(CommandLimitMs());
    return 1;
}

int SshClient::ChannelWrite(int channel, const QByteArray &data)
{
    Session &s = session();
    const QString operation = QStringLiteral("Передача ввода команде на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    if (!WriteAll(entry->channel.get(), data)) {
        s.FailCall(operation + QStringLiteral(" не удалась: "));
        return 0;
    }
    return 1;
}

int SshClient::ChannelReadAndPoll(int channel, int timeoutMs)
{
    Session &s = session();
    const QString operation = QStringLiteral("Чтение вывода команды на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return -1;
    // Waits until the command's output has ended or the time is up.
    ssh_channel ch = entry->channel.get();
    QDeadlineTimer deadline(std::max(timeoutMs, 0));
    int total = 0;
    for (;;) {
        const int n = DrainChannel(ch, entry->received);
        if (n < 0 || s.Interrupted()) {
            s.FailCall(operation + QStringLiteral(" не удалось: "));
            return -1;
        }
        total += n;
        if (ChannelFinished(ch) || deadline.hasExpired())
            return total;
        const int wait = static_cast<int>(std::min<qint64>(kSliceMs, deadline.remainingTime()));
        if (ssh_channel_poll_timeout(ch, wait, 0) == SSH_ERROR) {
            s.FailCall(operation + QStringLiteral(" не удалось: "));
            return -1;
        }
    }
}

int SshClient::ChannelSendClose(int channel)
{
    Session &s = session();
    const QString operation = QStringLiteral("Закрытие SSH-сессии на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    // Our side ends here. The channel itself is closed once the command has ended (in
    // ChannelReceiveToClose): closing it earlier would cut off a command still at work.
    if (ssh_channel_is_closed(entry->channel.get()))
        return 1;
    if (ssh_channel_send_eof(entry->channel.get()) != SSH_OK) {
        s.FailCall(operation + QStringLiteral(" не удалось: "));
        return 0;
    }
    return 1;
}

int SshClient::ChannelClose(int channel)
{
    Session &s = session();
    const QString operation = QStringLiteral("Закрытие SSH-сессии на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    entry->closedByUs = true;
    // A command that has already ended has its status on the way.
    if (ChannelFinished(entry->channel.get()))
        entry->exitStatus = ExitStatusAfterEnd(entry->channel.get());
    if (ssh_channel_close(entry->channel.get()) != SSH_OK) {
        s.FailCall(operation + QStringLiteral(" не удалось: "));
        return 0;
    }
    return 1;
}

int SshClient::ChannelReceiveToClose(int channel)
{
    Session &s = session();
    const QString operation = QStringLiteral("Чтение вывода команды на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    ssh_channel ch = entry->channel.get();
    if (entry->closedByUs) {
        // Closed on purpose while the command may still run: what is left is read for a moment, and
        // the command's end is not awaited.
        const QDeadlineTimer after(kAfterCloseMs);
        while (!after.hasExpired() && !s.Interrupted() && DrainChannel(ch, entry->received) > 0) {
        }
        entry->channel.reset();
        return 1;
    }
    QDeadlineTimer quiet(kCommandEndTimeoutMs);
    for (;;) {
        const int n = DrainChannel(ch, entry->received);
        if (n < 0 || s.Interrupted()) {
            s.FailCall(operation + QStringLiteral(" не удалось: "));
            return 0;
        }
        if (n > 0)
            quiet.setRemainingTime(kCommandEndTimeoutMs);
        if (ChannelFinished(ch))
            break;
        if (entry->limit.hasExpired()) {
            s.Fail(operation
                   + QStringLiteral(" не удалось: команда не завершилась за %1 с.").arg(CommandLimitMs() / 1000));
            return 0;
        }
        if (quiet.hasExpired()) {
            s.Fail(operation
                   + QStringLiteral(" не удалось: команда молчит и не завершается %1 с.")
                         .arg(kCommandEndTimeoutMs / 1000));
            return 0;
        }
        if (ssh_channel_poll_timeout(ch, kSliceMs, 0) == SSH_ERROR) {
            s.FailCall(operation + QStringLiteral(" не удалось: "));
            return 0;
        }
    }
    entry->exitStatus = ExitStatusAfterEnd(ch);
    // The device closes its side once the command has ended; the program's own close completes the
    // handshake, so that the device frees the session before the next one is opened.
    ssh_channel_close(ch);
    entry->channel.reset();
    return 1;
}

int SshClient::ChannelExitStatus(int channel) const
{
    if (channel < 0 || channel >= static_cast<int>(m_channels->list.size()))
        return -1;
    return m_channels->list[static_cast<size_t>(channel)]->exitStatus;
}

QString SshClient::GetReceivedText(int channel, const QString &)
{
    if (channel < 0 || channel >= static_cast<int>(m_channels->list.size()))
        return {};
    return m_channels->list[static_cast<size_t>(channel)]->received.Text();
}
