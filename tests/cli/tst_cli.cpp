// The headless front end as a user meets it, without a device: help, wrong usage, and the stops
// before anything is sent (empty list, unreachable tunnel), each with its exit code.
#include "support/program.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

using Result = ProgramRun;

Result RunProgram(const QStringList &args, const QByteArray &input = {})
{
    return RunBreloUpload(args, input, 60000);
}

} // namespace

class TestCli : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void helpDescribesEveryCommand();
    void wrongUsageExits64_data();
    void wrongUsageExits64();
    void stopsBeforeTheDeviceExit2_data();
    void stopsBeforeTheDeviceExit2();
    void interruptStopsCleanly();
};

void TestCli::helpDescribesEveryCommand()
{
    ScopedXdgDirs xdg;
    const Result r = RunProgram({QStringLiteral("--help")});
    QCOMPARE(r.exitCode, 0);
    for (const char *word : {"--upload", "--init", "--info", "--forget-host-key", "--direct", "--port",
                             "--password-stdin", "--tunnel", "error[", "64"})
        QVERIFY2(r.out.contains(QLatin1String(word)), word);
    QCOMPARE(r.err, QString());
}

void TestCli::wrongUsageExits64_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("unknown option") << QStringList{"--upload", "--verbose", "a.ipa"};
    QTest::newRow("two routes") << QStringList{"--upload", "--direct", "10.0.0.1", "--port", "22", "a.ipa"};
    QTest::newRow("bad port") << QStringList{"--upload", "--port", "99999", "a.ipa"};
    QTest::newRow("missing value") << QStringList{"--init", "--tunnel"};
    QTest::newRow("files for init") << QStringList{"--init", "a.ipa"};
}

void TestCli::wrongUsageExits64()
{
    QFETCH(QStringList, args);
    ScopedXdgDirs xdg;
    const Result r = RunProgram(args);
    QCOMPARE(r.exitCode, 64);
    QVERIFY2(r.err.startsWith(QLatin1String("brelo-upload: ")), qPrintable(r.err));
    QVERIFY2(r.err.contains(QLatin1String("--password-stdin")), qPrintable(r.err));   // the usage text follows
    QCOMPARE(r.out, QString());
}

void TestCli::stopsBeforeTheDeviceExit2_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    const QString tunnelFailed = QStringLiteral(
        "message: Не удалось запустить iTunnel, проверьте, присутствуют ли в папке с программой подпапка itunnel\n");
    QTest::newRow("no files") << QStringList{"--upload", "--port", "@PORT@", "--tunnel", "true {port}"}
                              << QStringLiteral("message: Выберите хотя бы один файл!\n");
    QTest::newRow("empty first file") << QStringList{"--upload", "--port", "@PORT@", "--tunnel", "true {port}", ""}
                                      << QStringLiteral("message: Выберите хотя бы один файл!\n");
    QTest::newRow("upload, nothing behind the tunnel")
        << QStringList{"--upload", "--port", "@PORT@", "--tunnel", "true {port}", "--password-stdin", "a.deb"}
        << tunnelFailed;
    QTest::newRow("init, nothing behind the tunnel")
        << QStringList{"--init", "--tunnel", "true {port}", "--port", "@PORT@"} << tunnelFailed;
}

void TestCli::stopsBeforeTheDeviceExit2()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    ScopedXdgDirs xdg;
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString port = QString::number(closed.serverPort());
    closed.close();
    args.replaceInStrings(QStringLiteral("@PORT@"), port);
    const Result r = RunProgram(args, "secret\n");
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, message);
    QCOMPARE(r.out, QString());
}

// Ctrl+C while the job waits to connect: it stops at once with exit code 2, without the reports of
// a failed connection; the staging folder is removed and the tunnel this run started is closed.
void TestCli::interruptStopsCleanly()
{
    ScopedXdgDirs xdg;
    QTcpServer mute;   // answers on TCP, never speaks SSH
    QVERIFY(mute.listen(QHostAddress::LocalHost));
    const QString port = QString::number(mute.serverPort());
    QTemporaryDir files;
    QFile deb(files.filePath(QStringLiteral("a.deb")));
    QVERIFY(deb.open(QIODevice::WriteOnly));
    deb.close();
    const QString staging = xdg.root() + QStringLiteral("/xdg_cache_home/brelo-upload/unpacked");
    QVERIFY(QDir().mkpath(staging + QStringLiteral("/Old.app")));
    // A stand-in tunnel that runs until it is ended.
    const QByteArray tunnelLine = "sleep 3600 " + port.toUtf8();

    QProcess program;
    program.start(QStringLiteral(BRELO_EXECUTABLE),
                  {QStringLiteral("--upload"), QStringLiteral("--port"), port, QStringLiteral("--tunnel"),
                   QStringLiteral("sleep 3600 {port}"), QStringLiteral("--password-stdin"), deb.fileName()});
    QVERIFY(program.waitForStarted(10000));
    program.write("secret\n");
    program.closeWriteChannel();
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += program.readAllStandardOutput()).contains("- - -\n"), 20000);
    QCOMPARE(ProcessesWith(tunnelLine), 1);

    ::kill(static_cast<pid_t>(program.processId()), SIGINT);
    QVERIFY(program.waitForFinished(20000));
    out += program.readAllStandardOutput();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    QCOMPARE(QString::fromUtf8(out), QStringLiteral("- - -\n"));
    QCOMPARE(program.readAllStandardError(), QByteArray());
    QVERIFY(!QFileInfo::exists(staging));
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesWith(tunnelLine), 0, 10000);
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
