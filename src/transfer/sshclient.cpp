/*
 * Implements both device clients over one SSH session. SshTransport handles the TCP connect, the
 * handshake, the host-key check against remembered keys, the password login and interruption.
 * SftpClient speaks SFTP version 3 itself over a session channel so that many requests can be in
 * flight, and SshClient runs commands on numbered session channels and collects their output. An
 * SftpEngine is built per call on the Session and the client's Sftp state: it queues packets in
 * Sftp::out, flushes them, reads replies under an idle time-out, and marks the stream broken on
 * any framing or transport fault, after which every SFTP call fails. RunRequests and UploadFiles
 * pipeline requests by id and report results to callbacks in item order. Connect, AuthenticatePw
 * and InitializeSftp must all succeed before any SFTP call.
 */
#include "transfer/sshclient.h"

#include "transfer/handles.h"
#include "transfer/knownhosts.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QFile>
#include <QHash>
#include <QtEndian>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace {

// Covers both the TCP connect and the handshake; libssh receives it in seconds.
constexpr int kConnectTimeoutMs = 5000;
// The limit on each libssh wait once connected, and how long an SFTP reply may stay silent.
constexpr int kIdleTimeoutMs = 8000;
// A command whose output has stopped may still be working (a package's scripts); its channel is
// closed only after it ended, so the wait for its end is longer than the idle time-out.
constexpr int kCommandEndTimeoutMs = 60000;
// The longest single poll, so interruption and deadlines are seen within 100 ms.
constexpr int kSliceMs = 100;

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

const QString kInterrupted = QStringLiteral("Действие прервано.");

QString ErrnoText(int error)
{
    // strerror's text, decoded in the locale's encoding.
    return QString::fromLocal8Bit(std::strerror(error));
}

// Opens a TCP connection within the time-out, giving up early when *interrupted becomes true.
// Returns a non-blocking socket or -1 with *error.
int ConnectTcp(const QString &host, int port, int timeoutMs, const std::atomic_bool &interrupted, QString *error)
{
    // AF_UNSPEC lets both IPv4 and IPv6 addresses be tried, in the resolver's order.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo *found = nullptr;
    const QByteArray service = QByteArray::number(port);
    const int rc = ::getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &found);
    if (rc != 0 || !found) {
        *error = QStringLiteral("адрес «%1» не найден: %2").arg(host, QString::fromLocal8Bit(::gai_strerror(rc)));
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    // One deadline shared by all addresses, not one per address.
    QDeadlineTimer deadline(timeoutMs);
    QString lastReason;
    for (addrinfo *a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastReason = ErrnoText(errno);
            continue;
        }
        int result = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (result != 0 && errno == EINPROGRESS) {
            // Stays -1 unless the poll below sees a successful connect.
            result = -1;
            while (!interrupted && !deadline.hasExpired()) {
                pollfd p{fd, POLLOUT, 0};
                // Each poll lasts at most one slice, so interrupted is checked again at least
                // every 100 ms.
                const int ready = ::poll(&p, 1, static_cast<int>(std::min<qint64>(kSliceMs, deadline.remainingTime())));
                if (ready < 0 && errno != EINTR)
                    break;
                if (ready > 0) {
                    int soError = 0;
                    socklen_t length = sizeof soError;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length);
                    // A writable socket means the connect has ended; SO_ERROR is 0 on success,
                    // otherwise the connect's error, which goes into errno for the reason text.
                    if (soError == 0)
                        result = 0;
                    else
                        errno = soError;
                    break;
                }
                // poll may have changed errno; it is reset so a loop that ends at the deadline
                // reports a time-out.
                errno = ETIMEDOUT;
            }
            // Checked after the wait, because the loop also ends when interrupted; the whole
            // connect is then abandoned, not only this address.
            if (interrupted) {
                ::close(fd);
                *error = kInterrupted;
                return -1;
            }
        }
        if (result == 0) {
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // A time-out is reported with the limit, for example 5000 ms; any other error uses its
        // system text.
        lastReason = errno == ETIMEDOUT ? QStringLiteral("нет ответа за %1 мс").arg(timeoutMs) : ErrnoText(errno);
        ::close(fd);
        // Later addresses would get no time once the deadline has passed.
        if (deadline.hasExpired())
            break;
    }
    *error = lastReason;
    return -1;
}

// SFTP version 3 packets.
class PacketWriter {
public:
    // The constructor writes a zero length placeholder at the buffer's current end, so several
    // packets can be queued in one buffer; Finish() then fills in the length.
    explicit PacketWriter(QByteArray &out) : m_out(out), m_start(out.size()) { U32(0); }
    void U8(quint8 v) { m_out.append(static_cast<char>(v)); }
    void U32(quint32 v)
    {
        char b[4];
        qToBigEndian(v, b);
        m_out.append(b, 4);
    }
    void U64(quint64 v)
    {
        char b[8];
        qToBigEndian(v, b);
        m_out.append(b, 8);
    }
    // A string is a 32-bit length followed by the bytes; for example "sftp" becomes 00 00 00 04
    // followed by its four bytes.
    void Str(const QByteArray &s)
    {
        U32(static_cast<quint32>(s.size()));
        m_out.append(s);
    }
    void Str(const char *data, qsizetype size)
    {
        U32(static_cast<quint32>(size));
        m_out.append(data, size);
    }
    // Writes the length in front.
    void Finish() { qToBigEndian(static_cast<quint32>(m_out.size() - m_start - 4), m_out.data() + m_start); }

private:
    QByteArray &m_out;
    qsizetype m_start;
};

// Reads big-endian fields from one packet body without copying the body. The first read past the
// end sets ok() to false for good, and from then on every read returns zero or empty, so a caller
// can read all fields and check ok() once.
class PacketReader {
public:
    PacketReader(const char *data, qsizetype size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }
    bool AtEnd() const { return m_pos >= m_size; }
    quint8 U8()
    {
        if (!Need(1))
            return 0;
        return static_cast<quint8>(m_data[m_pos++]);
    }
    quint32 U32()
    {
        if (!Need(4))
            return 0;
        const quint32 v = qFromBigEndian<quint32>(m_data + m_pos);
        m_pos += 4;
        return v;
    }
    quint64 U64()
    {
        if (!Need(8))
            return 0;
        const quint64 v = qFromBigEndian<quint64>(m_data + m_pos);
        m_pos += 8;
        return v;
    }
    QByteArray Rest()
    {
        const QByteArray s(m_data + m_pos, m_size - m_pos);
        m_pos = m_size;
        return s;
    }
    QByteArray Str()
    {
        // A failed length read has already cleared ok(), so Need refuses at once; a length beyond
        // the bytes left fails without copying anything.
        const quint32 length = U32();
        if (!Need(length))
            return {};
        const QByteArray s(m_data + m_pos, length);
        m_pos += length;
        return s;
    }

private:
    bool Need(qsizetype n)
    {
        // Comparing m_size - m_pos with n avoids the overflow that m_pos + n could cause.
        if (!m_ok || m_size - m_pos < n) {
            m_ok = false;
            return false;
        }
        return true;
    }
    const char *m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

// Turns a status code into the program's wording, with the server's message in parentheses when
// one was sent; codes without their own wording show their number.
QString StatusText(quint32 code, const QByteArray &message)
{
    QString text;
    switch (code) {
    case SSH_FX_EOF: text = QStringLiteral("конец файла"); break;
    case SSH_FX_NO_SUCH_FILE: text = QStringLiteral("нет такого файла или папки"); break;
    case SSH_FX_PERMISSION_DENIED: text = QStringLiteral("доступ запрещён"); break;
    case SSH_FX_FAILURE: text = QStringLiteral("устройство сообщило об ошибке"); break;
    case SSH_FX_BAD_MESSAGE: text = QStringLiteral("устройство не поняло запрос"); break;
    case SSH_FX_NO_CONNECTION: text = QStringLiteral("нет соединения"); break;
    case SSH_FX_CONNECTION_LOST: text = QStringLiteral("соединение потеряно"); break;
    case SSH_FX_OP_UNSUPPORTED: text = QStringLiteral("операция не поддерживается"); break;
    default: text = QStringLiteral("код %1").arg(code); break;
    }
    if (!message.isEmpty())
        text += QStringLiteral(" (") + QString::fromUtf8(message) + QLatin1Char(')');
    return text;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The session shared by both clients.

struct SshTransport::Session {
    // The libssh session; empty between connections.
    handles::SshSession ssh;
    // A duplicate of the session's socket, kept so that Interrupt() can shut the socket down from
    // another thread while libssh owns (and may close) its own descriptor.
    std::mutex fdMutex;
    int interruptFd = -1;
    // Set by Interrupt() from any thread and cleared only by Connect; while it is set, every call
    // fails.
    std::atomic_bool interrupted{false};

    // Set only once TCP, the handshake and the host-key check have all succeeded.
    bool connected = false;
    // Set by a successful password login; Release clears it.
    bool authenticated = false;
    bool hostKeyChanged = false;
    QString host;
    int port = 0;
    // The text of the latest failure; each new failure overwrites it.
    QString lastError;

    // For example, host dev and port 2222 give dev:2222.
    QString Address() const { return host + QLatin1Char(':') + QString::number(port); }

    void Fail(const QString &text) { lastError = text; }

    // Library error text of the session.
    QString LibraryError() const
    {
        const char *text = ssh ? ssh_get_error(ssh.get()) : nullptr;
        // An empty or missing library text becomes a generic reason, so messages never end with a
        // bare colon.
        return text && *text ? QString::fromUtf8(text) : QStringLiteral("причина неизвестна");
    }

    // true when the call may go on; otherwise lastError says why not.
    bool Usable(const QString &operation)
    {
        // Interruption is checked first, so a call made after Interrupt() names the interruption
        // rather than the dropped connection.
        if (interrupted) {
            Fail(operation + QStringLiteral(": ") + kInterrupted);
            return false;
        }
        if (!ssh || !connected) {
            Fail(operation + QStringLiteral(": нет соединения с устройством."));
            return false;
        }
        return true;
    }

    // The duplicate descriptor is closed under the mutex, so Interrupt() on another thread never
    // shuts down a number that was just closed and reused. The libssh session, which took over the
    // socket, is dropped afterwards.
    void Release()
    {
        {
            std::lock_guard lock(fdMutex);
            if (interruptFd >= 0)
                ::close(interruptFd);
            interruptFd = -1;
        }
        ssh.reset();
        connected = false;
        authenticated = false;
    }
};

SshTransport::SshTransport() : m_session(std::make_unique<Session>()) {}

SshTransport::~SshTransport()
{
    // Release closes the duplicate descriptor, which the libssh session does not own.
    m_session->Release();
}

int SshTransport::Connect(const QString &host, int port)
{
    // A connection left from an abandoned action is dropped; this one starts afresh.
    Disconnect();
    Session &s = *m_session;
    // Only Connect clears an earlier interruption, so a client interrupted during one action can
    // be used for the next.
    s.interrupted = false;
    s.hostKeyChanged = false;
    s.lastError.clear();
    s.host = host;
    s.port = port;

    // Checked before any network work; host and port are already stored so the message names the
    // address.
    if (port < 1 || port > 65535) {
        s.Fail(QStringLiteral("Подключение к %1 не удалось: неверный номер порта.").arg(s.Address()));
        return 0;
    }
    QString reason;
    // The TCP wait watches the interrupted flag, so Interrupt() takes effect within a slice even
    // though no descriptor exists yet to shut down.
    int fd = ConnectTcp(host, port, kConnectTimeoutMs, s.interrupted, &reason);
    if (fd < 0) {
        s.Fail(QStringLiteral("Не удалось установить TCP-соединение с %1: %2").arg(s.Address(), reason));
        return 0;
    }
    s.ssh.reset(ssh_new());
    // Until SSH_OPTIONS_FD is set, the socket is still owned here, hence the close by hand.
    if (!s.ssh) {
        ::close(fd);
        s.Fail(QStringLiteral("Подключение к %1 не удалось: не хватило памяти.").arg(s.Address()));
        return 0;
    }
    {
        std::lock_guard lock(s.fdMutex);
        // The duplicate refers to the same socket. A shutdown on it stops libssh's I/O on fd,
        // while libssh closing fd leaves the duplicate valid. If fcntl fails, interruptFd stays -1
        // and Interrupt() can only set the flag.
        s.interruptFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    }
    ssh_session ssh = s.ssh.get();
    const QByteArray hostBytes = host.toUtf8();
    const unsigned int portValue = static_cast<unsigned int>(port);
    // 5000 / 1000 = 5 seconds for the handshake.
    const long connectSeconds = kConnectTimeoutMs / 1000;
    const int noLog = SSH_LOG_NOLOG;
    const int noConfig = 0;
    const QByteArray knownHosts = QFile::encodeName(KnownHosts::DefaultFilePath());
    ssh_options_set(ssh, SSH_OPTIONS_LOG_VERBOSITY, &noLog);
    // No ssh configuration files are read, so local settings cannot change the host, port, user or
    // algorithms.
    ssh_options_set(ssh, SSH_OPTIONS_PROCESS_CONFIG, &noConfig);
    ssh_options_set(ssh, SSH_OPTIONS_HOST, hostBytes.constData());
    ssh_options_set(ssh, SSH_OPTIONS_PORT, &portValue);
    ssh_options_set(ssh, SSH_OPTIONS_USER, "root");
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &connectSeconds);
    // The remembered key's algorithm is preferred (libssh reads this file for the order only).
    ssh_options_set(ssh, SSH_OPTIONS_KNOWNHOSTS, knownHosts.constData());
    // With /dev/null as the global file, only the program's own known-hosts file shapes the
    // algorithm order.
    ssh_options_set(ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(ssh, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange);
    ssh_options_set(ssh, SSH_OPTIONS_HOSTKEYS, kHostKeys);
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    ssh_options_set(ssh, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
    ssh_options_set(ssh, SSH_OPTIONS_HMAC_C_S, kMacs);
    ssh_options_set(ssh, SSH_OPTIONS_HMAC_S_C, kMacs);
    // Set after all other options; from here on, libssh uses this socket instead of connecting by
    // itself.
    ssh_options_set(ssh, SSH_OPTIONS_FD, &fd);   // libssh owns the socket from here on

    // Release drops the libssh session with its socket and closes the duplicate.
    if (ssh_connect(ssh) != SSH_OK) {
        s.Fail(QStringLiteral("SSH-соединение с %1 не установлено: %2")
                   .arg(s.Address(), s.interrupted ? kInterrupted : s.LibraryError()));
        s.Release();
        return 0;
    }

    // The host key: the first one seen for the address is remembered, a different one refused.
    ssh_key rawKey = nullptr;
    if (ssh_get_server_publickey(ssh, &rawKey) != SSH_OK || !rawKey) {
        s.Fail(QStringLiteral("SSH-соединение с %1: сервер не предъявил ключ: %2").arg(s.Address(), s.LibraryError()));
        s.Release();
        return 0;
    }
    handles::SshKey key(rawKey);
    char *base64 = nullptr;
    // The key is compared as its raw bytes: the base64 export is decoded back, and libssh's string
    // is freed right after.
    if (ssh_pki_export_pubkey_base64(key.get(), &base64) != SSH_OK || !base64) {
        s.Fail(QStringLiteral("SSH-соединение с %1: ключ сервера не прочитан.").arg(s.Address()));
        s.Release();
        return 0;
    }
    const QByteArray blob = QByteArray::fromBase64(QByteArray(base64));
    ssh_string_free_char(base64);
    // An unknown key type is recorded as "unknown" rather than as a null string.
    const char *typeName = ssh_key_type_to_char(ssh_key_type(key.get()));
    const QString keyType = QString::fromLatin1(typeName ? typeName : "unknown");
    const QString file = KnownHosts::DefaultFilePath();
    // Looks up the remembered key for host:port in the program's known-hosts file, comparing both
    // type and bytes.
    const KnownHosts::Lookup known = KnownHosts::Check(file, host, port, keyType, blob);
    switch (known.result) {
    case KnownHosts::Lookup::Match:
        break;
    case KnownHosts::Lookup::Unknown: {
        QString error;
        // A key that cannot be stored is still accepted for this connection; it is checked again next time.
        KnownHosts::Remember(file, host, port, keyType, blob, &error);
        break;
    }
    // A file that cannot be read refuses the connection instead of treating the key as new.
    case KnownHosts::Lookup::Unreadable:
        s.Fail(QStringLiteral("SSH-соединение с %1: ключ сервера нельзя проверить: %2").arg(s.Address(), known.error));
        s.Release();
        return 0;
    case KnownHosts::Lookup::Mismatch:
        // hostKeyChanged lets callers tell this refusal from the others. The message shows both
        // SHA-256 fingerprints, the host alone when the port is 22 (otherwise host:port), and the
        // file line to remove.
        s.hostKeyChanged = true;
        s.Fail(QStringLiteral(
                   "Ключ SSH-сервера %1 не совпадает с запомненным. Это может быть другое устройство "
                   "(или то же после переустановки), но и чужой узел, выдающий себя за него.\n"
                   "Запомненный ключ: %2 %3\n"
                   "Новый ключ: %4 %5\n"
                   "Если новый ключ ожидаем, забудьте старый командой\n"
                   "    brelo-upload --forget-host-key %6\n"
                   "или удалите строку %7 файла %8, и подключитесь снова.")
                   .arg(s.Address(), known.storedType, KnownHosts::Sha256Fingerprint(known.storedBlob), keyType,
                        KnownHosts::Sha256Fingerprint(blob),
                        port == 22 ? host : s.Address(), QString::number(known.line), file));
        s.Release();
        return 0;
    }

    // The handshake time-out gives way to the idle one only now: 8000 / 1000 = 8 s for each later
    // wait.
    const long idleSeconds = kIdleTimeoutMs / 1000;
    ssh_options_set(ssh, SSH_OPTIONS_TIMEOUT, &idleSeconds);
    // Set last, so Usable() refuses every call after a Connect that stopped partway.
    s.connected = true;
    return 1;
}

bool SshTransport::HostKeyChanged() const
{
    return m_session->hostKeyChanged;
}

int SshTransport::AuthenticatePw(const QString &login, const QString &password)
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Вход на %1 как %2").arg(s.Address(), login);
    if (!s.Usable(operation))
        return 0;
    QByteArray user = login.toUtf8();
    QByteArray secret = password.toUtf8();
    const int rc = ssh_userauth_password(s.ssh.get(), user.constData(), secret.constData());
    // The password never enters an error text, and its UTF-8 copy is zeroed as soon as the call
    // returns.
    std::fill(secret.begin(), secret.end(), '\0');
    if (rc == SSH_AUTH_SUCCESS) {
        s.authenticated = true;
        return 1;
    }
    // Interruption wins over the return code, because the shut-down socket makes libssh fail with
    // its own text.
    if (s.interrupted)
        s.Fail(operation + QStringLiteral(": ") + kInterrupted);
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
    CloseChannels();
    Session &s = *m_session;
    // No disconnect message after an interruption: the socket is already shut down and sending
    // would only fail.
    if (s.ssh && s.connected && !s.interrupted)
        ssh_disconnect(s.ssh.get());
    s.Release();
}

QString SshTransport::LastErrorText() const
{
    return m_session->lastError;
}

void SshTransport::Interrupt()
{
    // The flag is set before the shutdown, so the call that fails from it already sees the
    // interruption; the mutex keeps Release from closing the descriptor in the meantime.
    Session &s = *m_session;
    s.interrupted = true;
    std::lock_guard lock(s.fdMutex);
    if (s.interruptFd >= 0)
        ::shutdown(s.interruptFd, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------------
// SFTP: version 3 spoken over a session channel, so that many requests can be in flight at once
// (open, write, close and rename of many files overlap) and posix-rename can be used.

namespace {

struct Reply {
    quint8 type = 0;
    // The id of the request the reply answers; for a version reply it holds the version number.
    quint32 id = 0;
    quint32 status = SSH_FX_OK;
    QByteArray message;   // status message
    QByteArray data;      // handle or extended reply data
};

// Per-session bounds on write size and on files open at once. The defaults hold unless the server
// reports limits of its own.
struct Limits {
    quint32 maxWrite = 32768;      // what every server must accept
    // Replaced by half of the server's reported handle count, at most 64.
    int maxOpenFiles = 32;
};

} // namespace

// The SFTP state of one client: the channel, queued outgoing packets, the receive buffer with its
// read position, and the next request id. CloseChannels and InitializeSftp replace it as a whole.
struct SftpClient::Sftp {
    handles::SshChannel channel;
    // Set only after the version exchange succeeded; cleared when the stream breaks.
    bool ready = false;
    QString broken;        // set when the stream can no longer be trusted; every later call fails with it
    // Increases by one per request, so each reply can be matched to its request.
    quint32 nextId = 1;
    // Set when the server announces the posix-rename extension with data "1"; a rename then
    // replaces the target in one step.
    bool posixRename = false;
    Limits limits;
    // Received bytes; those before inPos have already been parsed.
    QByteArray in;
    qsizetype inPos = 0;
    // Packets queued but not yet written to the channel.
    QByteArray out;

    quint32 NewId() { return nextId++; }
};

namespace {

// Writes the queued packets in pieces of at most 1 MiB. ssh_channel_write may take fewer bytes
// than offered, so the loop resumes at done. A write of zero or less fails the whole flush.
bool FlushOut(ssh_channel channel, QByteArray &out, QString *error)
{
    qsizetype done = 0;
    while (done < out.size()) {
        // 1 << 20 = 1048576; for example, 3 MiB queued goes out as three 1 MiB pieces.
        const uint32_t piece = static_cast<uint32_t>(std::min<qsizetype>(out.size() - done, 1 << 20));
        const int written = ssh_channel_write(channel, out.constData() + done, piece);
        if (written <= 0) {
            *error = QStringLiteral("не удалось передать данные");
            return false;
        }
        done += written;
    }
    out.resize(0);   // keeps the buffer for the next requests
    return true;
}

} // namespace

SftpClient::SftpClient() : m_sftp(std::make_unique<Sftp>()) {}

SftpClient::~SftpClient()
{
    CloseChannels();
}

void SftpClient::CloseChannels()
{
    // A fresh Sftp drops the channel handle and clears ready and broken, so SFTP must be started
    // again before use.
    m_sftp = std::make_unique<Sftp>();
}

// One private engine object per call: sends requests, reads replies with the idle time-out.
class SftpEngine {
public:
    // Holds only references. It is created per call and must not outlive the Session and Sftp it
    // was given.
    SftpEngine(SshTransport::Session &session, SftpClient::Sftp &sftp) : m_s(session), m_f(sftp) {}

    // false: the stream broke; m_f.broken and the session's error say why.
    bool Flush()
    {
        // With nothing queued there is nothing to send, and no interruption check is made.
        if (m_f.out.isEmpty())
            return true;
        QString error;
        // The stream counts as broken even before anything is sent, because the queued requests
        // will never be answered.
        if (m_s.interrupted)
            return Broken(kInterrupted);
        if (!FlushOut(m_f.channel.get(), m_f.out, &error))
            return Broken(m_s.interrupted ? kInterrupted : error + QStringLiteral(": ") + m_s.LibraryError());
        return true;
    }

    // Reads the next reply, waiting at most the idle time-out for any byte to arrive.
    bool Receive(Reply *reply)
    {
        // Queued requests go out first; otherwise their replies could never arrive.
        if (!Flush())
            return false;
        // The idle timer restarts on each chunk received, so a long transfer is fine as long as
        // bytes keep coming. Eight seconds of silence breaks the stream.
        QDeadlineTimer idle(kIdleTimeoutMs);
        for (;;) {
            const qsizetype available = m_f.in.size() - m_f.inPos;
            if (available >= 4) {
                const quint32 length = qFromBigEndian<quint32>(m_f.in.constData() + m_f.inPos);
                // A length shorter than type plus id, or over 16 MiB (1 << 24), means the framing
                // is lost, and the stream cannot recover from that.
                if (length < 5 || length > (1u << 24))
                    return Broken(QStringLiteral("устройство прислало неверный SFTP-пакет"));
                if (available >= 4 + static_cast<qsizetype>(length)) {
                    // The reader points into the buffer: parse before the buffer is released.
                    PacketReader r(m_f.in.constData() + m_f.inPos + 4, length);
                    const bool parsed = Parse(r, reply);
                    // The packet is consumed whether or not it parsed.
                    m_f.inPos += 4 + length;
                    // A fully consumed buffer is cleared, so the next read does not have to move
                    // data.
                    if (m_f.inPos == m_f.in.size()) {
                        m_f.in.clear();
                        m_f.inPos = 0;
                    }
                    return parsed;
                }
            }
            // Before reading more, parsed bytes are dropped from the front so the buffer holds
            // only the unfinished packet.
            if (m_f.inPos > 0) {
                m_f.in.remove(0, m_f.inPos);
                m_f.inPos = 0;
            }
            if (m_s.interrupted)
                return Broken(kInterrupted);
            char buffer[65536];
            // Reads standard output (stream 0), waiting at most one slice, so interruption and
            // idle time are checked again after each read.
            const int n = ssh_channel_read_timeout(m_f.channel.get(), buffer, sizeof buffer, 0, kSliceMs);
            if (n > 0) {
                m_f.in.append(buffer, n);
                idle.setRemainingTime(kIdleTimeoutMs);
                continue;
            }
            // SSH_AGAIN only means that nothing has arrived yet.
            if (n < 0 && n != SSH_AGAIN)
                return Broken(m_s.interrupted ? kInterrupted : m_s.LibraryError());
            // At end of file or on a closed channel, no reply can follow.
            if (ssh_channel_is_eof(m_f.channel.get()) || ssh_channel_is_closed(m_f.channel.get()))
                return Broken(QStringLiteral("устройство закрыло SFTP-канал"));
            if (idle.hasExpired())
                return Broken(QStringLiteral("устройство не отвечает %1 мс").arg(kIdleTimeoutMs));
        }
    }

    // Stores the reason in the Sftp state and as the session's error, and clears ready; SftpUsable
    // then refuses every later call with it. Always returns false, so callers can return
    // Broken(...) directly.
    bool Broken(const QString &reason)
    {
        m_f.broken = QStringLiteral("SFTP-сеанс с %1 прерван: %2").arg(m_s.Address(), reason);
        m_f.ready = false;
        m_s.Fail(m_f.broken);
        return false;
    }

    // Queues one packet: the type byte, a fresh id, then the body written by the callback. Nothing
    // is sent until Flush or Receive, and the id is returned so the reply can be matched.
    quint32 Request(quint8 type, const std::function<void(PacketWriter &)> &body)
    {
        const quint32 id = m_f.NewId();
        PacketWriter w(m_f.out);
        w.U8(type);
        w.U32(id);
        body(w);
        w.Finish();
        return id;
    }

    quint32 Open(const QByteArray &path, quint32 flags)
    {
        return Request(SSH_FXP_OPEN, [&](PacketWriter &w) {
            w.Str(path);
            w.U32(flags);
            w.U32(0);   // no attributes: the server's defaults
        });
    }
    quint32 Write(const QByteArray &handle, quint64 offset, const char *data, qsizetype size)
    {
        return Request(SSH_FXP_WRITE, [&](PacketWriter &w) {
            w.Str(handle);
            w.U64(offset);
            w.Str(data, size);
        });
    }
    quint32 Close(const QByteArray &handle)
    {
        return Request(SSH_FXP_CLOSE, [&](PacketWriter &w) { w.Str(handle); });
    }
    quint32 Remove(const QByteArray &path)
    {
        return Request(SSH_FXP_REMOVE, [&](PacketWriter &w) { w.Str(path); });
    }
    // With the extension, the target is replaced in one step. A plain rename does not replace an
    // existing file, which is why UploadFiles removes the old file first in that case.
    quint32 Rename(const QByteArray &from, const QByteArray &to)
    {
        if (m_f.posixRename)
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
    // Creates the folder with mode 0755: everything for the owner, read and search for others.
    quint32 Mkdir(const QByteArray &path)
    {
        return Request(SSH_FXP_MKDIR, [&](PacketWriter &w) {
            w.Str(path);
            w.U32(SSH_FILEXFER_ATTR_PERMISSIONS);
            w.U32(0755);
        });
    }
    // Only the permission bits are sent, so the other attributes stay as they are.
    quint32 SetMode(const QByteArray &path, int mode)
    {
        return Request(SSH_FXP_SETSTAT, [&](PacketWriter &w) {
            w.Str(path);
            w.U32(SSH_FILEXFER_ATTR_PERMISSIONS);
            w.U32(static_cast<quint32>(mode));
        });
    }

    SshTransport::Session &session() { return m_s; }
    SftpClient::Sftp &sftp() { return m_f; }

private:
    // Decodes type and id, then per type either the status and optional message, a handle string,
    // or the undecoded rest. A body too short for its fields breaks the stream.
    bool Parse(PacketReader &r, Reply *reply)
    {
        *reply = Reply{};
        reply->type = r.U8();
        reply->id = r.U32();
        switch (reply->type) {
        case SSH_FXP_STATUS:
            reply->status = r.U32();
            // The message is read only if bytes remain, so a status reply that ends after its code
            // still parses.
            if (!r.AtEnd())
                reply->message = r.Str();
            break;
        case SSH_FXP_HANDLE:
            reply->data = r.Str();
            break;
        case SSH_FXP_EXTENDED_REPLY:
        case SSH_FXP_VERSION:   // the "id" is the version; the extension pairs follow
            reply->data = r.Rest();
            break;
        default:
            break;
        }
        if (!r.ok())
            return Broken(QStringLiteral("устройство прислало неверный SFTP-пакет"));
        return true;
    }

    SshTransport::Session &m_s;
    SftpClient::Sftp &m_f;
};

int SftpClient::InitializeSftp()
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Запуск SFTP на %1").arg(s.Address());
    if (!s.Usable(operation))
        return 0;
    // Any earlier SFTP state is dropped, so a restart begins with id 1 and empty buffers.
    m_sftp = std::make_unique<Sftp>();
    m_sftp->channel.reset(ssh_channel_new(s.ssh.get()));
    if (!m_sftp->channel || ssh_channel_open_session(m_sftp->channel.get()) != SSH_OK) {
        s.Fail(operation + QStringLiteral(" не удался: канал не открыт: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
        // The handle is reset so that no half-opened channel stays in the new state.
        m_sftp->channel.reset();
        return 0;
    }
    // Everything that follows on this channel is raw SFTP packets to the server's sftp subsystem.
    if (ssh_channel_request_subsystem(m_sftp->channel.get(), "sftp") != SSH_OK) {
        s.Fail(operation + QStringLiteral(" не удался: устройство не запустило подсистему sftp: ")
               + (s.interrupted ? kInterrupted : s.LibraryError()));
        m_sftp->channel.reset();
        return 0;
    }
    SftpEngine engine(s, *m_sftp);
    {
        // INIT carries the client's version 3 in the place where other packets have a request id.
        PacketWriter w(m_sftp->out);
        w.U8(SSH_FXP_INIT);
        w.U32(3);
        w.Finish();
    }
    if (!engine.Flush())
        return 0;
    // The version reply has no request id: read its raw packet here.
    Reply version;
    if (!engine.Receive(&version))
        return 0;
    // Only a version reply may come first.
    if (version.type != SSH_FXP_VERSION) {
        engine.Broken(QStringLiteral("устройство ответило не версией SFTP"));
        return 0;
    }
    // Any version of 3 or more is accepted.
    if (version.id < 3) {
        engine.Broken(QStringLiteral("устройство знает только SFTP версии %1").arg(version.id));
        return 0;
    }
    // The version data is name and data string pairs up to the end; a cut pair clears ok() and
    // ends the loop.
    PacketReader extensions(version.data.constData(), version.data.size());
    bool limits = false;
    while (!extensions.AtEnd() && extensions.ok()) {
        const QByteArray name = extensions.Str();
        const QByteArray data = extensions.Str();
        // An extension counts only when its data is "1".
        if (name == "posix-rename@openssh.com" && data == "1")
            m_sftp->posixRename = true;
        if (name == "limits@openssh.com" && data == "1")
            limits = true;
    }
    if (limits) {
        // OpenSSH's sftp-server tells how large a write it takes and how many files it keeps open.
        const quint32 id = engine.Request(SSH_FXP_EXTENDED, [](PacketWriter &w) { w.Str(QByteArrayLiteral("limits@openssh.com")); });
        Reply reply;
        if (!engine.Receive(&reply))
            return 0;
        // A reply with another id or type leaves the default limits in place.
        if (reply.id == id && reply.type == SSH_FXP_EXTENDED_REPLY) {
            PacketReader r(reply.data.constData(), reply.data.size());
            r.U64();   // max packet length
            r.U64();   // max read length
            const quint64 maxWrite = r.U64();
            const quint64 maxHandles = r.U64();
            // A write limit under 1024 is ignored, and larger ones are capped at 256 KiB; for
            // example, a reported 1 MiB gives 262144.
            if (r.ok() && maxWrite >= 1024)
                m_sftp->limits.maxWrite = static_cast<quint32>(std::min<quint64>(maxWrite, 256 * 1024));
            // Half the reported handle count, at most 64, and only when at least 4 are reported;
            // for example, 100 gives 50, while 200 gives 64.
            if (r.ok() && maxHandles >= 4)
                m_sftp->limits.maxOpenFiles = static_cast<int>(std::min<quint64>(maxHandles / 2, 64));
        }
    }
    // Set last, so SftpUsable refuses every call after a start that failed partway.
    m_sftp->ready = true;
    return 1;
}

namespace {

// Requests sent but not yet answered, over all items.
constexpr int kMaxRequestsInFlight = 64;
// Writes of one file not yet answered.
constexpr int kMaxWritesPerFile = 16;
// 8 MiB of written data not yet acknowledged, over all files.
constexpr qint64 kMaxBytesInFlight = 8 * 1024 * 1024;

// Sends one request per item with many in flight and collects the replies. dependsOn(i) names an
// earlier item that must be answered before item i is sent, or -1. onReply(i, reply) runs in item
// order. Returns false when the stream broke; the items not answered then get no reply.
bool RunRequests(SftpEngine &engine, int count, const std::function<quint32(int)> &send,
                 const std::function<int(int)> &dependsOn, const std::function<void(int, const Reply &)> &onReply,
                 const std::function<void(int)> &onLost)
{
    // Replies are kept here until every earlier item has been reported.
    std::vector<Reply> replies(static_cast<size_t>(count));
    std::vector<char> answered(static_cast<size_t>(count), 0);
    QHash<quint32, int> pending;
    int next = 0;
    int reported = 0;
    bool ok = true;
    while (reported < count) {
        // Sends in item order until 64 requests are pending or the next item still waits for its
        // parent; a waiting item also holds back every later one, which keeps the order.
        while (ok && next < count && pending.size() < kMaxRequestsInFlight) {
            // With no dependsOn function given, nothing waits.
            const int parent = dependsOn ? dependsOn(next) : -1;
            if (parent >= 0 && !answered[static_cast<size_t>(parent)])
                break;
            pending.insert(send(next), next);
            ++next;
        }
        if (ok && !pending.isEmpty()) {
            Reply reply;
            // Receive has already marked the stream broken.
            if (!engine.Receive(&reply)) {
                ok = false;
            } else if (auto it = pending.find(reply.id); it == pending.end()) {
                ok = engine.Broken(QStringLiteral("ответ на неизвестный запрос"));
            } else {
                replies[static_cast<size_t>(it.value())] = reply;
                answered[static_cast<size_t>(it.value())] = 1;
                pending.erase(it);
            }
        }
        // Only the gap-free run of answered items is reported, so onReply sees items in order even
        // when replies arrive out of order; for example, replies for item 2 and then item 0 report
        // 0 at once and 2 only after 1.
        while (reported < count && answered[static_cast<size_t>(reported)])
            onReply(reported, replies[static_cast<size_t>(reported)]), ++reported;
        // After a break, every item not yet reported gets onLost, including items already answered
        // that sit behind an unanswered one.
        if (!ok) {
            for (; reported < count; ++reported)
                onLost(reported);
        }
    }
    return ok;
}

// The temporary name beside a remote file: hidden, and short enough for any file system.
QByteArray TemporaryName(const QByteArray &remotePath)
{
    // Without a slash, lastIndexOf gives -1, so the folder is empty and the whole path is the
    // name.
    const qsizetype slash = remotePath.lastIndexOf('/');
    const QByteArray folder = remotePath.left(slash + 1);
    const QByteArray name = remotePath.mid(slash + 1);
    // For example, /a/b.bin becomes /a/.b.bin.brelo-part. Names over 200 bytes are replaced by the
    // 40 hex digits of their SHA-1 after a fixed prefix, which keeps the result short.
    if (name.size() <= 200)
        return folder + '.' + name + ".brelo-part";
    return folder + ".brelo-part-" + QCryptographicHash::hash(name, QCryptographicHash::Sha1).toHex();
}

} // namespace

int SftpClient::CreateDir(const QString &remotePath)
{
    int result = 0;
    // For a single path the callback runs once before CreateDirs returns, either with the reply or
    // from the failure path.
    CreateDirs({remotePath}, [&](int, bool ok) { result = ok ? 1 : 0; });
    return result;
}

int SftpClient::SetPermissions(const QString &remotePath, bool isHandle, int mode)
{
    // Only paths are handled; the handle form always fails with its own text.
    if (isHandle) {
        m_session->Fail(QStringLiteral("Смена прав %1: открытые файлы здесь не поддерживаются.").arg(remotePath));
        return 0;
    }
    int result = 0;
    SetPermissionsAll({remotePath}, mode, [&](int, bool ok) { result = ok ? 1 : 0; });
    return result;
}

// Checks the session state first, then whether the stream is broken, then whether SFTP was
// started; lastError names the first check that fails.
bool SftpClient::SftpUsable(const QString &operation)
{
    Session &s = *m_session;
    if (!s.Usable(operation))
        return false;
    if (!m_sftp->broken.isEmpty()) {
        s.Fail(operation + QStringLiteral(": ") + m_sftp->broken);
        return false;
    }
    if (!m_sftp->ready) {
        s.Fail(operation + QStringLiteral(": SFTP не запущен."));
        return false;
    }
    return true;
}

void SftpClient::CreateDirs(const QStringList &remotePaths, const std::function<void(int, bool)> &onDone)
{
    const int count = static_cast<int>(remotePaths.size());
    if (count == 0)
        return;
    // When SFTP is unusable, every path is reported as failed, and the one error text names the
    // first path.
    if (!SftpUsable(QStringLiteral("Создание папки %1").arg(remotePaths.first()))) {
        for (int i = 0; i < count; ++i)
            onDone(i, false);
        return;
    }
    // A folder waits for the latest earlier entry that is one of its parents.
    std::vector<int> parent(static_cast<size_t>(count), -1);
    QHash<QString, int> seen;
    for (int i = 0; i < count; ++i) {
        QString path = remotePaths.at(i);
        // Trailing slashes are dropped, but a lone "/" is kept.
        while (path.endsWith(QLatin1Char('/')) && path.size() > 1)
            path.chop(1);
        // Walks up the ancestors, nearest first, and stops at the first one listed earlier; for
        // example, /a/b/c tries /a/b and then /a.
        for (QString up = path.left(std::max<qsizetype>(path.lastIndexOf(QLatin1Char('/')), 0)); !up.isEmpty();
             up = up.left(std::max<qsizetype>(up.lastIndexOf(QLatin1Char('/')), 0))) {
            if (auto it = seen.constFind(up); it != seen.constEnd()) {
                parent[static_cast<size_t>(i)] = it.value();
                break;
            }
        }
        // A path listed twice maps to its latest index, so later entries wait for that one.
        seen.insert(path, i);
    }
    SftpEngine engine(*m_session, *m_sftp);
    // A folder is sent only once its parent's request has been answered, whatever the status; a
    // failed parent still lets the child be tried.
    RunRequests(
        engine, count, [&](int i) { return engine.Mkdir(remotePaths.at(i).toUtf8()); },
        [&](int i) { return parent[static_cast<size_t>(i)]; },
        [&](int i, const Reply &reply) {
            // Any status other than OK fails the item and sets lastError.
            const bool ok = reply.type == SSH_FXP_STATUS && reply.status == SSH_FX_OK;
            if (!ok)
                m_session->Fail(QStringLiteral("Не удалось создать папку %1 на %2: %3")
                                    .arg(remotePaths.at(i), m_session->Address(), StatusText(reply.status, reply.message)));
            onDone(i, ok);
        },
        [&](int i) { onDone(i, false); });
}

void SftpClient::SetPermissionsAll(const QStringList &remotePaths, int mode,
                                   const std::function<void(int, bool)> &onDone)
{
    const int count = static_cast<int>(remotePaths.size());
    if (count == 0)
        return;
    if (!SftpUsable(QStringLiteral("Смена прав %1").arg(remotePaths.first()))) {
        for (int i = 0; i < count; ++i)
            onDone(i, false);
        return;
    }
    SftpEngine engine(*m_session, *m_sftp);
    // No dependencies: every path is sent as soon as the window allows.
    RunRequests(
        engine, count, [&](int i) { return engine.SetMode(remotePaths.at(i).toUtf8(), mode); }, {},
        [&](int i, const Reply &reply) {
            const bool ok = reply.type == SSH_FXP_STATUS && reply.status == SSH_FX_OK;
            // The mode is shown in octal; for example, 493 is shown as 755.
            if (!ok)
                m_session->Fail(QStringLiteral("Не удалось сменить права %1 на %2 (режим %3): %4")
                                    .arg(remotePaths.at(i), m_session->Address(), QString::number(mode, 8),
                                         StatusText(reply.status, reply.message)));
            onDone(i, ok);
        },
        [&](int i) { onDone(i, false); });
}

int SftpClient::UploadFileByName(const QString &remotePath, const QString &localPath)
{
    int result = 0;
    UploadFiles({UploadItem{remotePath, localPath}}, {}, [&](int, bool ok) { result = ok ? 1 : 0; });
    return result;
}

namespace {

// One file on its way: written under a temporary name, closed, then renamed over the old file.
struct Upload {
    // Stages run Opening, Writing, Closing, then RemovingOld when posix-rename is missing, then
    // Renaming and Finished. A failure once the temporary file exists goes through
    // RemovingTemporary instead, leaving the old file in place.
    enum Stage { Waiting, Opening, Writing, Closing, RemovingOld, Renaming, RemovingTemporary, Finished };
    QByteArray remote;
    QByteArray temporary;
    std::unique_ptr<QFile> file;
    // The local size taken at start. sent counts bytes queued and acknowledged counts bytes the
    // server confirmed, so sent minus acknowledged is still in flight.
    qint64 size = 0;
    qint64 sent = 0;
    qint64 acknowledged = 0;
    // Write replies still outstanding; the file is closed only when this is zero.
    int writesInFlight = 0;
    QByteArray handle;
    Stage stage = Waiting;
    // failed keeps the first error while the stages still finish their clean-up; ok is the final
    // outcome, set by finish.
    bool failed = false;
    bool ok = false;
    QString error;
};

// What a request id stands for: the item, and for a write its byte count, so the reply can take
// those bytes out of bytesInFlight.
struct PendingRequest {
    int item = 0;
    qint64 bytes = 0;   // data bytes of a write
};

} // namespace

void SftpClient::UploadFiles(const QList<UploadItem> &items, const std::function<void(int)> &onStart,
                             const std::function<void(int, bool)> &onDone)
{
    Session &s = *m_session;
    const int count = static_cast<int>(items.size());
    // Gives every item from "from" on both callbacks with failure, keeping the start-then-done
    // order callers see otherwise.
    auto reportAllFailed = [&](int from) {
        for (int i = from; i < count; ++i) {
            if (onStart)
                onStart(i);
            if (onDone)
                onDone(i, false);
        }
    };
    if (count == 0)
        return;
    if (!SftpUsable(QStringLiteral("Закачка %1").arg(items.first().remotePath))) {
        reportAllFailed(0);
        return;
    }

    SftpEngine engine(s, *m_sftp);
    std::vector<Upload> uploads(static_cast<size_t>(count));
    QHash<quint32, PendingRequest> pending;
    // Files with an open handle whose data is still being sent; the set order gives earlier items
    // first pick of the windows.
    std::set<int> writing;   // items whose data is being sent, earliest first
    qint64 bytesInFlight = 0;
    int active = 0;
    int next = 0;
    // Items are reported strictly from here on, in order, even when later items finish first.
    int head = 0;            // the earliest item not yet reported done
    // Whether onStart has already run for the head item.
    bool headStarted = false;
    // The last percentage reported for the head; only higher values are passed on.
    int headPercent = 0;
    bool streamOk = true;
    // The write size from the negotiated limits, 32768 bytes by default.
    const qint64 chunk = m_sftp->limits.maxWrite;
    // One reusable read buffer; each write copies it into the outgoing packet before the next
    // read.
    QByteArray buffer;

    // Only the first reason for an item is kept; it becomes lastError when the item is reported.
    auto fail = [&](int i, const QString &reason) {
        Upload &u = uploads[static_cast<size_t>(i)];
        if (!u.failed) {
            u.failed = true;
            u.error = QStringLiteral("Не удалось закачать %1 в %2 на %3: %4")
                          .arg(items.at(i).localPath, items.at(i).remotePath, s.Address(), reason);
        }
    };
    // Drops the local file and frees the item's open-file slot. ok needs both the caller's verdict
    // and no earlier failure.
    auto finish = [&](int i, bool ok) {
        Upload &u = uploads[static_cast<size_t>(i)];
        u.stage = Upload::Finished;
        u.ok = ok && !u.failed;
        u.file.reset();
        writing.erase(i);
        --active;
    };
    // Maps the request id to its item and, for a write, its data bytes.
    auto send = [&](int i, quint32 id, qint64 bytes = 0) { pending.insert(id, PendingRequest{i, bytes}); };
    // Once the data is all acknowledged (or a failure stopped it), the file is closed.
    auto closeWhenWritten = [&](int i) {
        Upload &u = uploads[static_cast<size_t>(i)];
        // Closes only once no write is outstanding, so no write reply arrives after the close
        // request.
        if (u.stage != Upload::Writing || u.writesInFlight > 0)
            return;
        // After a failure the remaining data is not sent; the close follows as soon as the
        // outstanding writes have come back.
        if (!u.failed && u.acknowledged < u.size)
            return;
        writing.erase(i);
        u.file.reset();
        u.stage = Upload::Closing;
        send(i, engine.Close(u.handle));
    };
    // The item counts as active before the open, so finish on the failure path balances the count.
    auto start = [&](int i) {
        Upload &u = uploads[static_cast<size_t>(i)];
        u.remote = items.at(i).remotePath.toUtf8();
        u.temporary = TemporaryName(u.remote);
        u.file = std::make_unique<QFile>(items.at(i).localPath);
        ++active;
        if (!u.file->open(QIODevice::ReadOnly)) {
            fail(i, QStringLiteral("локальный файл не открыт: ") + u.file->errorString());
            finish(i, false);
            return;
        }
        u.size = u.file->size();
        u.stage = Upload::Opening;
        // Data goes to the temporary name, which is created or emptied; the old file stays
        // untouched until the rename.
        send(i, engine.Open(u.temporary, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC));
    };
    auto sendWrite = [&](int i) {
        Upload &u = uploads[static_cast<size_t>(i)];
        // For example, a size of 100000 with chunk 32768 gives writes of 32768, 32768, 32768 and
        // 1696 bytes, at offsets 0, 32768, 65536 and 98304.
        const qint64 size = std::min(chunk, u.size - u.sent);
        buffer.resize(size);
        // Reads sequentially: a file's writes are issued in offset order, so the file position
        // always matches u.sent.
        const qint64 got = u.file->read(buffer.data(), size);
        // A short read fails the item, and writes already queued are still answered before the
        // close.
        if (got != size) {
            fail(i, QStringLiteral("локальный файл не прочитан: ") + u.file->errorString());
            closeWhenWritten(i);
            return;
        }
        send(i, engine.Write(u.handle, static_cast<quint64>(u.sent), buffer.constData(), size), size);
        u.sent += size;
        ++u.writesInFlight;
        bytesInFlight += size;
        // Keep the outgoing buffer small; the channel's window bounds what is in flight.
        if (m_sftp->out.size() >= 512 * 1024 && !engine.Flush())
            streamOk = false;
    };
    // Each item has one request outstanding, except in Writing, where only write replies can
    // arrive, so the item's stage tells what the reply answers.
    auto handleReply = [&](const Reply &reply) {
        const auto it = pending.find(reply.id);
        if (it == pending.end()) {
            streamOk = engine.Broken(QStringLiteral("ответ на неизвестный запрос"));
            return;
        }
        const PendingRequest request = it.value();
        pending.erase(it);
        const int i = request.item;
        Upload &u = uploads[static_cast<size_t>(i)];
        const bool statusOk = reply.type == SSH_FXP_STATUS && reply.status == SSH_FX_OK;
        const QString reason = StatusText(reply.status, reply.message);
        switch (u.stage) {
        case Upload::Opening:
            // Only a handle reply opens the file; a status reply carries the reason for the
            // failure.
            if (reply.type == SSH_FXP_HANDLE) {
                u.handle = reply.data;
                u.stage = Upload::Writing;
                writing.insert(i);
                closeWhenWritten(i);   // an empty file
            } else {
                fail(i, QStringLiteral("временный файл %1 не создан: %2").arg(QString::fromUtf8(u.temporary), reason));
                finish(i, false);
            }
            break;
        case Upload::Writing:
            // A failed write still frees its in-flight count and bytes, but they are not counted
            // as acknowledged.
            --u.writesInFlight;
            bytesInFlight -= request.bytes;
            if (statusOk)
                u.acknowledged += request.bytes;
            else
                fail(i, QStringLiteral("запись не удалась: ") + reason);
            closeWhenWritten(i);
            break;
        case Upload::Closing:
            if (!statusOk)
                fail(i, QStringLiteral("файл не закрыт: ") + reason);
            // A failed item's temporary file is removed rather than renamed, so the old file stays
            // as it was.
            if (u.failed) {
                u.stage = Upload::RemovingTemporary;
                send(i, engine.Remove(u.temporary));
            } else if (m_sftp->posixRename) {
                u.stage = Upload::Renaming;
                send(i, engine.Rename(u.temporary, u.remote));
            } else {
                // A plain rename does not replace: the old file goes just before.
                u.stage = Upload::RemovingOld;
                send(i, engine.Remove(u.remote));
            }
            break;
        // The removal's status is not checked: the old file is missing on a first upload, and the
        // rename reports any real trouble.
        case Upload::RemovingOld:
            u.stage = Upload::Renaming;
            send(i, engine.Rename(u.temporary, u.remote));
            break;
        case Upload::Renaming:
            // Only a successful rename makes the item succeed.
            if (statusOk) {
                finish(i, true);
            } else {
                fail(i, QStringLiteral("новый файл не поставлен на место: ") + reason);
                u.stage = Upload::RemovingTemporary;
                send(i, engine.Remove(u.temporary));
            }
            break;
        case Upload::RemovingTemporary:
            // The removal's result does not matter, because the item has already failed.
            finish(i, false);
            break;
        // An item in Waiting or Finished has no request outstanding, so this reply means the
        // stream is out of step.
        case Upload::Waiting:
        case Upload::Finished:
            streamOk = engine.Broken(QStringLiteral("ответ не к месту"));
            break;
        }
    };
    // Reports items strictly in order: onStart when the head item has begun, OnPercentDone when
    // its acknowledged share grows, then the error and onDone once it has finished. Items that
    // finished earlier wait here for their turn.
    auto reportHead = [&]() {
        while (head < count) {
            Upload &u = uploads[static_cast<size_t>(head)];
            if (u.stage == Upload::Waiting)
                return;
            if (!headStarted) {
                headStarted = true;
                headPercent = 0;
                if (onStart)
                    onStart(head);
            }
            // For example, 50000 of 200000 bytes acknowledged gives 25. An empty file shows 0
            // until it has finished well, and then 100.
            const int percent = u.stage == Upload::Finished && u.ok ? 100
                : u.size > 0 ? static_cast<int>(u.acknowledged * 100 / u.size) : 0;
            if (percent > headPercent) {
                headPercent = percent;
                if (OnPercentDone)
                    OnPercentDone(percent);
            }
            if (u.stage != Upload::Finished)
                return;
            // A failed item's text becomes the session's lastError at the moment it is reported.
            if (!u.ok)
                s.Fail(u.error);
            if (onDone)
                onDone(head, u.ok);
            ++head;
            headStarted = false;
        }
    };

    // Each round starts new items up to the open-file limit, tops up writes within the per-file,
    // request and byte windows, reports the head, then waits for one reply.
    while (head < count) {
        if (streamOk) {
            // Items start in order; start can finish an item at once when its local file does not
            // open.
            while (next < count && active < m_sftp->limits.maxOpenFiles && pending.size() < kMaxRequestsInFlight)
                start(next++);
            // The iterator advances before sendWrite, which may erase the current item from
            // writing through closeWhenWritten.
            for (auto it = writing.begin(); it != writing.end() && streamOk;) {
                const int i = *it++;
                Upload &u = uploads[static_cast<size_t>(i)];
                while (streamOk && !u.failed && u.sent < u.size && u.writesInFlight < kMaxWritesPerFile
                       && pending.size() < kMaxRequestsInFlight && bytesInFlight < kMaxBytesInFlight)
                    sendWrite(i);
            }
        }
        reportHead();
        if (head >= count)
            break;
        // With nothing pending there is no reply to wait for, so the loop goes round again to
        // start items or report ones that finished locally.
        if (!streamOk || pending.isEmpty()) {
            if (!streamOk)
                break;
            continue;
        }
        Reply reply;
        // Receive has already marked the stream broken.
        if (!engine.Receive(&reply)) {
            streamOk = false;
            break;
        }
        handleReply(reply);
    }
    if (!streamOk) {
        // The stream is gone: what was not finished failed, and its temporary file may stay behind.
        const QString reason = m_sftp->broken;
        // Every unfinished item gets the stream's reason, unless it had already failed for a
        // reason of its own.
        for (int i = head; i < count; ++i) {
            Upload &u = uploads[static_cast<size_t>(i)];
            if (u.stage != Upload::Finished) {
                fail(i, reason);
                u.stage = Upload::Finished;
                u.ok = false;
                u.file.reset();
            }
        }
        // Everything is Finished now; report the rest in order.
        for (; head < count; ++head) {
            // onStart runs only for items whose start reportHead has not yet reported.
            if (!headStarted && onStart)
                onStart(head);
            headStarted = false;
            s.Fail(uploads[static_cast<size_t>(head)].error);
            if (onDone)
                onDone(head, uploads[static_cast<size_t>(head)].ok);
        }
        // The stream's reason is left as the last error, replacing the text of the last item.
        s.Fail(reason);
    }
}

// ---------------------------------------------------------------------------------------------
// SSH command channels.

struct SshClient::Channels {
    // A channel and all the output collected from it, with standard output and standard error in
    // one buffer.
    struct Entry {
        handles::SshChannel channel;
        QByteArray received;
    };
    // A channel's number is its index in this list. Entries are removed only by CloseChannels, so
    // numbers stay valid until then.
    std::vector<std::unique_ptr<Entry>> list;

    // The open channel with this number, or nullptr with the session's error text set.
    Entry *Find(Session &s, int channel, const QString &operation)
    {
        if (!s.Usable(operation))
            return nullptr;
        // A number is refused when it is out of range or its handle is empty.
        if (channel < 0 || channel >= static_cast<int>(list.size()) || !list[static_cast<size_t>(channel)]->channel) {
            s.Fail(operation + QStringLiteral(": канала %1 нет.").arg(channel));
            return nullptr;
        }
        return list[static_cast<size_t>(channel)].get();
    }
};

SshClient::SshClient() : m_channels(std::make_unique<Channels>()) {}

SshClient::~SshClient()
{
    CloseChannels();
}

void SshClient::CloseChannels()
{
    // Drops every channel, and with them every number, before the session goes.
    m_channels->list.clear();
}

namespace {

// Reads what has arrived on both streams without waiting. Returns the bytes read, or -1.
int DrainChannel(ssh_channel channel, QByteArray &received)
{
    // Stream 0 is standard output and 1 is standard error; both go into the same buffer, with what
    // standard output has ready first.
    int total = 0;
    char buffer[16384];
    for (int stream = 0; stream < 2; ++stream) {
        for (;;) {
            // SSH_ERROR fails the drain; zero or any other negative value, including end of file,
            // ends this stream.
            const int available = ssh_channel_poll(channel, stream);
            if (available == SSH_ERROR)
                return -1;
            if (available <= 0)
                break;
            // Reads no more than is available, and at most 16 KiB per call.
            const int n = ssh_channel_read_nonblocking(channel, buffer,
                                                      static_cast<uint32_t>(std::min<int>(available, sizeof buffer)), stream);
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            received.append(buffer, n);
            total += n;
        }
    }
    return total;
}

// true when the remote side will send nothing more and everything has been read.
bool ChannelFinished(ssh_channel channel)
{
    // Requires end of file or a closed channel, and nothing left to read on either stream, so
    // stopping loses no output.
    return (ssh_channel_is_eof(channel) || ssh_channel_is_closed(channel)) && ssh_channel_poll(channel, 0) <= 0
        && ssh_channel_poll(channel, 1) <= 0;
}

} // namespace

int SshClient::OpenSessionChannel()
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Открытие SSH-сессии на %1").arg(s.Address());
    if (!s.Usable(operation))
        return -1;
    auto entry = std::make_unique<Channels::Entry>();
    entry->channel.reset(ssh_channel_new(s.ssh.get()));
    // On failure the entry is dropped, so no number is used up.
    if (!entry->channel || ssh_channel_open_session(entry->channel.get()) != SSH_OK) {
        s.Fail(operation + QStringLiteral(" не удалось: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
        return -1;
    }
    m_channels->list.push_back(std::move(entry));
    // The new channel's number is its index; for example, the first channel gets 0.
    return static_cast<int>(m_channels->list.size()) - 1;
}

int SshClient::SendReqExec(int channel, const QString &commandLine)
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Запуск команды на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    if (ssh_channel_request_exec(entry->channel.get(), commandLine.toUtf8().constData()) != SSH_OK) {
        s.Fail(operation + QStringLiteral(" не удался: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
        return 0;
    }
    return 1;
}

int SshClient::ChannelReadAndPoll(int channel, int timeoutMs)
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Чтение вывода команды на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return -1;
    // Waits until the command's output has ended or the time is up.
    ssh_channel ch = entry->channel.get();
    // A negative time-out counts as 0: one drain, then return.
    QDeadlineTimer deadline(std::max(timeoutMs, 0));
    int total = 0;
    for (;;) {
        const int n = DrainChannel(ch, entry->received);
        // Interruption is checked after each drain.
        if (n < 0 || s.interrupted) {
            s.Fail(operation + QStringLiteral(" не удалось: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
            return -1;
        }
        // Counts only the bytes read by this call; entry->received keeps everything.
        total += n;
        if (ChannelFinished(ch) || deadline.hasExpired())
            return total;
        const int wait = static_cast<int>(std::min<qint64>(kSliceMs, deadline.remainingTime()));
        // Waits at most one slice for standard output; standard error is picked up by the next
        // drain.
        if (ssh_channel_poll_timeout(ch, wait, 0) == SSH_ERROR) {
            s.Fail(operation + QStringLiteral(" не удалось: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
            return -1;
        }
    }
}

int SshClient::ChannelSendClose(int channel)
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Закрытие SSH-сессии на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    // Our side ends here. The channel itself is closed once the command has ended (in
    // ChannelReceiveToClose): closing it earlier would cut off a command still at work.
    if (ssh_channel_is_closed(entry->channel.get()))
        return 1;
    // EOF tells the command that its input has ended; the channel stays open so its output can
    // still be read.
    if (ssh_channel_send_eof(entry->channel.get()) != SSH_OK) {
        s.Fail(operation + QStringLiteral(" не удалось: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
        return 0;
    }
    return 1;
}

int SshClient::ChannelReceiveToClose(int channel)
{
    Session &s = *m_session;
    const QString operation = QStringLiteral("Чтение вывода команды на %1").arg(s.Address());
    Channels::Entry *entry = m_channels->Find(s, channel, operation);
    if (!entry)
        return 0;
    ssh_channel ch = entry->channel.get();
    // The 60 s limit counts silence, not total time: each byte received restarts it.
    QDeadlineTimer quiet(kCommandEndTimeoutMs);
    for (;;) {
        const int n = DrainChannel(ch, entry->received);
        if (n < 0 || s.interrupted) {
            s.Fail(operation + QStringLiteral(" не удалось: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
            return 0;
        }
        if (n > 0)
            quiet.setRemainingTime(kCommandEndTimeoutMs);
        if (ChannelFinished(ch))
            break;
        if (quiet.hasExpired()) {
            s.Fail(operation + QStringLiteral(" не удалось: команда молчит и не завершается %1 с.")
                                   .arg(kCommandEndTimeoutMs / 1000));
            return 0;
        }
        if (ssh_channel_poll_timeout(ch, kSliceMs, 0) == SSH_ERROR) {
            s.Fail(operation + QStringLiteral(" не удалось: ") + (s.interrupted ? kInterrupted : s.LibraryError()));
            return 0;
        }
    }
    // The channel is closed only after the command's output has ended.
    if (!ssh_channel_is_closed(ch))
        ssh_channel_close(ch);
    return 1;
}

QString SshClient::GetReceivedText(int channel, const QString &)
{
    // An unknown number gives an empty text and sets no error.
    if (channel < 0 || channel >= static_cast<int>(m_channels->list.size()))
        return {};
    // Invalid UTF-8 becomes U+FFFD.
    return QString::fromUtf8(m_channels->list[static_cast<size_t>(channel)]->received);
}
