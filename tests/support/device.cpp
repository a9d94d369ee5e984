/*
 * Runs the simulated SSH device for integration tests. Start builds arguments for the start-device
 * script or its rootless sibling, sends the password on stdin, and reads back the supervisor's
 * pid. It then polls the loopback port until an SSH banner appears. Stop signals that pid and
 * waits for the process to end and for the port to refuse connections, so a restart on the same
 * port does not meet the old listener. The query methods read logs and the dpkg database under the
 * device root, MakeDeb builds packages with dpkg-deb, and ScopedPrivateNetwork moves the calling
 * thread into a new network namespace and back.
 */
#include "support/device.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Closes a file descriptor on every path.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is deleted so that two objects never close the same descriptor.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Port 0 leaves the choice to bind, which is how FreePort gets a free port; port and address are
// put in network byte order.
sockaddr_in Loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Refused means connect got ECONNREFUSED. Banner means the first 8 bytes were "SSH-2.0-". Other
// covers timeouts, socket errors and any other reply.
enum class PortState { Refused, Banner, Other };

// Connects to 127.0.0.1:port and reads the first bytes the server sends.
PortState ProbePort(int port, int timeoutMs)
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        return PortState::Other;
    // Splits milliseconds into seconds and microseconds: 2000 ms gives {2, 0} and 200 ms gives {0,
    // 200000}.
    timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const sockaddr_in address = Loopback(port);
    if (::connect(s.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return errno == ECONNREFUSED ? PortState::Refused : PortState::Other;
    // An SSH server speaks first, so the probe waits for readable data; nothing within timeoutMs
    // counts as Other.
    pollfd p{s.fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return PortState::Other;
    char buffer[8];
    // MSG_WAITALL asks for all 8 bytes even if the banner arrives in pieces; a short read after a
    // close or receive timeout yields Other.
    const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, MSG_WAITALL);
    return n == 8 && std::memcmp(buffer, "SSH-2.0-", 8) == 0 ? PortState::Banner : PortState::Other;
}

} // namespace

bool ProcessAlive(pid_t pid)
{
    if (pid <= 0)
        return false;
    // The state letter follows ") " after the command name, which may itself hold ')', hence
    // lastIndexOf. In "123 (sshd) S 1", ')' is at 9 and index 11 holds 'S', so the process counts
    // as alive. Z or X means it has exited, even if it is not yet reaped.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z' && text.at(close + 2) != 'X';
}

SimulatedDevice::SimulatedDevice() : SimulatedDevice(Options{})
{}

SimulatedDevice::SimulatedDevice(Options options) : m_options(std::move(options))
{
    // Without a folder, an owned temporary folder holds the device in its "device" subfolder. A
    // given folder is made absolute and left in place.
    if (m_options.dir.isEmpty()) {
        m_ownDir = std::make_unique<QTemporaryDir>();
        m_dir = m_ownDir->path() + QStringLiteral("/device");
    } else {
        m_dir = QDir(m_options.dir).absolutePath();
    }
}

SimulatedDevice::~SimulatedDevice()
{
    // Stop runs in the body, before m_ownDir's destructor deletes the folder the device lives in.
    Stop();
}

// The kernel picks the port for port 0. The socket closes on return, so the port is free again but
// not reserved. Any failure gives 0.
int SimulatedDevice::FreePort()
{
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.fd < 0)
        return 0;
    sockaddr_in address = Loopback(0);
    if (::bind(s.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 0;
    socklen_t length = sizeof address;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool SimulatedDevice::Start()
{
    if (IsRunning())
        return true;
    // The picked port is written back to m_options.port, so a restart after Stop reuses it and
    // does no retries. Only a picked port is retried, and only when sshd logged "Address already
    // in use".
    const bool choosePort = m_options.port == 0;
    // A chosen free port may be taken by someone else before sshd binds it: try another one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (choosePort)
            m_options.port = FreePort();
        if (StartOnce())
            return true;
        if (!choosePort || !SshdLog().contains(QLatin1String("Address already in use")))
            break;
    }
    return false;
}

bool SimulatedDevice::StartOnce()
{
    // Each attempt starts with no pid and no error, so a failure leaves m_pid 0.
    m_error.clear();
    m_pid = 0;
    // "-" goes with the password written to stdin below; --owner-pid passes this test process's
    // pid.
    QStringList args{QStringLiteral("--dir"),           m_dir,
                     QStringLiteral("--port"),          QString::number(m_options.port),
                     QStringLiteral("--password-file"), QStringLiteral("-"),
                     QStringLiteral("--owner-pid"),     QString::number(QCoreApplication::applicationPid())};
    // The sudo and failing-uicache flags are sent only for rootless, and --with-uicache only for
    // rootful, as Options describes.
    if (m_options.rootless) {
        if (!m_options.mobileMaySudo)
            args << QStringLiteral("--no-sudo");
        if (m_options.failingUicache)
            args << QStringLiteral("--failing-uicache");
    }
    if (m_options.legacy)
        args << QStringLiteral("--legacy");
    if (m_options.withUicache && !m_options.rootless)
        args << QStringLiteral("--with-uicache");
    if (m_options.withCompanion)
        args << QStringLiteral("--with-companion");
    // A script of the test's own goes to the device's folder, and start-device installs it there.
    const auto addScript = [&](const QByteArray &content, const QString &option, const QString &name) {
        if (content.isEmpty())
            return true;
        if (m_options.rootless) {
            m_error = option + QStringLiteral(" is not offered by the rootless device");
            return false;
        }
        QDir().mkpath(m_dir);
        QFile file(m_dir + QLatin1Char('/') + name);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
            m_error = QStringLiteral("cannot write ") + file.fileName();
            return false;
        }
        args << option << file.fileName();
        return true;
    };
    // || stops at the first failure, so a failing companion script leaves the dpkg script
    // unwritten.
    if (!addScript(m_options.companionScript, QStringLiteral("--companion-script"), QStringLiteral("companion.in"))
        || !addScript(m_options.dpkgScript, QStringLiteral("--dpkg-script"), QStringLiteral("dpkg.in")))
        return false;
    for (const QString &option : std::as_const(m_options.sshdOptions))
        args << QStringLiteral("--sshd-option") << option;

    // The rootless device's script lies beside the other one.
    const QString program =
        m_options.rootless
            ? QFileInfo(QStringLiteral(BRELO_DEVICE_SCRIPT)).dir().filePath(QStringLiteral("start-rootless-device"))
            : QStringLiteral(BRELO_DEVICE_SCRIPT);
    QProcess script;
    script.start(program, args);
    // 10 s to start and 60 s to finish. On timeout the script is killed and given 5 s to be reaped
    // before the QProcess is destroyed.
    if (!script.waitForStarted(10000)) {
        m_error = QStringLiteral("start-device did not start: ") + script.errorString();
        return false;
    }
    // The password goes through a pipe, never on a command line.
    script.write(m_options.password.toUtf8() + '\n');
    // Closing the write channel ends the script's stdin after the single password line.
    script.closeWriteChannel();
    if (!script.waitForFinished(60000)) {
        script.kill();
        script.waitForFinished(5000);
        m_error = QStringLiteral("start-device did not finish within 60 s");
        return false;
    }
    // Stdout must be only the pid: "4711\n" trims to "4711". Text that does not parse, or a value
    // of 0 or less, fails with both outputs in the error.
    const QString out = QString::fromUtf8(script.readAllStandardOutput()).trimmed();
    const QString err = QString::fromUtf8(script.readAllStandardError());
    if (script.exitStatus() != QProcess::NormalExit || script.exitCode() != 0) {
        m_error = QStringLiteral("start-device failed (%1): %2").arg(script.exitCode()).arg(err);
        return false;
    }
    bool ok = false;
    m_pid = static_cast<pid_t>(out.toLongLong(&ok));
    if (!ok || m_pid <= 0) {
        m_error = QStringLiteral("start-device printed no pid: ") + out + err;
        m_pid = 0;
        return false;
    }
    // The script waits for the banner already; check it once more here against a deadline.
    QDeadlineTimer deadline(10000);
    while (ProbePort(m_options.port, 2000) != PortState::Banner) {
        if (deadline.hasExpired() || !ProcessAlive(m_pid)) {
            m_error = QStringLiteral("the device does not answer on port %1; sshd log:\n%2")
                          .arg(m_options.port)
                          .arg(SshdLog());
            Stop();
            return false;
        }
        QThread::msleep(20);
    }
    return true;
}

void SimulatedDevice::Stop()
{
    // With no pid this does nothing, so a second Stop or the destructor after a Stop is a no-op.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    // SIGTERM gets 5 s, polled every 10 ms, before SIGKILL.
    QDeadlineTimer deadline(5000);
    while (ProcessAlive(m_pid) && !deadline.hasExpired())
        QThread::msleep(10);
    if (ProcessAlive(m_pid))
        ::kill(m_pid, SIGKILL);
    // The sandbox dies with the supervisor; wait until its listening socket is gone too.
    QDeadlineTimer portDeadline(5000);
    // Only Refused ends the wait early; a banner, timeout or error keeps polling until 5 s pass.
    while (ProbePort(m_options.port, 200) != PortState::Refused && !portDeadline.hasExpired())
        QThread::msleep(10);
    // The pid is cleared even if the port never went quiet.
    m_pid = 0;
}

bool SimulatedDevice::IsRunning() const
{
    // m_pid 0 yields false through ProcessAlive's pid check.
    return ProcessAlive(m_pid);
}

QString SimulatedDevice::SshdLog() const
{
    QFile log(m_dir + QStringLiteral("/sshd.log"));
    // A missing log gives empty text, which also ends Start's retries.
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QString SimulatedDevice::LoginUser() const
{
    return m_options.rootless ? QStringLiteral("mobile") : QStringLiteral("root");
}

QString SimulatedDevice::ApplicationsPath() const
{
    return m_options.rootless ? QStringLiteral("/var/jb/Applications") : QStringLiteral("/Applications");
}

QString SimulatedDevice::DpkgAdminDir() const
{
    // Unlike ApplicationsPath, this is a host path, built by Path from the device path.
    return Path(m_options.rootless ? QStringLiteral("/var/jb/var/lib/dpkg") : QStringLiteral("/var/lib/dpkg"));
}

QStringList SimulatedDevice::UicacheCalls() const
{
    QFile log(
        Path(m_options.rootless ? QStringLiteral("/var/jb/uicache.log") : QStringLiteral("/var/log/uicache.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // One entry per non-empty line; no log yet gives an empty list.
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QString SimulatedDevice::SudoLog() const
{
    QFile log(Path(QStringLiteral("/var/log/sudo.log")));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

QString SimulatedDevice::PackageStatus(const QString &package) const
{
    QProcess query;
    // dpkg-query runs on the host against the device database and prints e.g. "install ok
    // installed 1.0". A non-zero exit, as for an unknown package, or a 30 s timeout gives empty
    // text.
    query.start(QStringLiteral("dpkg-query"), {QStringLiteral("--admindir=") + DpkgAdminDir(), QStringLiteral("-W"),
                                               QStringLiteral("-f=${Status} ${Version}"), package});
    if (!query.waitForFinished(30000) || query.exitCode() != 0)
        return {};
    return QString::fromUtf8(query.readAllStandardOutput()).trimmed();
}

bool SimulatedDevice::IsPackageInstalled(const QString &package) const
{
    // Prefix match, so any version passes, while "deinstall ok config-files" does not.
    return PackageStatus(package).startsWith(QLatin1String("install ok installed"));
}

QString SimulatedDevice::MakeDeb(const QString &outDir, const QString &package, const QString &version,
                                 const QMap<QString, QByteArray> &files, const QString &postinst)
{
    // The package tree lives in a temporary folder removed on return, after dpkg-deb has finished.
    QTemporaryDir tree;
    if (!tree.isValid())
        return {};
    const QString debian = tree.path() + QStringLiteral("/DEBIAN");
    QDir().mkpath(debian);
    QFile control(debian + QStringLiteral("/control"));
    if (!control.open(QIODevice::WriteOnly))
        return {};
    control.write(QStringLiteral("Package: %1\nVersion: %2\nArchitecture: all\nMaintainer: Tests <tests@localhost>\n"
                                 "Description: package made by a test\n")
                      .arg(package, version)
                      .toUtf8());
    control.close();
    if (!postinst.isEmpty()) {
        QFile script(debian + QStringLiteral("/postinst"));
        if (!script.open(QIODevice::WriteOnly))
            return {};
        // The body gets a /bin/sh line and mode 0755.
        script.write("#!/bin/sh\n" + postinst.toUtf8() + '\n');
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                              | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                              | QFileDevice::ExeOther);
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // Keys are device paths with a leading "/": "/Applications/X.app/X" becomes
        // <tree>/Applications/X.app/X, with parent folders created first.
        const QString path = tree.path() + it.key();
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write(it.value());
    }
    QDir().mkpath(outDir);
    // "foo" and "1.0" give foo_1.0_all.deb in outDir.
    const QString debPath = QDir(outDir).absoluteFilePath(package + QLatin1Char('_') + version
                                                          + QStringLiteral("_all.deb"));
    QProcess build;
    // --root-owner-group makes every entry root-owned; -Zgzip selects gzip compression.
    build.start(QStringLiteral("dpkg-deb"), {QStringLiteral("--root-owner-group"), QStringLiteral("-Zgzip"),
                                             QStringLiteral("--build"), tree.path(), debPath});
    if (!build.waitForFinished(60000) || build.exitStatus() != QProcess::NormalExit || build.exitCode() != 0)
        return {};
    return debPath;
}

ScopedPrivateNetwork::ScopedPrivateNetwork()
{
    // The saved descriptor of this thread's namespace lets the destructor return to it with setns.
    m_previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_previous < 0) {
        m_error = QStringLiteral("cannot open the current network namespace: ")
                  + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    // On failure the saved descriptor is closed and reset, so the destructor does nothing.
    if (::unshare(CLONE_NEWNET) != 0) {
        m_error = QStringLiteral("unshare(CLONE_NEWNET): ") + QString::fromLocal8Bit(std::strerror(errno));
        ::close(m_previous);
        m_previous = -1;
        return;
    }
    // Set once the namespace is entered, even if the loopback fails below; IsActive also needs an
    // empty error, and the destructor still moves back.
    m_active = true;
    // A new namespace has its loopback down; bring it up.
    Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq request{};
    // The zeroed request plus IFNAMSIZ - 1 keeps the name terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (s.fd < 0 || ::ioctl(s.fd, SIOCGIFFLAGS, &request) != 0) {
        m_error = QStringLiteral("cannot read the loopback flags: ") + QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    // Read-modify-write keeps the interface's other flags.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(s.fd, SIOCSIFFLAGS, &request) != 0)
        m_error = QStringLiteral("cannot bring the loopback up: ") + QString::fromLocal8Bit(std::strerror(errno));
}

ScopedPrivateNetwork::~ScopedPrivateNetwork()
{
    // A valid saved descriptor means the thread left its namespace, so it is moved back and the
    // descriptor closed.
    if (m_previous >= 0) {
        ::setns(m_previous, CLONE_NEWNET);
        ::close(m_previous);
    }
}
