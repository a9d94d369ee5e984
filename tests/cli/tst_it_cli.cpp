// brelo-upload --upload / --init against the simulated device: the tunnel route through a real
// forwarder (closed again at the end), the direct route in a private network, the saved settings,
// the output streams and the exit codes 0, 1 and 2.
#include "support/device.h"
#include "support/program.h"
#include "support/samplepackages.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Holds one run's result. out keeps standard output as a list of lines, and err keeps standard
// error as one text.
struct Result {
    int exitCode = -1;
    QStringList out; // lines of standard output
    QString err;
};

Result RunProgram(const QStringList &args, const QByteArray &input = {})
{
    const ProgramRun run = RunBreloUpload(args, input, 300000);
    // Splitting output that ends in "\n" leaves an empty last element, and empty output gives one
    // empty element. Dropping it makes last() the final real line, or leaves an empty list.
    Result result{run.exitCode, run.out.split(QLatin1Char('\n')), run.err};
    if (result.out.last().isEmpty())
        result.out.removeLast();
    return result;
}

} // namespace

// The device, the file folder and the settings folders are shared by all tests, from initTestCase
// to cleanupTestCase.
class TestItCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void uploadThroughTunnelThenAgain();
    void wrongPasswordStops();
    void initWithSavedSettings();
    void initDirectRoute();
    void cleanupTestCase();

private:
    // A single ScopedXdgDirs for the whole test case, so settings and staging written by one test
    // are still there in the tests after it.
    ScopedXdgDirs m_xdg;
    QTemporaryDir m_files;
    std::unique_ptr<SimulatedDevice> m_device;
};

// A failed start here ends the whole test case, and its error text is printed.
void TestItCli::initTestCase()
{
    QVERIFY(m_files.isValid());
    SimulatedDevice::Options options;
    options.withCompanion = true;
    m_device = std::make_unique<SimulatedDevice>(options);
    QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
}

void TestItCli::cleanupTestCase()
{
    // Destroys the device at the end of the test case rather than when the test object is
    // destroyed.
    m_device.reset();
}

// The same arguments run twice. The first run installs, exits with 0 and leaves no error lines.
// The second finds the app folder already present and exits with 1, yet still reaches
// "Выполнено!".
void TestItCli::uploadThroughTunnelThenAgain()
{
    const SampleBundle app = SamplePackages::WriteIpa(m_files.path(), QStringLiteral("Gamma"));
    QVERIFY(!app.ipaPath.isEmpty());
    const QString deb = SimulatedDevice::MakeDeb(m_files.path(), QStringLiteral("brelo-cli"), QStringLiteral("1.0"));
    QVERIFY(!deb.isEmpty());
    const int localPort = SimulatedDevice::FreePort();
    // socat's command line begins its listen address with this text, so ProcessesWith(listen)
    // counts the forwarders of this run.
    const QString listen = QStringLiteral("TCP-LISTEN:%1,").arg(localPort);
    const QString tunnel =
        QStringLiteral("socat TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:%1").arg(m_device->Port());
    // Relative paths are taken from the working directory.
    QVERIFY(QDir::setCurrent(m_files.path()));
    const QStringList args{QStringLiteral("--upload"),
                           QStringLiteral("--port"),
                           QString::number(localPort),
                           QStringLiteral("--tunnel"),
                           tunnel,
                           QStringLiteral("--password-stdin"),
                           QStringLiteral("Gamma.ipa"),
                           QFileInfo(deb).fileName()};

    // The password goes in on standard input, ending with a newline.
    const Result first = RunProgram(args, m_device->Password().toUtf8() + '\n');
    QVERIFY2(first.exitCode == 0, qPrintable(first.err + first.out.join('\n')));
    // Standard error is no terminal here: no progress, and there was no error line.
    QCOMPARE(first.err, QString());
    QCOMPARE(first.out.first(), QStringLiteral("Распаковка: Gamma.ipa"));
    QCOMPARE(first.out.last(), QStringLiteral("Выполнено!"));
    // The connection log line names the local tunnel port, not the device port.
    QVERIFY(first.out.contains(QStringLiteral("SFTP подключение к 127.0.0.1:%1...").arg(localPort)));
    QVERIFY(first.out.contains(QStringLiteral("Установка: /etc/") + QFileInfo(deb).fileName()));
    QCOMPARE(SamplePackages::CheckBundle(*m_device, app), QString());
    QVERIFY(m_device->IsPackageInstalled(QStringLiteral("brelo-cli")));
    // The tunnel this run started is gone with it (a forwarder child serving a connection that was
    // just closed may take a moment).
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesWith(listen.toUtf8()), 0, 10000);

    const Result again = RunProgram(args, m_device->Password().toUtf8() + '\n');
    // Exit code 1 marks a run that reached its end with error lines. wrongPasswordStops shows 2
    // for a run that stops.
    QVERIFY2(again.exitCode == 1, qPrintable(again.err));
    // SkipEmptyParts drops the empty element after the final newline.
    QStringList errors = again.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(!errors.isEmpty(), qPrintable(again.err));
    // The last line gives the reason of the first failure.
    QVERIFY2(errors.last().startsWith(QStringLiteral("details: Не удалось создать папку /Applications/Gamma.app")),
             qPrintable(errors.last()));
    errors.removeLast();
    QVERIFY(!errors.isEmpty());
    for (const QString &line : errors)
        QVERIFY2(line.startsWith(
                     QStringLiteral("error[1]: Ошибка при создании или уже существует: /Applications/Gamma.app/")),
                 qPrintable(line));
    // Each error line is also a log line on standard output.
    for (const QString &line : errors)
        QVERIFY(again.out.contains(line.mid(10)));
    QCOMPARE(again.out.last(), QStringLiteral("Выполнено!"));
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesWith(listen.toUtf8()), 0, 10000);
}

void TestItCli::wrongPasswordStops()
{
    const QString deb = SimulatedDevice::MakeDeb(m_files.path() + QStringLiteral("/pw"), QStringLiteral("brelo-pw"),
                                                 QStringLiteral("1.0"));
    // The device port is given directly, and "true {port}" starts no forwarder, so the connection
    // goes straight to the simulated device.
    const Result r = RunProgram({QStringLiteral("--upload"), QStringLiteral("--port"),
                                 QString::number(m_device->Port()), QStringLiteral("--tunnel"),
                                 QStringLiteral("true {port}"), QStringLiteral("--password-stdin"), deb},
                                "not the password\r\n");
    // A wrong password stops the run with exit code 2. The password text must appear in neither
    // stream.
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.startsWith(QStringLiteral("error[1]: Ошибка! Возможно неверно указан пароль root-юзера\ndetails: ")),
             qPrintable(r.err));
    QVERIFY(!r.err.contains(QLatin1String("not the password")));
    QVERIFY(!r.out.join('\n').contains(QLatin1String("not the password")));
    QCOMPARE(r.out.last(), QStringLiteral("Ошибка! Возможно неверно указан пароль root-юзера"));
    QVERIFY(!m_device->IsPackageInstalled(QStringLiteral("brelo-pw")));
}

// No route and no password on the command line: the saved settings choose, as in the window.
void TestItCli::initWithSavedSettings()
{
    // Writes settings.ini under the scoped configuration folder. The device can only be reached
    // through iport, so a pass shows that the saved port and the saved rootpass were used.
    const QString config = m_xdg.root() + QStringLiteral("/xdg_config_home/brelo-upload");
    QVERIFY(QDir().mkpath(config));
    QFile ini(config + QStringLiteral("/settings.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write(QStringLiteral("[Main]\niport=%1\nrootpass=%2\nwifi-ip=192.0.2.1\ndirectconnect=0\ntunnel=true {port}\n")
                  .arg(m_device->Port())
                  .arg(m_device->Password())
                  .toUtf8());
    ini.close();

    // --init with no route and no password options, so both come from the saved settings.
    const Result r = RunProgram({QStringLiteral("--init")});
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(r.err, QString());
    const qsizetype heading = r.out.indexOf(QStringLiteral("Список приложений:"));
    // The heading must appear and must not be the first line. The line after it lists the
    // installed app.
    QVERIFY2(heading > 0, qPrintable(r.out.join('\n')));
    QCOMPARE(r.out.at(heading + 1), QStringLiteral("Brelo App: justinit"));
    QVERIFY(r.out.contains(QStringLiteral("companion: done")));
    QCOMPARE(r.out.last(), QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза"));
}

// The direct route always uses port 22: a device on 127.0.0.1:22 in a private network.
void TestItCli::initDirectRoute()
{
    ScopedPrivateNetwork network;
    // Skips rather than fails when no private network can be made, and names the reason.
    if (!network.IsActive())
        QSKIP(qPrintable(QStringLiteral("no private network: ") + network.ErrorText()));
    SimulatedDevice::Options options;
    // The device has to listen on 22, because the direct route always connects there.
    options.port = 22;
    options.withCompanion = true;
    SimulatedDevice device(options);
    QVERIFY2(device.Start(), qPrintable(device.ErrorText()));

    const Result r = RunProgram({QStringLiteral("--init"), QStringLiteral("--direct"), QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--password-stdin")},
                                device.Password().toUtf8() + '\n');
    QVERIFY2(r.exitCode == 0, qPrintable(r.err));
    QCOMPARE(r.out.first(), QStringLiteral("SSH поключение к 127.0.0.1:22"));
    QVERIFY(r.out.contains(QStringLiteral("Brelo App: justinit")));
}

QTEST_GUILESS_MAIN(TestItCli)
#include "tst_it_cli.moc"
