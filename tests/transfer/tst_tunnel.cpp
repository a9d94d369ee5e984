#include "base/paths.h"
#include "transfer/actionstaging.h"
#include "support/device.h"
#include "support/testsupport.h"
#include "transfer/tunnel.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// This copy's pid file.
QString PidFile()
{
    return TunnelPidFileOf(::getpid());
}

// What the output file of this copy's tunnel is called.
QString OutputFileName()
{
    return QStringLiteral("tunnel-") + ActionStaging::OwnerTag(::getpid()) + QStringLiteral(".log");
}

// A process that stands for another copy of the program; it runs until stopped.
class OtherCopy {
public:
    OtherCopy()
    {
        m_process.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
        m_process.waitForStarted();
    }
    ~OtherCopy() { End(); }
    qint64 Pid() const { return m_process.processId(); }
    void End()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

// The "SigBlk" line of a process's status: its blocked signals as a hexadecimal mask.
QByteArray BlockedSignalsOf(pid_t pid)
{
    const QList<QByteArray> lines = ReadAll(QStringLiteral("/proc/%1/status").arg(pid)).split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("SigBlk:"))
            return line.mid(7).trimmed();
    }
    return {};
}

// While it lives, orphaned descendants (such as a detached tunnel) become this process's children,
// so that their end and its cause can be read with waitpid.
class ScopedSubreaper {
public:
    ScopedSubreaper() { m_set = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0; }
    ~ScopedSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    bool IsSet() const { return m_set; }

private:
    bool m_set = false;
};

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
        StartTunnel(QStringLiteral("sh -c \"trap '' TERM; while :; do sleep 1; done\" tunnel-{port}"),
                    QStringLiteral("1022"));
        const TunnelHandle tunnel = FindTunnelWindow();
        QVERIFY(tunnel);
        CloseTunnel(tunnel);
        QVERIFY(!ProcessAlive(tunnel.pid));
    }

    // The command line starts the tunnel from a thread that blocks INT, TERM and HUP (they are read
    // from a signal descriptor there). The tunnel must not inherit that: it starts with no signal
    // blocked, and TERM, not the KILL after the grace period, is what ends it.
    void startsWithNoSignalBlocked()
    {
        ScopedSubreaper subreaper;
        QVERIFY(subreaper.IsSet());
        sigset_t stop;
        sigset_t saved;
        sigemptyset(&stop);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&stop, s);
        QCOMPARE(pthread_sigmask(SIG_BLOCK, &stop, &saved), 0);
        StartTunnel(QStringLiteral("sleep 3600 {port}"), QStringLiteral("1022"));
        QCOMPARE(pthread_sigmask(SIG_SETMASK, &saved, nullptr), 0);

        const TunnelHandle tunnel = FindTunnelWindow();
        QVERIFY(tunnel);
        QCOMPARE(BlockedSignalsOf(tunnel.pid), QByteArray("0000000000000000"));
        CloseTunnel(tunnel);
        int status = 0;
        QCOMPARE(::waitpid(tunnel.pid, &status, 0), tunnel.pid);
        QVERIFY(WIFSIGNALED(status));
        QCOMPARE(WTERMSIG(status), SIGTERM);
    }

    // What the tunnel prints on either output stream is kept; its last few lines (a bounded tail)
    // come back, with control characters blanked.
    void outputTail_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("tail");
        QTest::newRow("nothing printed") << QStringLiteral("true") << QString();
        QTest::newRow("both streams, the last five lines")
            << QStringLiteral("i=0; while [ $i -lt 50 ]; do echo out $i; echo err $i >&2; i=$((i+1)); done")
            << QStringLiteral("err 47\nout 48\nerr 48\nout 49\nerr 49");
        QTest::newRow("a line beyond the size limit is dropped")
            << QStringLiteral("echo first; printf '%020000d\\n' 0 >&2; echo last") << QStringLiteral("last");
        QTest::newRow("blank lines skipped, control characters blanked")
            << QStringLiteral("printf 'one\\n\\n  \\n\\033[31mred\\033[0m\\tend\\r\\n' >&2")
            << QStringLiteral("one\n[31mred [0m end");
    }
    void outputTail()
    {
        QFETCH(QString, script);
        QFETCH(QString, tail);
        // Prints, then says it is done, and keeps running as a tunnel does.
        const QString done = m_xdg->root() + QStringLiteral("/printed");
        StartTunnel(QStringLiteral("sh -c \"") + script + QStringLiteral("; touch ") + done
                        + QStringLiteral("; while :; do sleep 1; done\" tunnel-{port}"),
                    QStringLiteral("1022"));
        QVERIFY(FindTunnelWindow());
        QTRY_VERIFY(QFile::exists(done));
        QCOMPARE(TunnelOutputTail(), tail);
        // A fresh start begins a fresh record.
        CloseTunnel(FindTunnelWindow());
        StartTunnel(kForwarder, QString::number(SimulatedDevice::FreePort()));
        QVERIFY(FindTunnelWindow());
        QCOMPARE(TunnelOutputTail(), QString());
    }

    // The runtime folder is used only when it is this user's own private folder: a folder that is a
    // link, or that belongs to another user, may hold a planted pid file naming some process of this
    // user. It is then neither believed nor signalled, its output file is not read, and no tunnel is
    // started there.
    void foreignRuntimeDirIgnored_data()
    {
        QTest::addColumn<bool>("otherUser");
        QTest::newRow("folder is a link") << false;
        QTest::newRow("folder of another user") << true;
    }
    void foreignRuntimeDirIgnored()
    {
        QFETCH(bool, otherUser);
        if (otherUser && ::getuid() != 0)
            QSKIP("handing a folder to another user needs root");
        QProcess victim;
        victim.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
        QVERIFY(victim.waitForStarted());
        const pid_t pid = pid_t(victim.processId());

        const QString runtime = AppPaths::RuntimeDir();
        const QString planted = otherUser ? runtime : m_xdg->root() + QStringLiteral("/planted");
        QVERIFY(QDir().mkpath(planted));
        const QByteArray record = QByteArray::number(pid) + '\n' + ActionStaging::OwnerTag(::getpid()).toUtf8()
                                  + QByteArray("\n1022\nsleep\0003600", 16);
        const QString pidName = QFileInfo(PidFile()).fileName();
        QFile pidFile(planted + QLatin1Char('/') + pidName);
        QVERIFY(pidFile.open(QIODevice::WriteOnly));
        pidFile.write(record);
        pidFile.close();
        QFile output(planted + QLatin1Char('/') + OutputFileName());
        QVERIFY(output.open(QIODevice::WriteOnly));
        output.write("planted text\n");
        output.close();
        if (otherUser) {
            QCOMPARE(::chmod(QFile::encodeName(planted).constData(), 0755), 0);
            QCOMPARE(::chown(QFile::encodeName(planted).constData(), 65534, 65534), 0);
        } else {
            QVERIFY(QFile::link(planted, runtime));
        }

        QVERIFY(!FindTunnelWindow());
        CloseTunnel(TunnelHandle{pid});
        QCOMPARE(TunnelOutputTail(), QString());
        const int port = SimulatedDevice::FreePort();
        StartTunnel(kForwarder, QString::number(port));
        QCOMPARE(ReadAll(planted + QLatin1Char('/') + pidName), record);
        QVERIFY(!FindTunnelWindow());
        QVERIFY(!Accepts(port));
        QVERIFY(ProcessAlive(pid));
        QCOMPARE(victim.state(), QProcess::Running);
        victim.kill();
        victim.waitForFinished();
    }

    // A pid file whose process has ended, or whose pid now runs another program, names no tunnel,
    // and closing such a handle kills nothing.
    void stalePidFile()
    {
        QDir().mkpath(AppPaths::RuntimeDir());
        QFile file(PidFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::number(getpid()) + '\n' + ActionStaging::OwnerTag(::getpid()).toUtf8()
                   + QByteArray("\n1022\nsocat\0TCP-LISTEN:1022", 27));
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

    // Whose tunnel it is decides what this copy may do with it: its own one it finds and closes; one
    // of another running copy it neither finds, takes over nor closes, but knows it serves that
    // port; one left by a copy that has ended it takes over (it becomes its own) and may close.
    void ownership_data()
    {
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("foundAsOwn");
        QTest::addColumn<bool>("foundAsLeftOver");
        QTest::addColumn<bool>("servesAnotherCopy");
        QTest::addColumn<bool>("closed");
        QTest::newRow("this copy") << QStringLiteral("this") << true << true << false << true;
        QTest::newRow("another running copy") << QStringLiteral("running") << false << false << true << false;
        QTest::newRow("a copy that has ended") << QStringLiteral("ended") << false << true << false << true;
    }
    void ownership()
    {
        QFETCH(QString, owner);
        QFETCH(bool, foundAsOwn);
        QFETCH(bool, foundAsLeftOver);
        QFETCH(bool, servesAnotherCopy);
        QFETCH(bool, closed);
        const int port = SimulatedDevice::FreePort();
        StartTunnel(kForwarder, QString::number(port));
        const TunnelHandle tunnel = FindTunnelWindow();
        QVERIFY(tunnel);
        QTRY_VERIFY(Accepts(port));
        OtherCopy other;
        QVERIFY(other.Pid() > 0);
        if (owner != QLatin1String("this")) {
            QVERIFY(HandTunnelTo(other.Pid()));
            if (owner == QLatin1String("ended"))
                other.End();
        }

        QCOMPARE(bool(FindTunnelWindow(TunnelLookup::Own)), foundAsOwn);
        QCOMPARE(TunnelOfAnotherCopyServes(port), servesAnotherCopy);
        QVERIFY(!TunnelOfAnotherCopyServes(SimulatedDevice::FreePort()));
        const TunnelHandle found = FindTunnelWindow(TunnelLookup::OwnOrLeftOver);
        QCOMPARE(bool(found), foundAsLeftOver);
        if (found) {
            // Found again as this copy's own, under this copy's pid file.
            QCOMPARE(found.pid, tunnel.pid);
            QCOMPARE(FindTunnelWindow(TunnelLookup::Own).pid, tunnel.pid);
            QVERIFY(QFile::exists(PidFile()));
            QVERIFY(!TunnelOfAnotherCopyServes(port));
        }

        CloseTunnel(tunnel);
        QCOMPARE(ProcessAlive(tunnel.pid), !closed);
        QCOMPARE(Accepts(port), !closed);
        if (!closed) {
            // The other copy's pid file still names it, and this copy's own start goes beside it.
            QVERIFY(QFile::exists(TunnelPidFileOf(other.Pid())));
            QVERIFY(TunnelOfAnotherCopyServes(port));
            ::kill(tunnel.pid, SIGTERM);
            QTRY_VERIFY(!ProcessAlive(tunnel.pid));
        }
    }

    // Two copies on two ports at once: each has its own tunnel; this copy's start, look-up and close
    // never touch the other one's.
    void twoCopiesTwoTunnels()
    {
        const int theirPort = SimulatedDevice::FreePort();
        StartTunnel(kForwarder, QString::number(theirPort));
        const TunnelHandle theirs = FindTunnelWindow();
        QVERIFY(theirs);
        OtherCopy other;
        const QString theirPidFile = TunnelPidFileOf(other.Pid());
        QVERIFY(HandTunnelTo(other.Pid()));
        QVERIFY(QFile::exists(theirPidFile));

        const int ourPort = SimulatedDevice::FreePort();
        QVERIFY(ourPort != theirPort);
        QVERIFY(!FindTunnelWindow(TunnelLookup::OwnOrLeftOver));
        StartTunnel(kForwarder, QString::number(ourPort));
        const TunnelHandle ours = FindTunnelWindow();
        QVERIFY(ours);
        QVERIFY(ours.pid != theirs.pid);
        QTRY_VERIFY(Accepts(ourPort));
        QTRY_VERIFY(Accepts(theirPort));
        QVERIFY(TunnelOfAnotherCopyServes(theirPort));
        QVERIFY(!TunnelOfAnotherCopyServes(ourPort));

        // This copy's next start replaces its own tunnel only.
        CloseTunnel(FindTunnelWindow(TunnelLookup::OwnOrLeftOver));
        QVERIFY(!ProcessAlive(ours.pid));
        QVERIFY(ProcessAlive(theirs.pid));
        QVERIFY(!Accepts(ourPort));
        QVERIFY(Accepts(theirPort));

        // Once the other copy has ended, its tunnel is left over: taken over and closed.
        other.End();
        QVERIFY(!TunnelOfAnotherCopyServes(theirPort));
        const TunnelHandle leftOver = FindTunnelWindow(TunnelLookup::OwnOrLeftOver);
        QCOMPARE(leftOver.pid, theirs.pid);
        CloseTunnel(leftOver);
        QVERIFY(!ProcessAlive(theirs.pid));
        QVERIFY(!QFile::exists(theirPidFile));
        QVERIFY(!QFile::exists(PidFile()));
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
