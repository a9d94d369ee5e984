// brelo-upload --upload / --init on the device of a current jailbreak (sshd refuses root, mobile gets
// root through sudo, /Applications and /etc sealed, everything below /var/jb) beside the older kind
// with a uicache: the same list lands on both where each keeps it, every uploaded bundle is
// registered with the icon cache, and refusals stop the action before anything is uploaded.
#include "support/device.h"
#include "support/program.h"
#include "support/samplepackages.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <map>
#include <memory>

namespace {

// Distinct enough that finding it anywhere in the output means it leaked.
const QString kPassword = QStringLiteral("Pw-rootless-7431");
const QString kMobileLine = QStringLiteral("Вход под mobile (права root через sudo)...");
const QString kPasswordError = QStringLiteral("Ошибка! Возможно неверно указан пароль root-юзера");

struct Result {
    int exitCode = -1;
    QStringList out; // lines of standard output
    QString err;
};

Result RunProgram(const QStringList &args, const QString &password)
{
    const ProgramRun run = RunBreloUpload(args, password.toUtf8() + '\n', 600000);
    Result result{run.exitCode, run.out.split(QLatin1Char('\n')), run.err};
    if (!result.out.isEmpty() && result.out.last().isEmpty())
        result.out.removeLast();
    return result;
}

QStringList TunnelArgs(const QString &action, const SimulatedDevice &device)
{
    return {action,
            QStringLiteral("--port"),
            QString::number(device.Port()),
            QStringLiteral("--tunnel"),
            QStringLiteral("true {port}"),
            QStringLiteral("--password-stdin")};
}

// The error lines of standard error ("error[S]: text"), without the details.
QStringList ErrorLines(const QString &err)
{
    return err.split(QLatin1Char('\n'), Qt::SkipEmptyParts).filter(QRegularExpression(QStringLiteral("^error\\[")));
}

// Every file below the folder (host path) not owned by root.
QStringList NotOwnedByRoot(const QString &folder)
{
    QStringList found;
    QDirIterator walk(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        if (QFileInfo(path).ownerId() != 0)
            found << path;
    }
    return found;
}

QStringList Entries(const QString &folder, const QStringList &patterns = {})
{
    return QDir(folder).entryList(patterns, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

} // namespace

class TestItRootless : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void mixedListLands_data();
    void mixedListLands();
    void refusedBeforeAnyUpload_data();
    void refusedBeforeAnyUpload();
    void companionRunsTheJailbreaksCommand_data();
    void companionRunsTheJailbreaksCommand();
    void cleanupTestCase();

private:
    SimulatedDevice &Device(const QString &name);

    ScopedXdgDirs m_xdg;
    QTemporaryDir m_files;
    std::map<QString, std::unique_ptr<SimulatedDevice>> m_devices;
};

void TestItRootless::initTestCase()
{
    QVERIFY(m_files.isValid());
    QVERIFY(QDir::setCurrent(m_files.path()));
}

void TestItRootless::cleanupTestCase()
{
    m_devices.clear();
}

// The devices of the tests, started once each on first use: "rootless", "rootless-nosudo" (mobile
// not in the sudoers file) and "rootful" (root login, a recording uicache in PATH).
SimulatedDevice &TestItRootless::Device(const QString &name)
{
    std::unique_ptr<SimulatedDevice> &device = m_devices[name];
    if (!device) {
        SimulatedDevice::Options options;
        options.password = kPassword;
        options.withCompanion = true;
        options.rootless = name.startsWith(QLatin1String("rootless"));
        options.mobileMaySudo = name != QLatin1String("rootless-nosudo");
        options.withUicache = name == QLatin1String("rootful");
        device = std::make_unique<SimulatedDevice>(options);
        if (!device->Start())
            qWarning("device %s: %s", qPrintable(name), qPrintable(device->ErrorText()));
    }
    return *device;
}

void TestItRootless::mixedListLands_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("debFolder");
    QTest::addColumn<bool>("mobile");
    QTest::newRow("rootless: mobile with sudo, /var/jb")
        << QStringLiteral("rootless") << QStringLiteral("/var/tmp/") << true;
    QTest::newRow("rootful with uicache: root") << QStringLiteral("rootful") << QStringLiteral("/etc/") << false;
}

// Two IPAs, a DEB with a hostile name and a DEB that does not exist.
void TestItRootless::mixedListLands()
{
    QFETCH(QString, device);
    QFETCH(QString, debFolder);
    QFETCH(bool, mobile);
    SimulatedDevice &dev = Device(device);
    QVERIFY2(dev.IsRunning(), qPrintable(dev.ErrorText()));
    const QString dir = m_files.path() + QLatin1Char('/') + device;
    QVERIFY(QDir().mkpath(dir));
    const SampleBundle alpha = SamplePackages::WriteIpa(dir, QStringLiteral("Alpha"));
    const SampleBundle beta = SamplePackages::WriteIpa(dir, QStringLiteral("Beta"));
    QVERIFY(!alpha.ipaPath.isEmpty() && !beta.ipaPath.isEmpty());
    const QString built = SimulatedDevice::MakeDeb(dir + QStringLiteral("/deb"), QStringLiteral("brelo-hostile"),
                                                   QStringLiteral("1.0"),
                                                   {{QStringLiteral("/Library/brelo-hostile/readme"), "hostile\n"}});
    QVERIFY(!built.isEmpty());
    const QString hostile = dir + QStringLiteral("/deb/") + SamplePackages::HostileDebName();
    QVERIFY(QFile::rename(built, hostile));
    const QString missing = dir + QStringLiteral("/missing.deb");

    const Result r = RunProgram(
        TunnelArgs(QStringLiteral("--upload"), dev) << alpha.ipaPath << hostile << missing << beta.ipaPath, kPassword);
    const QString all = r.out.join(QLatin1Char('\n')) + r.err;
    // The missing DEB is the run's only trouble: not uploaded, no mode, not installed.
    QVERIFY2(r.exitCode == 1, qPrintable(all));
    const QString missingRemote = debFolder + QStringLiteral("missing.deb");
    const QStringList errors = ErrorLines(r.err);
    QCOMPARE(errors.size(), 3);
    QCOMPARE(errors.at(0), QStringLiteral("error[2]: Ошибка при закачке: ") + missingRemote);
    QCOMPARE(errors.at(1), QStringLiteral("error[1]: Ошибка при выставлении прав: ") + missingRemote);
    QVERIFY2(errors.at(2).startsWith(QStringLiteral("error[2]: Ошибка при установке: ") + missingRemote),
             qPrintable(errors.at(2)));
    QVERIFY(!all.contains(kPassword));

    // The login: the mobile line on both connections of the rootless device, never on the other.
    QCOMPARE(r.out.count(kMobileLine), mobile ? 2 : 0);
    QCOMPARE(r.out.count(QStringLiteral("Зашли под mobile")), mobile ? 2 : 0);
    QCOMPARE(r.out.count(QStringLiteral("Зашли под рутом")), mobile ? 0 : 2);

    // The bundles: identical bytes, mode 0755, owned by root, in the device's apps folder.
    const QString apps = dev.ApplicationsPath();
    QCOMPARE(SamplePackages::CheckBundle(dev, alpha), QString());
    QCOMPARE(SamplePackages::CheckBundle(dev, beta), QString());
    QCOMPARE(SamplePackages::CheckNoStrayFiles(dev), QString());
    QCOMPARE(NotOwnedByRoot(dev.Path(apps + QStringLiteral("/Alpha.app"))), QStringList());
    QCOMPARE(NotOwnedByRoot(dev.Path(apps + QStringLiteral("/Beta.app"))), QStringList());
    QVERIFY(Entries(dev.Path(apps)).contains(QStringLiteral("Alpha.app")));

    // The DEB: installed into the device's own package database, its uploaded file gone.
    QVERIFY2(dev.IsPackageInstalled(QStringLiteral("brelo-hostile")), qPrintable(dev.PackageStatus("brelo-hostile")));
    QVERIFY(r.out.contains(QStringLiteral("Установка: ") + debFolder + SamplePackages::HostileDebName()));
    QCOMPARE(Entries(dev.Path(debFolder), {QStringLiteral("*.deb")}), QStringList());
    if (mobile)
        QVERIFY(QFile::exists(dev.Path(QStringLiteral("/var/jb/Library/brelo-hostile/readme"))));

    // The icons: one registration per bundle, after the modes and before the connection closes.
    const QString alphaPath = apps + QStringLiteral("/Alpha.app");
    const QString betaPath = apps + QStringLiteral("/Beta.app");
    QCOMPARE(dev.UicacheCalls(), (QStringList{QStringLiteral("-p ") + alphaPath, QStringLiteral("-p ") + betaPath}));
    const qsizetype modes = r.out.indexOf(QStringLiteral("Выставление необходимых прав доступа..."));
    const qsizetype icon = r.out.indexOf(QStringLiteral("Регистрация иконки: ") + alphaPath);
    QVERIFY2(modes > 0 && icon > modes, qPrintable(all));
    QCOMPARE(r.out.mid(icon, 3), (QStringList{QStringLiteral("Регистрация иконки: ") + alphaPath,
                                              QStringLiteral("Регистрация иконки: ") + betaPath,
                                              QStringLiteral("Закачка файлов завершена. Соединение закрыто.")}));
    QCOMPARE(r.out.last(), QStringLiteral("Выполнено!"));
}

void TestItRootless::refusedBeforeAnyUpload_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("extraArgs");
    QTest::addColumn<QString>("errorLine");
    QTest::addColumn<bool>("triedMobile");
    QTest::addColumn<bool>("mobileLoggedIn");
    QTest::newRow("wrong password") << QStringLiteral("rootless") << QStringLiteral("wrong-Pw-9917") << QStringList()
                                    << QStringLiteral("error[1]: ") + kPasswordError << true << false;
    QTest::newRow("--login root: no mobile")
        << QStringLiteral("rootless") << kPassword << QStringList{QStringLiteral("--login"), QStringLiteral("root")}
        << QStringLiteral("error[1]: ") + kPasswordError << false << false;
    QTest::newRow("mobile may not sudo")
        << QStringLiteral("rootless-nosudo") << kPassword << QStringList()
        << QStringLiteral(
               "error[2]: Ошибка! sudo на девайсе не дал mobile прав root: неверный пароль, или "
               "mobile это не разрешено")
        << true << true;
}

// A refused login or sudo: one error line, exit 2, nothing on the device, the password nowhere.
void TestItRootless::refusedBeforeAnyUpload()
{
    QFETCH(QString, device);
    QFETCH(QString, password);
    QFETCH(QStringList, extraArgs);
    QFETCH(QString, errorLine);
    QFETCH(bool, triedMobile);
    QFETCH(bool, mobileLoggedIn);
    SimulatedDevice &dev = Device(device);
    QVERIFY2(dev.IsRunning(), qPrintable(dev.ErrorText()));
    const QString dir = m_files.path() + QStringLiteral("/refused");
    QVERIFY(QDir().mkpath(dir));
    const SampleBundle gamma = SamplePackages::WriteIpa(dir, QStringLiteral("Gamma"));
    const QString deb = SimulatedDevice::MakeDeb(dir + QStringLiteral("/deb"), QStringLiteral("brelo-refused"),
                                                 QStringLiteral("1.0"));
    QVERIFY(!gamma.ipaPath.isEmpty() && !deb.isEmpty());
    const int sshdLinesBefore = dev.SshdLog().count(QLatin1Char('\n'));

    const Result r = RunProgram(TunnelArgs(QStringLiteral("--upload"), dev) << extraArgs << gamma.ipaPath << deb,
                                password);
    const QString all = r.out.join(QLatin1Char('\n')) + r.err;
    QVERIFY2(r.exitCode == 2, qPrintable(all));
    QCOMPARE(ErrorLines(r.err), QStringList{errorLine});
    QCOMPARE(r.out.last(), errorLine.mid(10));
    QVERIFY2(r.err.contains(QLatin1String("\ndetails: ")), qPrintable(r.err));
    QVERIFY(!all.contains(password));
    QVERIFY(!all.contains(kPassword));
    // The mobile line says that mobile is logged in; a refused mobile leaves the root login's lines.
    QCOMPARE(r.out.contains(kMobileLine), mobileLoggedIn);

    // Whether mobile was tried shows in sshd's log.
    const QString sshd = dev.SshdLog().section(QLatin1Char('\n'), sshdLinesBefore);
    QCOMPARE(sshd.contains(QLatin1String("for mobile from")), triedMobile);

    QVERIFY(!Entries(dev.Path(dev.ApplicationsPath())).contains(QStringLiteral("Gamma.app")));
    QCOMPARE(Entries(dev.Path(QStringLiteral("/var/tmp")), {QStringLiteral("*.deb")}), QStringList());
    QVERIFY(!dev.IsPackageInstalled(QStringLiteral("brelo-refused")));
    QVERIFY(!dev.UicacheCalls().contains(QStringLiteral("-p /var/jb/Applications/Gamma.app")));
}

void TestItRootless::companionRunsTheJailbreaksCommand_data()
{
    QTest::addColumn<QStringList>("extraArgs");
    QTest::addColumn<QString>("loginLine");
    QTest::newRow("root refused, then mobile") << QStringList() << kMobileLine;
    QTest::newRow("--login mobile") << QStringList{QStringLiteral("--login"), QStringLiteral("mobile")}
                                    << QStringLiteral("Вход под mobile (права root через sudo)...");
}

// The companion below /var/jb, started as root through sudo.
void TestItRootless::companionRunsTheJailbreaksCommand()
{
    QFETCH(QStringList, extraArgs);
    QFETCH(QString, loginLine);
    SimulatedDevice &dev = Device(QStringLiteral("rootless"));
    QVERIFY2(dev.IsRunning(), qPrintable(dev.ErrorText()));
    const qsizetype sudoLogBefore = dev.SudoLog().size();

    const Result r = RunProgram(TunnelArgs(QStringLiteral("--init"), dev) << extraArgs, kPassword);
    const QString all = r.out.join(QLatin1Char('\n')) + r.err;
    QVERIFY2(r.exitCode == 0, qPrintable(all));
    QCOMPARE(r.err, QString());
    QVERIFY(!all.contains(kPassword));
    const qsizetype login = r.out.indexOf(loginLine);
    QVERIFY2(login > 0, qPrintable(all));
    QCOMPARE(r.out.at(login + 1), QStringLiteral("Зашли под mobile"));
    // Only with the fallback does root come first.
    QCOMPARE(r.out.at(login - 1),
             extraArgs.isEmpty() ? QStringLiteral("Root-логин...") : QStringLiteral("Соединение открыто!"));
    const qsizetype heading = r.out.indexOf(QStringLiteral("Список приложений:"));
    QVERIFY2(heading > 0, qPrintable(all));
    QCOMPARE(r.out.at(heading + 1), QStringLiteral("Brelo App: justinit"));
    QVERIFY(r.out.contains(QStringLiteral("Brelo.app")));
    QCOMPARE(r.out.last(), QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза"));
    // sudo ran the /var/jb command as root for mobile.
    // sudo's log wraps long lines.
    const QString sudoLog = dev.SudoLog().mid(sudoLogBefore).simplified();
    QVERIFY2(sudoLog.contains(QLatin1String("/var/jb/Applications/Brelo.app/Brelo justinit")), qPrintable(sudoLog));
    QVERIFY2(sudoLog.contains(QLatin1String("USER=root")), qPrintable(sudoLog));
}

QTEST_GUILESS_MAIN(TestItRootless)
#include "tst_it_rootless.moc"
