#include "base/paths.h"
#include "support/device.h"
#include "support/testsupport.h"
#include "transfer/tunnel.h"

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include <signal.h>
#include <unistd.h>

namespace {

// A forwarder to a port nobody listens on: enough to be a running tunnel.
const QString kForwarder = QStringLiteral("socat TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:9");

bool Accepts(int port)
{
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    return socket.waitForConnected(1000);
}

QString PidFile()
{
    return AppPaths::RuntimeDir() + QStringLiteral("/tunnel.pid");
}

} // namespace

class TunnelTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { m_xdg = std::make_unique<ScopedXdgDirs>(); }

    void cleanup()
    {
        CloseTunnel(FindTunnelWindow());
        m_xdg.reset();
    }

    void startFindClose()
    {
        QVERIFY(!FindTunnelWindow());
        const int port = SimulatedDevice::FreePort();
        StartTunnel(kForwarder, QString::number(port));
        const TunnelHandle tunnel = FindTunnelWindow();
        QVERIFY(tunnel);
        QVERIFY(ProcessAlive(tunnel.pid));
        QTRY_VERIFY(Accepts(port));
        // A second look-up finds the same process.
        QCOMPARE(FindTunnelWindow().pid, tunnel.pid);

        CloseTunnel(tunnel);
        QVERIFY(!ProcessAlive(tunnel.pid));
        QVERIFY(!QFile::exists(PidFile()));
        QVERIFY(!FindTunnelWindow());
        QVERIFY(!Accepts(port));
    }

    // A tunnel that ignores TERM is killed after the grace period.
    void closeKillsStubbornTunnel()
    {
        StartTunnel(QStringLiteral("sh -c \"trap '' TERM; while :; do sleep 1; done\" tunnel-{port}"), QStringLiteral("1022"));
        const TunnelHandle tunnel = FindTunnelWindow();
        QVERIFY(tunnel);
        CloseTunnel(tunnel);
        QVERIFY(!ProcessAlive(tunnel.pid));
    }

    // A pid file whose process has ended, or whose pid now runs another program, names no tunnel,
    // and closing such a handle kills nothing.
    void stalePidFile()
    {
        QDir().mkpath(AppPaths::RuntimeDir());
        QFile file(PidFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(getpid()) + QByteArray("\nsocat\0TCP-LISTEN:1022", 23));
        file.close();
        QVERIFY(!FindTunnelWindow());
        QVERIFY(!QFile::exists(PidFile()));

        // An old handle after the tunnel was replaced leaves the new tunnel alone.
        StartTunnel(kForwarder, QString::number(SimulatedDevice::FreePort()));
        const TunnelHandle first = FindTunnelWindow();
        QVERIFY(first);
        CloseTunnel(first);
        StartTunnel(kForwarder, QString::number(SimulatedDevice::FreePort()));
        const TunnelHandle second = FindTunnelWindow();
        QVERIFY(second);
        CloseTunnel(first);
        CloseTunnel(TunnelHandle{getpid()});
        QVERIFY(ProcessAlive(second.pid));
        QCOMPARE(FindTunnelWindow().pid, second.pid);
    }

    // A tunnel left by an earlier run of the program (same runtime folder) is found.
    void foundAcrossRuns()
    {
        const int port = SimulatedDevice::FreePort();
        StartTunnel(kForwarder, QString::number(port));
        const pid_t pid = FindTunnelWindow().pid;
        QVERIFY(pid > 0);
        // Nothing is kept in memory: a fresh look-up reads the pid file and /proc only.
        QVERIFY(QFile::exists(PidFile()));
        ::kill(pid, SIGKILL);
        QTRY_VERIFY(!ProcessAlive(pid));
        QVERIFY(!FindTunnelWindow());
    }

    // The port reaches the command only as a number: anything else starts nothing.
    void portTextIsChecked_data()
    {
        QTest::addColumn<QString>("portText");
        QTest::newRow("empty") << QString();
        QTest::newRow("letters") << QStringLiteral("abc");
        QTest::newRow("zero") << QStringLiteral("0");
        QTest::newRow("above 65535") << QStringLiteral("65536");
        QTest::newRow("shell text") << QStringLiteral("1;touch");
        QTest::newRow("space") << QStringLiteral("1 2");
    }
    void portTextIsChecked()
    {
        QFETCH(QString, portText);
        const QString marker = m_xdg->root() + QStringLiteral("/started");
        StartTunnel(QStringLiteral("touch ") + marker + QStringLiteral(" {port}"), portText);
        QVERIFY(!FindTunnelWindow());
        QVERIFY(!QFile::exists(PidFile()));
        QVERIFY(!QFile::exists(marker));
    }

    // A command that cannot be started leaves no pid file.
    void missingProgram()
    {
        StartTunnel(QStringLiteral("/nonexistent/iproxy {port}:22"), QStringLiteral("1022"));
        QVERIFY(!QFile::exists(PidFile()));
        QVERIFY(!FindTunnelWindow());
    }

private:
    std::unique_ptr<ScopedXdgDirs> m_xdg;
};

QTEST_GUILESS_MAIN(TunnelTest)
#include "tst_tunnel.moc"
