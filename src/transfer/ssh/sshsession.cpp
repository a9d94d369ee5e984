/*
 * Runs one SSH connection to the device through the shared Session. Connect opens TCP, hands the
 * socket to libssh with a fixed algorithm list, runs the handshake and the host-key check, and
 * only then marks the session connected. AuthenticatePw and the clients built on this class check
 * Usable() before each call, and failures never throw: they store a text in lastError and return 0
 * or false. Another thread can interrupt by setting a flag and shutting down a duplicate of the
 * socket, which makes a libssh call blocked on it return; a cancel token does the same through a
 * registration made in Connect. Release drops the cancel registration, the duplicate socket and
 * the libssh session, in that order.
 */
#include "transfer/ssh/sshsession.h"

#include "base/canceltoken.h"
#include "transfer/knownhosts.h"
#include "transfer/ssh/tcpconnect.h"

#include <QFile>
#include <QThread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// libssh takes this in seconds for the handshake, so 5000 becomes 5; the TCP connect uses it in
// milliseconds.
constexpr int kConnectTimeoutMs = 5000;
// Replaces the handshake time-out once connected, so 8000 becomes 8 s for each later libssh wait.
constexpr int kIdleTimeoutMs = 8000;
// Pauses between tries of a refused session open: 50, 100, ... up to this.
constexpr int kOpenRetryMaxPauseMs = 800;

// Modern algorithms first; then what older device servers need.
const char *const kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,"
    "ecdh-sha2-nistp521,diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group14-sha256,diffie-hellman-group14-sha1";
const char *const kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
const char *const kCiphers =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,"
    "aes256-ctr,aes128-cbc";
const char *const kMacs =
    "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,hmac-sha2-256,hmac-sha2-512,"
    "hmac-sha1-etm@openssh.com,hmac-sha1";

// No configuration file is processed, so only these options shape the connection. The algorithm
// lists are set in both directions.
void SetAlgorithms(ssh_session ssh, const QByteArray &host, int port)
{
    const unsigned int portValue = static_cast<unsigned int>(port);
    // Integer division: 5000 / 1000 = 5 seconds.
    const long connectSeconds = kConnectTimeoutMs / 1000;
    const int noLog = SSH_LOG_NOLOG;
    const int noConfig = 0;
    // encodeName gives the path in the local file system's encoding, the form libssh is given.
    const QByteArray knownHosts = QFile::encodeName(KnownHosts::DefaultFilePath());
    ssh_options_set(ssh, SSH_OPTIONS_LOG_VERBOSITY, &noLog);
    ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(ssh, SSH_OPTIONS_HOST, host.constData());
    ssh_options_set(ssh, SSH_OPTIONS_PORT, &portValue);
    ssh_options_set(ssh, SSH_OPTIONS_USER, "root");
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &connectSeconds);
    // The remembered key's algorithm is preferred (libssh reads this file for the order only).
    ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, knownHosts.constData());
    // With /dev/null as the global file, only the program's own known-hosts file influences the
    // order of host-key algorithms.
    ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(ssh, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange);
    ssh_options_set(ssh, SSH_OPTIONS_HOSTKEYS, kHostKeys);
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
    ssh_options_set(ssh, SSH_OPTIONS_HMAC_C_S, kMacs);
    ssh_options_set(ssh, SSH_OPTIONS_HMAC_S_C, kMacs);
}

} // namespace

// ---------------------------------------------------------------------------------------------

SshTransport::Session::~Session()
{
    // Release also closes the duplicate descriptor, which libssh does not own.
    Release();
}

bool SshTransport::Session::Interrupted() const
{
    // True after Interrupt() or once the action's token is cancelled. Connect clears only the
    // flag, so a cancelled token still stops a new Connect.
    return interrupted || (cancel && cancel->IsCancelled());
}

QString SshTransport::Session::LibraryError() const
{
    const char *text = ssh ? ssh_get_error(ssh.get()) : nullptr;
    // An empty library text is replaced by a generic reason, so an error never ends in a bare
    // colon.
    return text && *text ? QString::fromUtf8(text) : QStringLiteral("причина неизвестна");
}

QString SshTransport::Session::Cause() const
{
    return Interrupted() ? kInterruptedText : LibraryError();
}

bool SshTransport::Session::Usable(const QString &operation)
{
    // Interruption is checked first, so an interrupted call reports the interruption rather than
    // the lost connection that the socket shutdown caused.
    if (Interrupted()) {
        Fail(operation + QStringLiteral(": ") + kInterruptedText);
        return false;
    }
    if (!ssh || !connected) {
        Fail(operation + QStringLiteral(": нет соединения с устройством."));
        return false;
    }
    return true;
}

bool SshTransport::Session::Pause(int ms) const
{
    // With a token, the token's Sleep does the waiting. Without one, the sleep is skipped once
    // interrupted, and a negative ms counts as 0. The result is read afresh afterwards.
    if (cancel)
        cancel->Sleep(ms);
    else if (!interrupted)
        QThread::msleep(static_cast<unsigned long>(std::max(ms, 0)));
    return !Interrupted();
}

handles::SshChannel SshTransport::Session::OpenChannel(const QString &failText)
{
    // The device frees a finished session only after it has handled the program's close, and may
    // still count it when the next open arrives in the same breath: a refused open is tried again
    // a few times before it counts.
    for (int pause = 50;; pause *= 2) {
        // Pauses double from 50 ms: 50, 100, 200, 400, 800. After the try that follows the 800 ms
        // pause, pause becomes 1600, which exceeds the maximum, so there are six tries in all. A
        // lost connection or an interruption ends the tries at once.
        handles::SshChannel channel(ssh_channel_new(ssh.get()));
        if (channel && ssh_channel_open_session(channel.get()) == SSH_OK)
            return channel;
        if (pause > kOpenRetryMaxPauseMs || !ssh_is_connected(ssh.get()) || !Pause(pause)) {
            FailCall(failText);
            return {};
        }
    }
}

void SshTransport::Session::ShutDownSocket()
{
    // The mutex keeps Release from closing the descriptor, and its number from being reused, while
    // another thread shuts it down. A shutdown on the duplicate also stops I/O on libssh's
    // descriptor for the same socket.
    std::lock_guard lock(fdMutex);
    if (interruptFd >= 0)
        ::shutdown(interruptFd, SHUT_RDWR);
}

void SshTransport::Session::Release()
{
    // The cancel registration is reset before the descriptor and session go, so a later cancel
    // does not reach a released session.
    wake.Reset();
    {
        std::lock_guard lock(fdMutex);
        if (interruptFd >= 0)
            ::close(interruptFd);
        interruptFd = -1;
    }
    ssh.reset();
    connected = false;
}

// ---------------------------------------------------------------------------------------------

SshTransport::SshTransport() : m_session(std::make_unique<Session>())
{}

// Destroying m_session runs Session::~Session, which releases the connection.
SshTransport::~SshTransport() = default;

void SshTransport::SetCancelToken(const CancelToken *token)
{
    // The token is read by Interrupted() and Pause(), and Connect registers with it, so it must
    // stay alive as long as the connection.
    m_session->cancel = token;
}

void SshTransport::SetHostKeyQuestion(HostKeyQuestion ask)
{
    m_session->askHostKey = std::move(ask);
}

int SshTransport::Connect(const QString &host, int port)
{
    // A connection left from an abandoned action is dropped; this one starts afresh.
    Disconnect();
    Session &s = *m_session;
    // The interruption flag is cleared only here, so a client interrupted during one action can
    // connect again for the next.
    s.interrupted = false;
    s.hostKeyChanged = false;
    s.hostKeyNotRemembered.clear();
    s.lastError.clear();
    s.host = host;
    s.port = port;

    // Checked before any network work; host and port are already stored so the error names the
    // address.
    if (port < 1 || port > 65535) {
        s.Fail(QStringLiteral("Подключение к %1 не удалось: неверный номер порта.").arg(s.Address()));
        return 0;
    }
    QString reason;
    int fd = ConnectTcp(
        host, port, kConnectTimeoutMs, [&s] { return s.Interrupted(); }, &reason);
    if (fd < 0) {
        s.Fail(QStringLiteral("Не удалось установить TCP-соединение с %1: %2").arg(s.Address(), reason));
        return 0;
    }
    s.ssh.reset(ssh_new());
    // The socket is still owned here, so it is closed by hand; once SSH_OPTIONS_FD is set below,
    // libssh owns it.
    if (!s.ssh) {
        ::close(fd);
        s.Fail(QStringLiteral("Подключение к %1 не удалось: не хватило памяти.").arg(s.Address()));
        return 0;
    }
    {
        std::lock_guard lock(s.fdMutex);
        // The duplicate refers to the same socket. Shutting it down stops libssh's reads and
        // writes, while libssh closing its own descriptor leaves the duplicate valid. If fcntl
        // fails, interruptFd is -1 and shutdowns are skipped.
        s.interruptFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    // A cancel from here on shuts the socket down, also one that came just before.
    if (s.cancel)
        s.wake = s.cancel->OnCancel([&s] {
            // keepSocketOnCancel is read when the cancel happens, not when the handler is
            // registered, so a call can set it around a clean-up that still needs the connection.
            if (!s.keepSocketOnCancel)
                s.ShutDownSocket();
        });
    ssh_session ssh = s.ssh.get();
    SetAlgorithms(ssh, host.toUtf8(), port);
    // Set after the other options; libssh then uses this socket instead of connecting by itself.
    ssh_options_set(ssh, SSH_OPTIONS_FD, &fd); // libssh owns the socket from here on

    // Release drops the libssh session and closes the duplicate, so nothing from the failed
    // attempt stays open.
    if (ssh_connect(ssh) != SSH_OK) {
        s.FailCall(QStringLiteral("SSH-соединение с %1 не установлено: ").arg(s.Address()));
        s.Release();
        return 0;
    }
    const HostKeyVerdict verdict = CheckHostKey(ssh, host, port, s.askHostKey);
    if (verdict.result != HostKeyVerdict::Accepted) {
        // Only a Changed verdict sets hostKeyChanged, so callers can tell a replaced key from
        // other refusals.
        s.hostKeyChanged = verdict.result == HostKeyVerdict::Changed;
        s.Fail(verdict.error);
        s.Release();
        return 0;
    }
    s.hostKeyNotRemembered = verdict.notRemembered;
    // The handshake time-out gives way to the idle one only now that the handshake is done.
    const long idleSeconds = kIdleTimeoutMs / 1000;
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &idleSeconds);
    // Set last: Usable() refuses every later call unless all the steps above succeeded.
    s.connected = true;
    return 1;
}

bool SshTransport::HostKeyChanged() const
{
    return m_session->hostKeyChanged;
}

QString SshTransport::HostKeyNotRemembered() const
{
    return m_session->hostKeyNotRemembered;
}

int SshTransport::AuthenticatePw(const QString &login, const QString &password)
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Вход на %1 как %2").arg(s.Address(), login);
    if (!s.Usable(operation))
        return 0;
    QByteArray user = login.toUtf8();
    QByteArray secret = password.toUtf8();
    // The login appears in the operation text but the password never does. The UTF-8 copy of the
    // password is zeroed right after the call.
    const int rc = ssh_userauth_password(s.ssh.get(), user.constData(), secret.constData());
    std::fill(secret.begin(), secret.end(), '\0');
    if (rc == SSH_AUTH_SUCCESS)
        return 1;
    // Interruption wins over the return code, because the shut-down socket makes the library fail
    // with a text of its own.
    if (s.Interrupted())
        s.Fail(operation + QStringLiteral(": ") + kInterruptedText);
    else if (rc == SSH_AUTH_DENIED)
        s.Fail(operation + QStringLiteral(" не удался: устройство не приняло пароль (%1).").arg(s.LibraryError()));
    else if (rc == SSH_AUTH_PARTIAL)
        s.Fail(operation + QStringLiteral(" не удался: устройство требует ещё один способ входа."));
    else
        s.Fail(operation + QStringLiteral(" не удался: %1").arg(s.LibraryError()));
    return 0;
}

void SshTransport::Disconnect()
{
    // A derived client's channels go first, before the session they depend on.
    CloseChannels();
    Session &s = *m_session;
    // A disconnect message is sent only over a live connection that was not interrupted; after a
    // shutdown, sending would only fail.
    if (s.ssh && s.connected && !s.Interrupted())
        ssh_disconnect(s.ssh.get());
    s.Release();
}

QString SshTransport::LastErrorText() const
{
    return m_session->lastError;
}

void SshTransport::Interrupt()
{
    // The flag is set before the shutdown, so the call that fails because of the shutdown already
    // sees Interrupted() and reports the interruption.
    m_session->interrupted = true;
    m_session->ShutDownSocket();
}
