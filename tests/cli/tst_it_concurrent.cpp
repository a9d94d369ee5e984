// Several copies of the program at once, and runs that end early: two --upload runs through their
// own tunnels to two devices, a window closed while a command-line run uses its tunnel, Ctrl+C in the
// middle of a large upload, and an archive with nothing to upload. Every run is a real brelo-upload
// process; the tunnels are real forwarders (socat) on loopback ports.
#include "app/ui/mainwindow.h"
#include "base/paths.h"
#include "support/device.h"
#include "support/program.h"
#include "support/samplepackages.h"
#include "support/testsupport.h"
#include "support/zipwriter.h"
#include "transfer/tunnel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <signal.h>

namespace {

constexpr int kRunTimeoutMs = 300000;
const QString kRetryLine = QStringLiteral("Подключение не удалось");

QString Forwarder(int devicePort)
{
    return QStringLiteral("socat TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:%1").arg(devicePort);
}

QByteArray ListenText(int port)
{
    return QStringLiteral("TCP-LISTEN:%1,").arg(port).toUtf8();
}

// The tunnel pid that the pid file of the copy ownerPid names, 0 when there is none.
pid_t TunnelOf(qint64 ownerPid)
{
    return pid_t(ReadAll(TunnelPidFileOf(ownerPid)).split('\n').value(0).toLongLong());
}

// Every hidden temporary upload file below a device folder.
QStringList PartFilesBelow(const QString &folder)
{
    QStringList parts;
    for (const QString &path : PathsBelow(folder))
        if (path.contains(QLatin1String(".brelo-part")))
            parts << path;
    return parts;
}

// One brelo-upload --upload run in the background, through its own tunnel on localPort.
class UploadRun {
public:
    UploadRun(const SimulatedDevice &device, int localPort, const QStringList &files)
    {
        m_process.start(QStringLiteral(BRELO_EXECUTABLE),
                        QStringList{QStringLiteral("--upload"), QStringLiteral("--port"), QString::number(localPort),
                                    QStringLiteral("--tunnel"), Forwarder(device.Port()),
                                    QStringLiteral("--password-stdin"), QStringLiteral("--")}
                            + files);
        if (m_process.waitForStarted(10000)) {
            m_process.write(device.Password().toUtf8() + '\n');
            m_process.closeWriteChannel();
        }
    }
    ~UploadRun()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }

    qint64 Pid() const { return m_process.processId(); }
    void Interrupt() const { ::kill(pid_t(m_process.processId()), SIGINT); }

    // Waits until standard output holds the line (or the run ended, or the time is up).
    bool WaitForLine(const QString &line, int timeoutMs = 60000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        while (!Lines().contains(line)) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(100);
        }
        return true;
    }

    // Waits for the end; the exit code, -1 when it did not end in time or crashed.
    int Finish()
    {
        if (!m_process.waitForFinished(kRunTimeoutMs) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        Lines();
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return m_process.exitCode();
    }

    QStringList Lines()
    {
        m_out += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_out.split(QLatin1Char('\n'));
    }
    QString Text() const { return m_out + QStringLiteral("\n--- stderr:\n") + m_err; }

private:
    QProcess m_process;
    QString m_out;
    QString m_err;
};

} // namespace

class TestItConcurrent : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void twoRunsToTwoDevicesAtOnce();
    void windowClosedDuringRun();
    void interruptedLargeUpload();
    void lowerCasePayloadLeavesNoStaging();
    void cleanupTestCase();

private:
    ScopedXdgDirs m_xdg;
    QTemporaryDir m_files;
    std::unique_ptr<SimulatedDevice> m_first;
    std::unique_ptr<SimulatedDevice> m_second;
};

void TestItConcurrent::initTestCase()
{
    QVERIFY(m_files.isValid());
    // The runs share this test's folders: its runtime folder (the tunnels' pid files) and its cache.
    QVERIFY(AppPaths::StagingDir().startsWith(m_xdg.root()));
    QVERIFY(AppPaths::RuntimeDir().startsWith(m_xdg.root()));
    m_first = std::make_unique<SimulatedDevice>();
    QVERIFY2(m_first->Start(), qPrintable(m_first->ErrorText()));
    m_second = std::make_unique<SimulatedDevice>();
    QVERIFY2(m_second->Start(), qPrintable(m_second->ErrorText()));
}

void TestItConcurrent::cleanupTestCase()
{
    m_first.reset();
    m_second.reset();
}

// Two IPAs of one app name, different content, to two devices through two tunnels at once: each
// device gets exactly its own IPA, and neither run's start touches the other's tunnel.
void TestItConcurrent::twoRunsToTwoDevicesAtOnce()
{
    const QString dirA = m_files.path() + QStringLiteral("/a");
    const QString dirB = m_files.path() + QStringLiteral("/b");
    QVERIFY(QDir().mkpath(dirA) && QDir().mkpath(dirB));
    const SampleBundle ipaA = SamplePackages::WriteIpa(dirA, QStringLiteral("Same"), 1);
    const SampleBundle ipaB = SamplePackages::WriteIpa(dirB, QStringLiteral("Same"), 2);
    QVERIFY(!ipaA.ipaPath.isEmpty() && !ipaB.ipaPath.isEmpty());
    QVERIFY(ipaA.files.value(QStringLiteral("Same")) != ipaB.files.value(QStringLiteral("Same")));
    const int portA = SimulatedDevice::FreePort();
    int portB = SimulatedDevice::FreePort();
    while (portB == portA)
        portB = SimulatedDevice::FreePort();

    UploadRun runA(*m_first, portA, {ipaA.ipaPath});
    // A's tunnel runs once its probe has passed, which is before its first log line.
    QVERIFY2(runA.WaitForLine(QStringLiteral("Распаковка: Same.ipa")), qPrintable(runA.Text()));
    const pid_t tunnelA = TunnelOf(runA.Pid());
    QVERIFY(tunnelA > 0);
    UploadRun runB(*m_second, portB, {ipaB.ipaPath});
    QVERIFY2(runB.WaitForLine(QStringLiteral("Распаковка: Same.ipa")), qPrintable(runB.Text()));
    // B's start has neither closed nor replaced A's tunnel.
    QVERIFY(ProcessAlive(tunnelA));
    QCOMPARE(TunnelOf(runA.Pid()), tunnelA);
    QVERIFY(TunnelOf(runB.Pid()) > 0);
    QVERIFY(TunnelOf(runB.Pid()) != tunnelA);

    QCOMPARE(runA.Finish(), 0);
    QCOMPARE(runB.Finish(), 0);
    for (UploadRun *run : {&runA, &runB}) {
        QVERIFY2(run->Lines().contains(QStringLiteral("Выполнено!")), qPrintable(run->Text()));
        QVERIFY2(run->Lines().filter(kRetryLine).isEmpty(), qPrintable(run->Text()));
    }
    QCOMPARE(SamplePackages::CheckBundle(*m_first, ipaA), QString());
    QCOMPARE(SamplePackages::CheckBundle(*m_second, ipaB), QString());
    // Each run closed its own tunnel at its end.
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesWith(ListenText(portA)), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesWith(ListenText(portB)), 0, 10000);
}

// The window of this copy closes while a command-line run uses the run's own tunnel: the window
// ends its own tunnel only, and the run goes on undisturbed.
void TestItConcurrent::windowClosedDuringRun()
{
    const QString dir = m_files.path() + QStringLiteral("/window");
    QVERIFY(QDir().mkpath(dir));
    const SampleBundle ipa = SamplePackages::WriteIpa(dir, QStringLiteral("Windowed"));
    QVERIFY(!ipa.ipaPath.isEmpty());
    // The window's copy has a tunnel of its own, started by an earlier action.
    const int windowPort = SimulatedDevice::FreePort();
    StartTunnel(Forwarder(m_second->Port()), QString::number(windowPort));
    const TunnelHandle windowTunnel = FindTunnelWindow();
    QVERIFY(windowTunnel);

    auto window = std::make_unique<TBreloForm>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));

    int runPort = SimulatedDevice::FreePort();
    while (runPort == windowPort)
        runPort = SimulatedDevice::FreePort();
    UploadRun run(*m_first, runPort, {ipa.ipaPath});
    QVERIFY2(run.WaitForLine(QStringLiteral("Распаковка: Windowed.ipa")), qPrintable(run.Text()));
    const pid_t runTunnel = TunnelOf(run.Pid());
    QVERIFY(runTunnel > 0);

    QVERIFY(window->close());
    window.reset();
    QTRY_VERIFY(!ProcessAlive(windowTunnel.pid));
    QVERIFY(ProcessAlive(runTunnel));
    QCOMPARE(TunnelOf(run.Pid()), runTunnel);

    QCOMPARE(run.Finish(), 0);
    QVERIFY2(run.Lines().contains(QStringLiteral("Выполнено!")), qPrintable(run.Text()));
    QVERIFY2(run.Lines().filter(kRetryLine).isEmpty(), qPrintable(run.Text()));
    QCOMPARE(SamplePackages::CheckBundle(*m_first, ipa), QString());
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesWith(ListenText(runPort)), 0, 10000);
}

// Ctrl+C while a large bundle is being uploaded, the connection alive: the run stops with exit code
// 2, and no hidden temporary file stays in the bundle on the device.
void TestItConcurrent::interruptedLargeUpload()
{
    const QString app = QStringLiteral("Payload/Large.app/");
    QList<ZipEntrySpec> entries{ZipEntrySpec::Folder(QStringLiteral("Payload/")), ZipEntrySpec::Folder(app),
                                ZipEntrySpec::Folder(app + QStringLiteral("data"))};
    QByteArray block(2 * 1024 * 1024, Qt::Uninitialized);
    for (int i = 0; i < 64; ++i) {
        QRandomGenerator(quint32(i + 1))
            .fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / qsizetype(sizeof(quint32)));
        ZipEntrySpec file = ZipEntrySpec::File(app + QStringLiteral("data/part%1.bin").arg(i), block);
        file.compress = false;
        entries << file;
    }
    const QString ipaPath = m_files.path() + QStringLiteral("/Large.ipa");
    QVERIFY(WriteZip(ipaPath, entries));
    const QString bundle = m_first->Path(QStringLiteral("/Applications/Large.app"));

    UploadRun run(*m_first, SimulatedDevice::FreePort(), {ipaPath});
    QVERIFY2(run.WaitForLine(QStringLiteral("Закачивание файлов...")), qPrintable(run.Text()));
    // Uploads are under way once their temporary files appear.
    QTRY_VERIFY_WITH_TIMEOUT(!PartFilesBelow(bundle).isEmpty(), 60000);
    run.Interrupt();
    QCOMPARE(run.Finish(), 2);
    QVERIFY2(!run.Lines().contains(QStringLiteral("Выполнено!")), qPrintable(run.Text()));
    QCOMPARE(PartFilesBelow(bundle), QStringList());
    // The run's staging folder went with it.
    QCOMPARE(PathsBelow(AppPaths::StagingDir()), QStringList());
}

// An archive whose bundle lies below a lower-case "payload/": nothing to upload, exit code 2, and
// nothing of it left in the staging folder.
void TestItConcurrent::lowerCasePayloadLeavesNoStaging()
{
    const QString ipaPath = m_files.path() + QStringLiteral("/Lower.ipa");
    QVERIFY(WriteZip(ipaPath, {ZipEntrySpec::Folder(QStringLiteral("payload/")),
                               ZipEntrySpec::Folder(QStringLiteral("payload/Lower.app/")),
                               ZipEntrySpec::File(QStringLiteral("payload/Lower.app/Lower"), "binary"),
                               ZipEntrySpec::File(QStringLiteral("payload/Lower.app/Info.plist"), "<plist/>")}));

    UploadRun run(*m_first, SimulatedDevice::FreePort(), {ipaPath});
    QCOMPARE(run.Finish(), 2);
    QVERIFY2(run.Lines().contains(QStringLiteral("Нечего закачивать :-(")), qPrintable(run.Text()));
    QVERIFY(!QFileInfo::exists(m_first->Path(QStringLiteral("/Applications/Lower.app"))));
    QCOMPARE(PathsBelow(AppPaths::StagingDir()), QStringList());
}

QTEST_MAIN(TestItConcurrent)
#include "tst_it_concurrent.moc"
