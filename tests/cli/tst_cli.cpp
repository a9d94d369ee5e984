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

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Result = ProgramRun;

// Every run in this file shares one time limit of 60000. input is what the program reads on
// standard input, and it is empty unless a test gives a password.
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
    void interruptAtPasswordPrompt_data();
    void interruptAtPasswordPrompt();
};

// --help must exit with 0 and write only to standard output. It must name each action and option,
// the "error[" prefix of error lines, and the exit code 64.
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

// Wrong usage exits with 64 and writes nothing to standard output. Standard error starts with the
// program name and continues with the usage text, which is detected through the --password-stdin
// it mentions.
void TestCli::wrongUsageExits64()
{
    QFETCH(QStringList, args);
    ScopedXdgDirs xdg;
    const Result r = RunProgram(args);
    QCOMPARE(r.exitCode, 64);
    QVERIFY2(r.err.startsWith(QLatin1String("brelo-upload: ")), qPrintable(r.err));
    QVERIFY2(r.err.contains(QLatin1String("--password-stdin")), qPrintable(r.err)); // the usage text follows
    QCOMPARE(r.out, QString());
}

void TestCli::stopsBeforeTheDeviceExit2_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    const QString tunnelFailed = QStringLiteral(
        "message: Не удалось запустить iTunnel, проверьте, присутствуют ли в папке с программой подпапка itunnel\n");
    // With "true {port}" as the tunnel, the tunnel command exits at once. Nothing is left
    // listening on @PORT@, so only the file check decides the outcome of this row.
    QTest::newRow("no files") << QStringList{"--upload", "--port", "@PORT@", "--tunnel", "true {port}"}
                              << QStringLiteral("message: Выберите хотя бы один файл!\n");
    // An empty string as the only file counts the same as no file at all.
    QTest::newRow("empty first file") << QStringList{"--upload", "--port", "@PORT@", "--tunnel", "true {port}", ""}
                                      << QStringLiteral("message: Выберите хотя бы один файл!\n");
    // Here there are files, so the run gets as far as the tunnel. The port it should reach refuses
    // connections, and the run ends with the tunnel message and exit code 2.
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
    // Listening on port 0 of localhost lets the system choose a free port. Closing the server
    // right away makes connections to that port refused during the run.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QString port = QString::number(closed.serverPort());
    closed.close();
    // Puts the real port number in place of each @PORT@ placeholder in the row's arguments.
    args.replaceInStrings(QStringLiteral("@PORT@"), port);
    // The password line is on standard input for the rows that pass --password-stdin.
    const Result r = RunProgram(args, "secret\n");
    // Each of these stops exits with 2. Standard error carries exactly the one message line, and
    // standard output stays empty.
    QCOMPARE(r.exitCode, 2);
    QCOMPARE(r.err, message);
    QCOMPARE(r.out, QString());
}

// Ctrl+C while the job waits to connect: it stops at once with exit code 2, without the reports of
// a failed connection; the staging folder is removed and the tunnel this run started is closed.
void TestCli::interruptStopsCleanly()
{
    ScopedXdgDirs xdg;
    QTcpServer mute; // answers on TCP, never speaks SSH
    QVERIFY(mute.listen(QHostAddress::LocalHost));
    const QString port = QString::number(mute.serverPort());
    // An empty a.deb is enough, because the run is interrupted before anything is sent.
    QTemporaryDir files;
    QFile deb(files.filePath(QStringLiteral("a.deb")));
    QVERIFY(deb.open(QIODevice::WriteOnly));
    deb.close();
    // A folder left in the staging area. The check after the interrupt expects the whole staging
    // folder to be gone, this leftover included.
    const QString staging = xdg.root() + QStringLiteral("/xdg_cache_home/brelo-upload/unpacked");
    QVERIFY(QDir().mkpath(staging + QStringLiteral("/Old.app")));
    // A stand-in tunnel that runs until it is ended.
    const QByteArray tunnelLine = "sleep 3600 " + port.toUtf8();

    QProcess program;
    // The tunnel command stays alive until it is killed. {port} is replaced by the port, so it
    // matches tunnelLine and ProcessesWith can count it.
    program.start(QStringLiteral(BRELO_EXECUTABLE),
                  {QStringLiteral("--upload"), QStringLiteral("--port"), port, QStringLiteral("--tunnel"),
                   QStringLiteral("sleep 3600 {port}"), QStringLiteral("--password-stdin"), deb.fileName()});
    QVERIFY(program.waitForStarted(10000));
    program.write("secret\n");
    program.closeWriteChannel();
    QByteArray out;
    // QTRY re-evaluates the expression until it holds, adding new output on each pass. The "- - -"
    // line is the point at which the job waits to connect to the listener, which never speaks SSH.
    QTRY_VERIFY_WITH_TIMEOUT((out += program.readAllStandardOutput()).contains("- - -\n"), 20000);
    // Exactly one tunnel process is running before the interrupt, so the final count of 0 shows
    // this run closed it.
    QCOMPARE(ProcessesWith(tunnelLine), 1);

    ::kill(static_cast<pid_t>(program.processId()), SIGINT);
    // A normal exit with code 2 means the program handled SIGINT itself rather than being ended by
    // it.
    QVERIFY(program.waitForFinished(20000));
    out += program.readAllStandardOutput();
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 2);
    // Standard output holds nothing beyond the "- - -" line, and standard error is empty. So no
    // failed-connection report was written after the interrupt.
    QCOMPARE(QString::fromUtf8(out), QStringLiteral("- - -\n"));
    QCOMPARE(program.readAllStandardError(), QByteArray());
    QVERIFY(!QFileInfo::exists(staging));
    // Polled for up to 10000 ms, because the tunnel process may end a moment after the program
    // does.
    QTRY_COMPARE_WITH_TIMEOUT(ProcessesWith(tunnelLine), 0, 10000);
}

void TestCli::interruptAtPasswordPrompt_data()
{
    QTest::addColumn<QByteArray>("key");
    // Byte 0x03 is what Ctrl+C types. With the terminal's signal handling on, the line discipline
    // turns it into SIGINT for the program.
    QTest::newRow("Ctrl+C") << QByteArray("\x03");
    QTest::newRow("Ctrl+C after some of the password") << QByteArray("secr\x03");
}

// --password-stdin on a terminal: the prompt turns the echo off. Ctrl+C there gives the terminal its
// echo back and ends with exit code 2, as any stopped action does; nothing is started.
void TestCli::interruptAtPasswordPrompt()
{
    QFETCH(QByteArray, key);
    ScopedXdgDirs xdg;
    // The tunnel command would create this file. If it does not exist at the end, the tunnel was
    // never started.
    const QByteArray marker = QFile::encodeName(xdg.root() + QStringLiteral("/tunnel-started"));
    const QByteArray program(BRELO_EXECUTABLE);
    const QByteArray tunnel = "touch " + marker + " {port}";
    int terminal = -1;
    // forkpty gives the child a new pseudo-terminal as its controlling terminal and standard
    // streams. The parent gets the other end in terminal.
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    QVERIFY(pid >= 0);
    if (pid == 0) {
        execl(program.constData(), program.constData(), "--upload", "--port", "2222", "--tunnel", tunnel.constData(),
              "--password-stdin", "a.deb", static_cast<char *>(nullptr));
        // This is reached only when execl fails. _exit leaves the child without running the
        // parent's exit handlers.
        _exit(127);
    }
    // Runs on every way out of the test, QVERIFY returns included. If the child is still running
    // (WNOHANG returns 0), it is killed and reaped. The terminal descriptor is closed in every
    // case.
    struct Reaper {
        pid_t pid;
        int fd;
        ~Reaper()
        {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            ::close(fd);
        }
    } reaper{pid, terminal};

    // Everything the program writes to the terminal, read as it comes.
    QByteArray screen;
    // Waits at most 100 ms for output and adds at most 512 bytes per call. The QTRY loops below
    // call it over and over to keep screen filling.
    auto readSome = [&] {
        pollfd fd{terminal, POLLIN, 0};
        if (::poll(&fd, 1, 100) > 0) {
            char buffer[512];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n > 0)
                screen.append(buffer, n);
        }
    };
    const QByteArray prompt = QStringLiteral("Пароль root: ").toUtf8();
    QTRY_VERIFY_WITH_TIMEOUT((readSome(), screen.contains(prompt)), 20000);
    termios settings{};
    QCOMPARE(tcgetattr(terminal, &settings), 0);
    // The settings read through the terminal's other end show echo off once the prompt is up.
    QVERIFY(!(settings.c_lflag & ECHO)); // the password is not shown

    // The key bytes go to the program as typed input. "secr" comes first in one row, so the
    // interrupt arrives with part of a password already typed.
    QCOMPARE(::write(terminal, key.constData(), size_t(key.size())), ssize_t(key.size()));
    int status = 0;
    bool ended = false; // the check runs once more after the wait: reaped only once
    // QTRY evaluates its condition once more after it first holds. Without ended, that extra pass
    // would call waitpid on a child already reaped, and the check would fail.
    QTRY_VERIFY_WITH_TIMEOUT(ended || (readSome(), ended = ::waitpid(pid, &status, WNOHANG) == pid), 20000);
    // The program must catch SIGINT and exit on its own, so WIFEXITED holds and the status is 2.
    QVERIFY2(WIFEXITED(status), "ended by the signal, not by the program");
    QCOMPARE(WEXITSTATUS(status), 2);
    QCOMPARE(tcgetattr(terminal, &settings), 0);
    QVERIFY(settings.c_lflag & ECHO); // the terminal echoes again
    // With echo off, the typed "secr" never reaches the screen.
    QVERIFY(!screen.contains("secr"));
    QVERIFY(!QFile::exists(QFile::decodeName(marker)));
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
