// The rootless simulated device behaves as a device on a current jailbreak: checked with a client written
// straight on libssh, apart from the program's own transfer code.
#include "support/device.h"
#include "support/testsupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <type_traits>

namespace {

// Shared by all three devices, and its non-ASCII letters go through the UTF-8 conversions in Login
// and Line; cleanup() checks after each test that neither the sudo log nor the sshd log of any
// device contains it.
const QString kPassword = QStringLiteral("cedar-Пароль-42");
// Differs from kPassword, so every row that uses it expects sshd or sudo to refuse.
const QString kWrongPassword = QStringLiteral("birch-Неверный-17");
// -k makes sudo ignore cached credentials, -S reads the password from standard input, and -p ''
// sets an empty prompt, so standard error holds only sudo's messages and the command's own. The
// trailing space lets a command be appended directly.
const QString kSudo = QStringLiteral("sudo -k -S -p '' ");
// The SFTP server below the rootless prefix; supportDescribesTheLayout checks that it is
// executable and named in sshd_config, and OpenSftpUnderSudo and sftpServerStartsThroughSudo start
// it through sudo.
const QString kSftpServer = QStringLiteral("/var/jb/usr/libexec/sftp-server");

// Deleters let unique_ptr own libssh handles. The session is disconnected before it is freed, so
// dropping a DeviceClient ends its connection whether or not login succeeded.
struct SessionFree {
    void operator()(ssh_session s) const
    {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
// An SFTP session made by OpenSftpUnderSudo also owns its exec channel, so freeing it frees that
// channel too.
struct SftpFree {
    void operator()(sftp_session s) const { sftp_free(s); }
};
using SessionPtr = std::unique_ptr<std::remove_pointer_t<ssh_session>, SessionFree>;
using ChannelPtr = std::unique_ptr<std::remove_pointer_t<ssh_channel>, ChannelFree>;
using SftpPtr = std::unique_ptr<std::remove_pointer_t<sftp_session>, SftpFree>;

// exitCode stays -1 when the command could not be started, and err then holds the reason. out and
// err keep standard output and standard error apart.
struct CommandResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Builds the single input line that sudo -S reads the password from: the UTF-8 bytes plus a
// newline, e.g. "ab" becomes the three bytes "ab\n".
QByteArray Line(const QString &password)
{
    return password.toUtf8() + '\n';
}

// One SSH connection to the device on 127.0.0.1; the host key is taken as it comes.
class DeviceClient {
public:
    // Connects in the constructor; a failure shows only through IsConnected and ErrorText. libssh
    // takes option values by pointer, so the port is copied into an unsigned int and the timeout,
    // in seconds, stays a long.
    explicit DeviceClient(int port, long timeout = 30) : m_session(ssh_new())
    {
        const unsigned int portNumber = static_cast<unsigned int>(port);
        const bool processConfig = false; // no ~/.ssh/config of the machine
        ssh_options_set(m_session.get(), SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(m_session.get(), SSH_OPTIONS_PORT, &portNumber);
        ssh_options_set(m_session.get(), SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_options_set(m_session.get(), SSH_OPTIONS_PROCESS_CONFIG, &processConfig);
        m_connected = ssh_connect(m_session.get()) == SSH_OK;
    }

    bool IsConnected() const { return m_connected; }
    // Reads libssh's last error for this session, so it describes whichever call on this client
    // failed most recently.
    QString ErrorText() const { return QString::fromUtf8(ssh_get_error(m_session.get())); }

    // SSH_AUTH_SUCCESS, SSH_AUTH_DENIED, SSH_AUTH_ERROR...
    int Login(const QString &user, const QString &password)
    {
        return ssh_userauth_password(m_session.get(), user.toUtf8().constData(), password.toUtf8().constData());
    }

    // Returns the raw SHA-256 digest of the server's public key, or an empty array if the key
    // cannot be fetched or hashed. restartKeepsTheHostKey compares two such digests taken across a
    // restart.
    QByteArray HostKeyHash() const
    {
        ssh_key key = nullptr;
        if (ssh_get_server_publickey(m_session.get(), &key) != SSH_OK)
            return {};
        unsigned char *hash = nullptr;
        size_t length = 0;
        QByteArray result;
        if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0)
            result = QByteArray(reinterpret_cast<const char *>(hash), static_cast<qsizetype>(length));
        ssh_clean_pubkey_hash(&hash);
        ssh_key_free(key);
        return result;
    }

    // Runs a command, writes input to it, closes its input and collects everything it prints (for a
    // minute at most).
    CommandResult Run(const QString &command, const QByteArray &input = {})
    {
        CommandResult result;
        ChannelPtr channel = StartCommand(command);
        if (!channel) {
            result.err = "cannot start the command: " + ErrorText().toUtf8();
            return result;
        }
        // With no input nothing is written, but EOF is still sent, so sudo -S finds no password
        // line at once (the "no password line" row) instead of waiting.
        if (!input.isEmpty())
            ssh_channel_write(channel.get(), input.constData(), static_cast<uint32_t>(input.size()));
        // The command's input ends here; sudo and the SFTP server read until end of input, and
        // sftpServerStartsThroughSudo relies on the server stopping right after the password line.
        ssh_channel_send_eof(channel.get());
        char buffer[4096];
        const QDeadlineTimer deadline(60000);
        while (!ssh_channel_is_eof(channel.get()) && !deadline.hasExpired()) {
            // Standard output waits up to 100 ms, while standard error (stream 1) is read without
            // waiting. Each pass therefore blocks for at most about 100 ms and drains both
            // streams, until the remote EOF or the 60 s deadline.
            const int out = ssh_channel_read_timeout(channel.get(), buffer, sizeof buffer, 0, 100);
            if (out > 0)
                result.out.append(buffer, out);
            const int err = ssh_channel_read_timeout(channel.get(), buffer, sizeof buffer, 1, 0);
            if (err > 0)
                result.err.append(buffer, err);
            // Anything read before the error is kept in result.
            if (out == SSH_ERROR || err == SSH_ERROR)
                break;
        }
        // The exit status is taken after reading has stopped; the channel is then closed here and
        // freed by ChannelPtr on return.
        result.exitCode = ssh_channel_get_exit_status(channel.get());
        ssh_channel_close(channel.get());
        return result;
    }

    // SFTP through sshd's "Subsystem sftp", as the user logged in.
    SftpPtr OpenSftp()
    {
        // Runs the server that sshd configures as the sftp subsystem, under the logged-in user's
        // own rights; sftpAsMobile sees files owned by uid 501.
        SftpPtr sftp(sftp_new(m_session.get()));
        if (!sftp || sftp_init(sftp.get()) != SSH_OK)
            return nullptr;
        return sftp;
    }

    // SFTP with the device's SFTP server run through sudo on an exec channel, the password as its
    // first input line. Its error output goes nowhere: libssh's sftp_init would wait for ever on a
    // channel that ended with error output unread, so a refusal must show as a plain end of the channel.
    SftpPtr OpenSftpUnderSudo(const QString &password)
    {
        // Error output is discarded on the device by the shell redirection.
        ChannelPtr channel = StartCommand(kSudo + kSftpServer + QStringLiteral(" 2>/dev/null"));
        if (!channel)
            return nullptr;
        const QByteArray line = Line(password);
        // The password goes out before the SFTP handshake, so sudo consumes that line first and
        // the server's input starts with SFTP packets.
        ssh_channel_write(channel.get(), line.constData(), static_cast<uint32_t>(line.size()));
        SftpPtr sftp(sftp_new_channel(m_session.get(), channel.get()));
        if (!sftp)
            return nullptr;
        // Once sftp_new_channel has succeeded, the SFTP session owns the channel; releasing it
        // here keeps ChannelPtr from freeing it a second time. If sftp_new_channel fails,
        // ChannelPtr still frees the channel.
        channel.release(); // sftp_free frees it now
        // On a failed init the local SftpPtr is dropped, which frees both the SFTP session and its
        // channel.
        return sftp_init(sftp.get()) == SSH_OK ? std::move(sftp) : nullptr;
    }

private:
    // Opens a session channel and asks it to exec the command. If any step fails it returns null,
    // ChannelPtr frees the half-opened channel, and callers take the reason from ErrorText.
    ChannelPtr StartCommand(const QString &command)
    {
        ChannelPtr channel(ssh_channel_new(m_session.get()));
        if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK
            || ssh_channel_request_exec(channel.get(), command.toUtf8().constData()) != SSH_OK)
            return nullptr;
        return channel;
    }

    SessionPtr m_session;
    bool m_connected = false;
};

// Writes a whole file over SFTP; SSH_FX_OK or the server's error code.
int PutFile(sftp_session sftp, const QString &path, const QByteArray &content)
{
    // O_TRUNC replaces the content of an existing file; mode 0644 applies only when the file is
    // created.
    sftp_file file = sftp_open(sftp, path.toUtf8().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file)
        return sftp_get_error(sftp);
    const ssize_t written = sftp_write(file, content.constData(), static_cast<size_t>(content.size()));
    const int closed = sftp_close(file);
    // Succeeds only if every byte was written and the close succeeded; otherwise returns the
    // server's last status, e.g. SSH_FX_FAILURE on a read-only volume.
    return written == content.size() && closed == SSH_OK ? SSH_FX_OK : sftp_get_error(sftp);
}

// mode -1 marks a path that lstat could not read; owner and group then stay 0.
struct FileState {
    int mode = -1;
    uid_t owner = 0;
    gid_t group = 0;
};

FileState StateOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // lstat describes a symlink itself rather than its target. The mask keeps the permission,
    // setuid, setgid and sticky bits and drops the file type, e.g. a regular file with st_mode
    // 0100755 gives 0755.
    return {static_cast<int>(st.st_mode & 07777), st.st_uid, st.st_gid};
}

// Processes whose root directory lies at or below root: everything running inside the device.
QList<pid_t> ProcessesInside(const QString &root)
{
    QList<pid_t> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool number = false;
        // Skips /proc entries that are not process ids, such as "self" or "sys".
        const pid_t pid = static_cast<pid_t>(entry.toInt(&number));
        if (!number)
            continue;
        char target[4096];
        const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/root").arg(pid));
        // A failed readlink, for example because the process ended or the link cannot be read,
        // skips the entry. The result is not NUL-terminated, so the QByteArray is built from
        // exactly n bytes.
        const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        const QString path = QFile::decodeName(QByteArray(target, n));
        // Comparing against root + '/' keeps a sibling folder from matching, e.g. root "/tmp/dev"
        // matches "/tmp/dev/x" but not "/tmp/dev2".
        if ((path == root || path.startsWith(root + QLatin1Char('/'))) && ProcessAlive(pid))
            found << pid;
    }
    return found;
}

QList<pid_t> ChildrenOf(pid_t pid)
{
    QList<pid_t> children;
    // The children file of the task whose id equals pid lists its child pids separated by spaces,
    // e.g. "812 815 " gives {812, 815}. Children started from other threads of the process are not
    // listed.
    const QByteArray text = ReadAll(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    for (const QByteArray &item : text.split(' '))
        if (!item.trimmed().isEmpty())
            children << static_cast<pid_t>(item.trimmed().toInt());
    return children;
}

// Ends a device started by hand when the test leaves, passed or failed.
struct StopOnExit {
    pid_t pid;
    ~StopOnExit()
    {
        if (ProcessAlive(pid))
            ::kill(pid, SIGTERM);
    }
};

// Waits up to 2 s for a TCP connection; the tests use a false result to show that a stopped device
// no longer listens on its port.
bool PortAnswers(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    return socket.waitForConnected(2000);
}

// Every device here is rootless, shares kPassword and has the companion app; the two flags set
// whether mobile is in sudoers and whether uicache fails.
std::unique_ptr<SimulatedDevice> StartRootless(bool mobileMaySudo, bool failingUicache)
{
    SimulatedDevice::Options options;
    options.rootless = true;
    options.password = kPassword;
    options.withCompanion = true;
    options.mobileMaySudo = mobileMaySudo;
    options.failingUicache = failingUicache;
    return std::make_unique<SimulatedDevice>(options);
}

} // namespace

// Starts three rootless devices once and shares them between the test functions: m_device lets
// mobile use sudo, m_noSudo does not, and m_failingUicache has a uicache that fails. Each test
// opens its own DeviceClient, logs in as mobile, runs commands or SFTP, and checks the result
// directly in the device's folder on the host through Path. restartKeepsTheHostKey and
// endsWithItsStarter start devices of their own, so stopping or killing them leaves the shared
// ones running.
class RootlessDeviceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // A failed Start aborts the whole test case, since every later test needs all three
        // devices.
        m_device = StartRootless(true, false);
        QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
        m_noSudo = StartRootless(false, false);
        QVERIFY2(m_noSudo->Start(), qPrintable(m_noSudo->ErrorText()));
        m_failingUicache = StartRootless(true, true);
        QVERIFY2(m_failingUicache->Start(), qPrintable(m_failingUicache->ErrorText()));
    }

    void cleanupTestCase()
    {
        // Stops the devices in the reverse of their start order.
        m_failingUicache.reset();
        m_noSudo.reset();
        m_device.reset();
    }

    // QTest runs this after every test function, so each test is checked against the logs of all
    // three devices, including those it did not use.
    void cleanup()
    {
        // sudo logs commands and refusals, never the password.
        for (SimulatedDevice *device : {m_device.get(), m_noSudo.get(), m_failingUicache.get()}) {
            QVERIFY(!device->SudoLog().contains(kPassword));
            QVERIFY(!device->SshdLog().contains(kPassword));
        }
    }

    void supportDescribesTheLayout()
    {
        // The layout reported by SimulatedDevice is itself checked first; Path maps a device path
        // to its place in the host folder.
        QCOMPARE(m_device->LoginUser(), QStringLiteral("mobile"));
        QCOMPARE(m_device->ApplicationsPath(), QStringLiteral("/var/jb/Applications"));
        QCOMPARE(m_device->DpkgAdminDir(), m_device->Path(QStringLiteral("/var/jb/var/lib/dpkg")));
        for (const QString &tool : {QStringLiteral("/var/jb/usr/bin/dpkg"), QStringLiteral("/var/jb/usr/bin/uicache"),
                                    QStringLiteral("/var/jb/usr/bin/sudo"), kSftpServer})
            QVERIFY2(QFileInfo(m_device->Path(tool)).isExecutable(), qPrintable(tool));
        // sshd names its SFTP server, as a client may look it up there.
        QVERIFY(ReadAll(m_device->Path(QStringLiteral("/var/jb/etc/ssh/sshd_config")))
                    .contains("\nSubsystem sftp /var/jb/usr/libexec/sftp-server\n"));
    }

    // Root is refused even with the right password; mobile logs in with it.
    void login_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("expected");
        // Root is denied despite the correct password, which is what rules out a direct root
        // login.
        QTest::newRow("root, right password") << QStringLiteral("root") << kPassword << int(SSH_AUTH_DENIED);
        QTest::newRow("mobile, right password") << QStringLiteral("mobile") << kPassword << int(SSH_AUTH_SUCCESS);
        QTest::newRow("mobile, wrong password") << QStringLiteral("mobile") << kWrongPassword << int(SSH_AUTH_DENIED);
    }
    void login()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(int, expected);
        DeviceClient client(m_device->Port());
        QVERIFY2(client.IsConnected(), qPrintable(client.ErrorText()));
        QCOMPARE(client.Login(user, password), expected);
        if (expected == SSH_AUTH_SUCCESS) {
            // One command prints the uid, the user name and the host name, which must come out as
            // 501, mobile and device.
            const CommandResult id = client.Run(QStringLiteral("id -u; id -un; hostname"));
            QCOMPARE(id.exitCode, 0);
            QCOMPARE(id.out, QByteArray("501\nmobile\ndevice\n"));
        } else {
            // The trailing space makes the user name end there, so the root row cannot be
            // satisfied by a line about another user.
            QVERIFY(m_device->SshdLog().contains(QStringLiteral("Failed password for %1 ").arg(user)));
        }
    }

    // OpenSSH keeps one user per connection: after root was refused, mobile needs a new connection.
    void secondUserNeedsANewConnection()
    {
        // sshd drops the connection at once, but libssh sits out its time-out before it gives up.
        DeviceClient client(m_device->Port(), 2);
        QVERIFY2(client.IsConnected(), qPrintable(client.ErrorText()));
        QCOMPARE(client.Login(QStringLiteral("root"), kPassword), int(SSH_AUTH_DENIED));
        // The test only requires that the second login does not succeed, because the dropped
        // connection may surface as a denial or as an error.
        QVERIFY(client.Login(QStringLiteral("mobile"), kPassword) != SSH_AUTH_SUCCESS);
        QVERIFY(m_device->SshdLog().contains(QLatin1String(
            "Change of username or service not allowed: (root,ssh-connection) -> (mobile,ssh-connection)")));
        DeviceClient fresh(m_device->Port());
        QCOMPARE(fresh.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
    }

    // "sudo -k -S -p ''" takes the password from the first input line, and only that way.
    void sudo_data()
    {
        QTest::addColumn<bool>("mobileMaySudo");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QString>("error");
        // An empty expected error is contained in any string, so the successful row places no
        // condition on standard error.
        QTest::newRow("password line") << true << Line(kPassword) << 0 << QByteArray("0\n") << QString();
        QTest::newRow("wrong password") << true << Line(kWrongPassword) << 1 << QByteArray()
                                        << QStringLiteral("1 incorrect password attempt");
        QTest::newRow("no password line")
            << true << QByteArray() << 1 << QByteArray() << QStringLiteral("no password was provided");
        QTest::newRow("mobile not in sudoers")
            << false << Line(kPassword) << 1 << QByteArray() << QStringLiteral("mobile is not in the sudoers file");
    }
    void sudo()
    {
        QFETCH(bool, mobileMaySudo);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QString, error);
        // The "mobile not in sudoers" row runs on m_noSudo and the other rows on m_device.
        SimulatedDevice &device = mobileMaySudo ? *m_device : *m_noSudo;
        DeviceClient client(device.Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        // Twice: a ticket left by the first call never lets the second one skip its password line.
        for (int round = 0; round < 2; ++round) {
            const CommandResult result = client.Run(kSudo + QStringLiteral("id -u"), input);
            QCOMPARE(result.exitCode, exitCode);
            QCOMPARE(result.out, out);
            QVERIFY2(QString::fromUtf8(result.err).contains(error), result.err.constData());
        }
        // A third call without input must still fail with nothing printed, right after rounds that
        // may have succeeded; -k makes sudo ignore any credential cached by them.
        const CommandResult unasked = client.Run(kSudo + QStringLiteral("id -u"));
        QCOMPARE(unasked.exitCode, 1);
        QCOMPARE(unasked.out, QByteArray());
    }

    // SFTP through sudo writes as root, where the jailbreak keeps its apps; the sealed system volume
    // refuses even root.
    void sftpServerUnderSudo()
    {
        DeviceClient client(m_device->Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        SftpPtr sftp = client.OpenSftpUnderSudo(kPassword);
        QVERIFY2(sftp, qPrintable(client.ErrorText()));

        // The explicit length keeps the embedded NUL and the bytes after it, which a constructor
        // taking a C string would cut off.
        const QByteArray content(
            "\x7f"
            "ELF probe binary\n\0\x01\x02",
            22);
        QCOMPARE(sftp_mkdir(sftp.get(), "/var/jb/Applications/Probe.app", 0755), SSH_OK);
        QCOMPARE(PutFile(sftp.get(), QStringLiteral("/var/jb/Applications/Probe.app/Probe"), content), int(SSH_FX_OK));
        QCOMPARE(sftp_chmod(sftp.get(), "/var/jb/Applications/Probe.app/Probe", 0755), SSH_OK);
        const QString landed = m_device->Path(QStringLiteral("/var/jb/Applications/Probe.app/Probe"));
        QCOMPARE(ReadAll(landed), content);
        const FileState state = StateOf(landed);
        // Mode 0755 comes from sftp_chmod, and owner and group 0 show that the server wrote as
        // root through sudo.
        QCOMPARE(state.mode, 0755);
        QCOMPARE(state.owner, uid_t(0));
        QCOMPARE(state.group, gid_t(0));
        QCOMPARE(StateOf(m_device->Path(QStringLiteral("/var/jb/Applications/Probe.app"))).owner, uid_t(0));

        // (libssh reports a failed mkdir by the code of a stat after it, so only its failure is checked.)
        QVERIFY(sftp_mkdir(sftp.get(), "/Applications/Probe.app", 0755) != SSH_OK);
        // The server reports writes on the read-only system paths as a plain SSH_FX_FAILURE.
        QCOMPARE(PutFile(sftp.get(), QStringLiteral("/Applications/Probe"), content), int(SSH_FX_FAILURE));
        QCOMPARE(PutFile(sftp.get(), QStringLiteral("/etc/probe"), content), int(SSH_FX_FAILURE));
        QVERIFY(!QFileInfo::exists(m_device->Path(QStringLiteral("/Applications/Probe.app"))));
        QVERIFY(!QFileInfo::exists(m_device->Path(QStringLiteral("/Applications/Probe"))));
        QVERIFY(!QFileInfo::exists(m_device->Path(QStringLiteral("/etc/probe"))));
        // The SFTP session is closed before the test folder is removed on the host.
        sftp.reset();
        QVERIFY(QDir(m_device->Path(QStringLiteral("/var/jb/Applications/Probe.app"))).removeRecursively());
    }

    // Plain SFTP runs as mobile, who cannot write the Applications folder.
    void sftpAsMobile()
    {
        DeviceClient client(m_device->Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        SftpPtr sftp = client.OpenSftp();
        QVERIFY2(sftp, qPrintable(client.ErrorText()));
        QVERIFY(sftp_mkdir(sftp.get(), "/var/jb/Applications/Mobile.app", 0755) != SSH_OK);
        // As mobile, the failed mkdir under the Applications folder reports a permission error.
        QCOMPARE(sftp_get_error(sftp.get()), int(SSH_FX_PERMISSION_DENIED));
        QCOMPARE(PutFile(sftp.get(), QStringLiteral("/var/tmp/from-mobile"), "x"), int(SSH_FX_OK));
        // The upload to /var/tmp is allowed, and the file belongs to uid 501, mobile's uid from
        // the login test.
        QCOMPARE(StateOf(m_device->Path(QStringLiteral("/var/tmp/from-mobile"))).owner, uid_t(501));
        QVERIFY(QFile::remove(m_device->Path(QStringLiteral("/var/tmp/from-mobile"))));
    }

    // Without sudo rights the SFTP server never starts, and the channel says why. (Checked on a plain
    // channel: libssh's sftp_init waits for ever on a channel whose error output was left unread.)
    void sftpServerStartsThroughSudo_data()
    {
        QTest::addColumn<bool>("mobileMaySudo");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("error");
        QTest::newRow("mobile in sudoers") << true << 0 << QString();
        QTest::newRow("mobile not in sudoers") << false << 1 << QStringLiteral("mobile is not in the sudoers file");
    }
    void sftpServerStartsThroughSudo()
    {
        QFETCH(bool, mobileMaySudo);
        QFETCH(int, exitCode);
        QFETCH(QString, error);
        SimulatedDevice &device = mobileMaySudo ? *m_device : *m_noSudo;
        DeviceClient client(device.Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        // The server ends at the end of its input, right after the password line.
        const CommandResult result = client.Run(kSudo + kSftpServer, Line(kPassword));
        QCOMPARE(result.exitCode, exitCode);
        QCOMPARE(result.out, QByteArray());
        // A successful start needs empty standard error, since -p '' keeps sudo from printing a
        // prompt.
        if (error.isEmpty())
            QCOMPARE(result.err, QByteArray());
        else
            QVERIFY2(QString::fromUtf8(result.err).contains(error), result.err.constData());

        // The same over SFTP: the session opens only where sudo lets mobile in.
        QCOMPARE(bool(client.OpenSftpUnderSudo(kPassword)), mobileMaySudo);
    }

    void writeAsRoot_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("writable");
        QTest::newRow("/Applications") << QStringLiteral("/Applications/probe") << false;
        QTest::newRow("/etc") << QStringLiteral("/etc/probe") << false;
        QTest::newRow("/var/jb") << QStringLiteral("/var/jb/probe") << true;
        QTest::newRow("/var/tmp") << QStringLiteral("/var/tmp/probe") << true;
    }
    void writeAsRoot()
    {
        QFETCH(QString, path);
        QFETCH(bool, writable);
        DeviceClient client(m_device->Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        // touch runs as root through sudo, so only the volume decides whether it works.
        const CommandResult result = client.Run(kSudo + QStringLiteral("touch ") + path, Line(kPassword));
        QCOMPARE(result.exitCode == 0, writable);
        QCOMPARE(QFileInfo::exists(m_device->Path(path)), writable);
        if (writable) {
            QCOMPARE(StateOf(m_device->Path(path)).owner, uid_t(0));
            QVERIFY(QFile::remove(m_device->Path(path)));
        } else {
            // For the read-only rows, touch's own error message has to come back on standard
            // error.
            QVERIFY2(result.err.contains("Read-only file system"), result.err.constData());
        }
    }

    // The jailbreak's dpkg keeps its database under /var/jb and installs every file below /var/jb.
    void dpkgInstallsBelowVarJb()
    {
        QTemporaryDir work;
        const QByteArray binary("jb probe app\n");
        // MakeDeb builds package jb-probe, version 1.2, with one file at
        // /Applications/JbProbe.app/JbProbe and a postinst that writes $DPKG_ROOT into a file
        // under $DPKG_ROOT. The device's dpkg has to place both below /var/jb.
        const QString deb = SimulatedDevice::MakeDeb(
            work.path(), QStringLiteral("jb-probe"), QStringLiteral("1.2"),
            {{QStringLiteral("/Applications/JbProbe.app/JbProbe"), binary}},
            QStringLiteral("echo \"$DPKG_ROOT\" > \"$DPKG_ROOT/postinst-ran\""));
        QVERIFY(!deb.isEmpty());
        // The package is copied on the host straight into the device's /var/tmp, without SSH.
        QVERIFY(QFile::copy(deb, m_device->Path(QStringLiteral("/var/tmp/jb-probe.deb"))));

        DeviceClient client(m_device->Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        const QString install = QStringLiteral("/var/jb/usr/bin/dpkg -i /var/tmp/jb-probe.deb");
        // Without sudo, dpkg must refuse and leave the package uninstalled.
        const CommandResult unprivileged = client.Run(install);
        QVERIFY(unprivileged.exitCode != 0);
        QVERIFY2(unprivileged.err.contains("requires superuser privilege"), unprivileged.err.constData());
        QVERIFY(!m_device->IsPackageInstalled(QStringLiteral("jb-probe")));

        const CommandResult installed = client.Run(kSudo + install, Line(kPassword));
        QVERIFY2(installed.exitCode == 0, installed.err.constData());
        QCOMPARE(m_device->PackageStatus(QStringLiteral("jb-probe")), QStringLiteral("install ok installed 1.2"));
        const QString landed = m_device->Path(QStringLiteral("/var/jb/Applications/JbProbe.app/JbProbe"));
        QCOMPARE(ReadAll(landed), binary);
        QCOMPARE(StateOf(landed).owner, uid_t(0));
        QVERIFY(!QFileInfo::exists(m_device->Path(QStringLiteral("/Applications/JbProbe.app"))));
        // Neither the file nor a status database may show up at the paths without the /var/jb
        // prefix.
        QVERIFY(!QFileInfo::exists(m_device->Path(QStringLiteral("/var/lib/dpkg/status"))));
        // The postinst ran with DPKG_ROOT set to /var/jb, as the line it wrote shows.
        QCOMPARE(ReadAll(m_device->Path(QStringLiteral("/var/jb/postinst-ran"))), QByteArray("/var/jb\n"));
        // The device's own query, without sudo, reads the same database.
        const CommandResult status = client.Run(QStringLiteral("dpkg -s jb-probe"));
        QVERIFY(status.out.contains("Status: install ok installed\n"));

        const CommandResult removed = client.Run(kSudo + QStringLiteral("/var/jb/usr/bin/dpkg -r jb-probe"),
                                                 Line(kPassword));
        QVERIFY2(removed.exitCode == 0, removed.err.constData());
        QVERIFY(!QFileInfo::exists(landed));
        // Removes the test files on the host regardless of result, so a later run starts clean.
        QFile::remove(m_device->Path(QStringLiteral("/var/tmp/jb-probe.deb")));
        QFile::remove(m_device->Path(QStringLiteral("/var/jb/postinst-ran")));
    }

    // uicache records each call run as root; mobile alone cannot run it.
    void uicache_data()
    {
        QTest::addColumn<bool>("failing");
        QTest::addColumn<bool>("throughSudo");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<QString>("error");
        QTest::newRow("through sudo") << false << true << 0 << true << QString();
        QTest::newRow("as mobile") << false << false << 1 << false << QStringLiteral("Permission denied");
        // The failing uicache still runs as root, so its call is recorded even though it exits
        // with 1.
        QTest::newRow("failing uicache") << true << true << 1 << true << QStringLiteral("uicache: could not register");
    }
    void uicache()
    {
        QFETCH(bool, failing);
        QFETCH(bool, throughSudo);
        QFETCH(int, exitCode);
        QFETCH(bool, recorded);
        QFETCH(QString, error);
        SimulatedDevice &device = failing ? *m_failingUicache : *m_device;
        DeviceClient client(device.Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        // The shared devices keep their uicache records across rows, so each row compares against
        // the list it found at its start.
        const QStringList before = device.UicacheCalls();
        // The argument names a different app per row, using the number of calls so far, e.g. after
        // two recorded calls it is "-p /var/jb/Applications/Call2.app", so a new entry can be told
        // apart from earlier ones.
        const QString arguments = QStringLiteral("-p /var/jb/Applications/Call%1.app").arg(before.size());
        const QString command = QStringLiteral("/var/jb/usr/bin/uicache ") + arguments;
        const CommandResult result = throughSudo ? client.Run(kSudo + command, Line(kPassword)) : client.Run(command);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(QString::fromUtf8(result.err).contains(error), result.err.constData());
        // A recorded call appends exactly the argument string; an unrecorded one leaves the list
        // as it was.
        QCOMPARE(device.UicacheCalls(), recorded ? before + QStringList{arguments} : before);
    }

    void companionUnderVarJb()
    {
        DeviceClient client(m_device->Port());
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
        // The companion app lives at its rootless path; both its outputs are compared byte for
        // byte.
        const CommandResult result = client.Run(QStringLiteral("/var/jb/Applications/Brelo.app/Brelo justinit"));
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QByteArray("Brelo App: justinit\nBrelo.app\n"));
        QCOMPARE(result.err, QByteArray("companion: done\n"));
    }

    // Stop() leaves no process of the device behind; a restart keeps its folder and host key.
    void restartKeepsTheHostKey()
    {
        // A device of its own, so stopping it leaves the shared devices running.
        std::unique_ptr<SimulatedDevice> device = StartRootless(true, false);
        QVERIFY2(device->Start(), qPrintable(device->ErrorText()));
        QByteArray firstKey;
        {
            DeviceClient client(device->Port());
            QVERIFY2(client.IsConnected(), qPrintable(client.ErrorText()));
            // The client's scope closes the connection before Stop.
            firstKey = client.HostKeyHash();
        }
        QVERIFY(!firstKey.isEmpty());
        // Before the stop, at least one process runs with its root inside the device folder.
        QVERIFY(!ProcessesInside(device->Root()).isEmpty());
        // Its mounts live in its own namespace only.
        QVERIFY(!ReadAll(QStringLiteral("/proc/self/mountinfo")).contains(QFile::encodeName(device->Root())));

        device->Stop();
        // Stopping may take a moment, so the check is retried for up to 10 s.
        QTRY_VERIFY_WITH_TIMEOUT(ProcessesInside(device->Root()).isEmpty(), 10000);
        QVERIFY(!PortAnswers(device->Port()));

        QVERIFY2(device->Start(), qPrintable(device->ErrorText()));
        DeviceClient client(device->Port());
        QVERIFY2(client.IsConnected(), qPrintable(client.ErrorText()));
        // Same digest after the restart: the host key files in the device folder were reused.
        QCOMPARE(client.HostKeyHash(), firstKey);
        QCOMPARE(client.Login(QStringLiteral("mobile"), kPassword), int(SSH_AUTH_SUCCESS));
    }

    // The device ends with the process that started it, however that process ends, and with its
    // supervisor, however that is killed.
    void endsWithItsStarter_data()
    {
        QTest::addColumn<bool>("killSupervisor");
        QTest::newRow("starter killed") << false;
        QTest::newRow("supervisor killed") << true;
    }
    void endsWithItsStarter()
    {
        QFETCH(bool, killSupervisor);
        // Its pid is passed as --owner-pid, so its death must take the device down.
        QProcess starter; // stands in for a test process that crashes
        starter.start(QStringLiteral("sleep"), {QStringLiteral("infinity")});
        QVERIFY(starter.waitForStarted());
        QTemporaryDir dir;
        const int port = SimulatedDevice::FreePort();
        QProcess script;
        // The starting script lies next to the one named by BRELO_DEVICE_SCRIPT; "--password-file
        // -" makes it read the password from standard input.
        script.start(
            QFileInfo(QStringLiteral(BRELO_DEVICE_SCRIPT)).dir().filePath(QStringLiteral("start-rootless-device")),
            {QStringLiteral("--dir"), dir.path(), QStringLiteral("--port"), QString::number(port),
             QStringLiteral("--password-file"), QStringLiteral("-"), QStringLiteral("--owner-pid"),
             QString::number(starter.processId())});
        script.write(Line(kPassword));
        // Closing the write channel gives the script end of input right after the password line.
        script.closeWriteChannel();
        QVERIFY(script.waitForFinished(60000));
        QVERIFY2(script.exitCode() == 0, script.readAllStandardError().constData());
        // The script prints the supervisor's pid on standard output.
        const pid_t supervisor = static_cast<pid_t>(script.readAllStandardOutput().trimmed().toInt());
        QVERIFY(ProcessAlive(supervisor));
        const StopOnExit stop{supervisor}; // whatever happens below
        // The children are recorded now, because after the supervisor dies they can no longer be
        // found through it.
        const QList<pid_t> children = ChildrenOf(supervisor);
        QVERIFY(!children.isEmpty());
        const QString root = dir.path() + QStringLiteral("/root");
        QVERIFY(!ProcessesInside(root).isEmpty());
        QVERIFY(PortAnswers(port));

        // One row kills the supervisor outright with SIGKILL; the other kills only the starter and
        // leaves ending the device to the script's setup.
        if (killSupervisor) {
            ::kill(supervisor, SIGKILL);
        } else {
            starter.kill();
            QVERIFY(starter.waitForFinished());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(supervisor), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(ProcessesInside(root).isEmpty(), 10000);
        for (pid_t child : children)
            QTRY_VERIFY_WITH_TIMEOUT(!ProcessAlive(child), 10000);
        // With the device gone, nothing may answer on its port.
        QVERIFY(!PortAnswers(port));
        // In the supervisor row the starter is still sleeping and is ended here; in the other row
        // it has already ended.
        starter.kill();
        starter.waitForFinished();
    }

private:
    // Rootless device where mobile may use sudo; m_noSudo refuses mobile, m_failingUicache has a
    // uicache that fails.
    std::unique_ptr<SimulatedDevice> m_device;
    std::unique_ptr<SimulatedDevice> m_noSudo;
    std::unique_ptr<SimulatedDevice> m_failingUicache;
};

QTEST_GUILESS_MAIN(RootlessDeviceTest)
#include "tst_it_rootlessdevice.moc"
