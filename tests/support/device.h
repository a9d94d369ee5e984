#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

#include <sys/types.h>

// The simulated device of the integration tests: OpenSSH sshd with real dpkg inside a bubblewrap root
// (tests/device/start-device), listening on a loopback port. Start() returns once sshd answers; the
// destructor stops it by its pid. The device's file system lies under Root(), so a test can look at
// what landed there (Path("/Applications/X.app/X")) and ask dpkg about its database.
//
//     SimulatedDevice device;
//     QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
//     ... connect to 127.0.0.1:device.Port() as root with device.Password() ...
//
// With Options::rootless it is a device of a current "rootless" jailbreak instead
// (tests/device/start-rootless-device, a chroot in its own namespaces; needs root): sshd refuses root
// logins, LoginUser() "mobile" (uid 501) logs in with Password() and gets root through real sudo
// ("sudo -k -S -p ''", the password as the first input line); /Applications and /etc are read-only;
// apps go to /var/jb/Applications (ApplicationsPath()); /var/jb/usr/bin/dpkg is real dpkg with its
// database in /var/jb/var/lib/dpkg (DpkgAdminDir()) installing below /var/jb; /var/jb/usr/bin/uicache
// records its calls (UicacheCalls()); /var/jb/usr/libexec/sftp-server is OpenSSH's SFTP server (also
// sshd's "Subsystem sftp"); /var/jb/usr/bin/sudo is sudo. Files keep their real owners and modes, so
// QFileInfo(device.Path("/var/jb/Applications/X.app/X")).ownerId() is 0 for a file written as root.
class SimulatedDevice {
public:
    struct Options {
        QString password = QStringLiteral("alpine");
        int port = 0;                // 0: a free loopback port
        QString dir;                 // the device's folder; empty: a temporary one removed with the object
        bool legacy = false;         // only ssh-rsa, diffie-hellman-group14-sha1, aes128-ctr/-cbc, hmac-sha1
        bool withCompanion = false;  // /Applications/Brelo.app/Brelo, a script that prints lines
        QByteArray companionScript;  // not empty: this script is the companion instead (not rootless)
        QByteArray dpkgScript;       // not empty: this script stands in for dpkg (not rootless)
        QStringList sshdOptions;     // extra sshd_config lines, e.g. "MaxSessions 0"
        bool rootless = false;       // a current rootless jailbreak, see above (legacy does not apply)
        bool mobileMaySudo = true;   // rootless: false leaves mobile out of the sudoers file
        bool failingUicache = false; // rootless: uicache records the call, prints an error and exits 1
        bool withUicache = false;    // rootful: a uicache in PATH that records its calls (rootless has one always)
    };

    SimulatedDevice();
    explicit SimulatedDevice(Options options);
    ~SimulatedDevice();
    SimulatedDevice(const SimulatedDevice &) = delete;
    SimulatedDevice &operator=(const SimulatedDevice &) = delete;

    // Starts the device (again, after Stop(), with the same folder, port and host key).
    // false: ErrorText() says why.
    bool Start();
    // Stops it and waits until its port no longer answers.
    void Stop();
    bool IsRunning() const;
    QString ErrorText() const { return m_error; }

    Options &options() { return m_options; } // change before Start()
    int Port() const { return m_options.port; }
    QString Password() const { return m_options.password; }
    QString Dir() const { return m_dir; }
    QString Root() const { return m_dir + QStringLiteral("/root"); }
    // The host path of a path on the device.
    QString Path(const QString &devicePath) const { return Root() + devicePath; }
    pid_t Pid() const { return m_pid; }
    QString SshdLog() const;

    bool IsRootless() const { return m_options.rootless; }
    // The account a client logs in with: "root", or "mobile" on the rootless device.
    QString LoginUser() const;
    // The device path apps are installed to: "/Applications", or "/var/jb/Applications".
    QString ApplicationsPath() const;
    // The host path of dpkg's database on the device.
    QString DpkgAdminDir() const;
    // The arguments of each uicache call so far, one text per call ("-p /var/jb/Applications/X.app");
    // rootful only with Options::withUicache.
    QStringList UicacheCalls() const;
    // Rootless: sudo's log (/var/log/sudo.log on the device): user, command line, refusals; never a password.
    QString SudoLog() const;

    // "install ok installed 1.0" style text ("${Status} ${Version}") from the device's dpkg
    // database (DpkgAdminDir()), or an empty text when dpkg does not know the package.
    QString PackageStatus(const QString &package) const;
    bool IsPackageInstalled(const QString &package) const;

    // Builds a small Architecture: all package in outDir and returns its path (empty on failure).
    // files: device path -> content; postinst: shell script body run by dpkg after unpacking.
    static QString MakeDeb(const QString &outDir, const QString &package, const QString &version,
                           const QMap<QString, QByteArray> &files = {}, const QString &postinst = {});
    // A loopback TCP port that was free a moment ago.
    static int FreePort();

private:
    bool StartOnce();

    Options m_options;
    std::unique_ptr<QTemporaryDir> m_ownDir;
    QString m_dir;
    pid_t m_pid = 0;
    QString m_error;
};

// Moves the calling thread into a fresh network namespace whose loopback is up, for tests of the
// direct route (fixed port 22) on loopback; the destructor moves it back. Processes and threads
// started from this thread meanwhile share the namespace (the device, a probe, the client).
class ScopedPrivateNetwork {
public:
    ScopedPrivateNetwork();
    ~ScopedPrivateNetwork();
    ScopedPrivateNetwork(const ScopedPrivateNetwork &) = delete;
    ScopedPrivateNetwork &operator=(const ScopedPrivateNetwork &) = delete;

    bool IsActive() const { return m_active && m_error.isEmpty(); }
    QString ErrorText() const { return m_error; }

private:
    int m_previous = -1;
    bool m_active = false;
    QString m_error;
};

// true while a process with this pid exists and is not a zombie.
bool ProcessAlive(pid_t pid);
