// The upload job's pieces that need no device: the install command as a real shell reads it, the
// splitting of device output, and the job's stops before anything reaches a device.
#include "support/testsupport.h"
#include "transfer/companion.h"
#include "transfer/devicecommand.h"
#include "transfer/uploadjob.h"
#include "transfer/workthread.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

// Each slot is one test; each slot ending in _data fills the row table that QTest runs its
// namesake once per row with, fetched by QFETCH.
class TestUploadJob : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void installCommandQuotesEveryName_data();
    void installCommandQuotesEveryName();
    void splitOutputLines_data();
    void splitOutputLines();
    void emptyListStopsWithMessage_data();
    void emptyListStopsWithMessage();
    void unreachableTunnelStopsBeforeAnyChange_data();
    void unreachableTunnelStopsBeforeAnyChange();
    void cancelDuringConnectStopsSilently();
};

// Every name must reach dpkg as one literal argument and then be removed. The rows cover blanks,
// both quote kinds, command substitution, separators, a newline, globs and variables, pipes and
// redirects, non-ASCII text and a leading dash.
void TestUploadJob::installCommandQuotesEveryName_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << QStringLiteral("pkg_1.0_all.deb");
    QTest::newRow("blanks") << QStringLiteral("my  package 1.0.deb");
    QTest::newRow("single quotes") << QStringLiteral("it's 'quoted'.deb");
    QTest::newRow("double quotes") << QStringLiteral("say \"hi\".deb");
    QTest::newRow("command substitution") << QStringLiteral("$(touch pwned).deb");
    QTest::newRow("backticks") << QStringLiteral("`touch pwned`.deb");
    QTest::newRow("semicolon") << QStringLiteral("a; touch pwned; b.deb");
    QTest::newRow("quote then command") << QStringLiteral("x'; touch pwned; echo '.deb");
    QTest::newRow("escaped quote") << QStringLiteral("x\\'; touch pwned #.deb");
    QTest::newRow("cyrillic") << QStringLiteral("пакет Ёжик.deb");
    QTest::newRow("newline") << QStringLiteral("line\ntouch pwned.deb");
    QTest::newRow("glob and variables") << QStringLiteral("* $HOME ${PATH} ?.deb");
    QTest::newRow("pipes and redirects") << QStringLiteral("a | touch pwned > b & c.deb");
    QTest::newRow("leading dash") << QStringLiteral("-rf.deb");
}

// The command runs in a real /bin/sh against a stand-in dpkg that records its arguments: dpkg must
// get exactly "-i" and the path, the file must be gone afterwards, and nothing else may run.
void TestUploadJob::installCommandQuotesEveryName()
{
    QFETCH(QString, fileName);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // bin holds the dpkg script found through PATH. work holds the package next to an unrelated
    // file, so the test can see that nothing else there changed.
    QDir().mkpath(dir.filePath(QStringLiteral("bin")));
    QDir().mkpath(dir.filePath(QStringLiteral("work")));
    const QString fakeDpkg = dir.filePath(QStringLiteral("bin/dpkg"));
    {
        QFile script(fakeDpkg);
        QVERIFY(script.open(QIODevice::WriteOnly));
        // Each argument is written followed by a NUL, so arguments holding blanks or newlines stay
        // apart in the record. The script writes one line to each stream and exits 1, so removal
        // is checked after a failed install.
        script.write(
            "#!/bin/sh\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$DPKG_ARGS\"\n"
            "echo 'dpkg says on stdout'\n"
            "echo 'dpkg complains on stderr' >&2\n"
            "exit 1\n");
    }
    // Without the owner execute bit, sh would not run the script when it finds it through PATH.
    QVERIFY(QFile::setPermissions(fakeDpkg, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const QString work = dir.filePath(QStringLiteral("work"));
    // A leading "-" can only come from a relative path; the job's paths start with /etc/.
    const bool relative = fileName.startsWith(QLatin1Char('-'));
    // With work as the working directory, a relative "-rf.deb" names the same file as hostPath,
    // which is always built absolute for creating and checking the file.
    const QString path = relative ? fileName : work + QLatin1Char('/') + fileName;
    const QString hostPath = work + QLatin1Char('/') + fileName;
    {
        QFile deb(hostPath);
        QVERIFY2(deb.open(QIODevice::WriteOnly), qPrintable(hostPath));
        // Only the file's existence matters; the script never reads these bytes.
        deb.write("!<arch>\n");
    }
    // keep.deb must outlive the command, so a name whose glob or separators reached the shell and
    // widened the removal would show up at the listing below.
    QFile keep(work + QStringLiteral("/keep.deb"));
    QVERIFY(keep.open(QIODevice::WriteOnly));
    keep.close();

    const QString argsFile = dir.filePath(QStringLiteral("args"));
    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The script's folder comes first, so the command's dpkg resolves to it. The system folders
    // keep ordinary tools reachable for the rest of the command.
    env.insert(QStringLiteral("PATH"), dir.filePath(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
    env.insert(QStringLiteral("DPKG_ARGS"), argsFile);
    shell.setProcessEnvironment(env);
    shell.setWorkingDirectory(work);
    // The whole line is one -c argument, so the shell parses it exactly once, the way a single
    // remote command line is parsed.
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), InstallCommandLine(path)});
    QVERIFY(shell.waitForFinished(10000));

    // dpkg's standard error reaches the output, in order, and nothing is left on the shell's stderr.
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()),
             QStringLiteral("dpkg says on stdout\ndpkg complains on stderr\n"));
    // An empty stderr shows that the command folds dpkg's stderr into stdout and that the shell
    // printed no parse errors of its own.
    QCOMPARE(shell.readAllStandardError(), QByteArray());

    QFile args(argsFile);
    QVERIFY(args.open(QIODevice::ReadOnly));
    // Each argument ends in a NUL, so the split leaves one empty piece at the end. takeLast drops
    // it and checks at the same time that the record ended cleanly.
    QList<QByteArray> received = args.readAll().split('\0');
    QCOMPARE(received.takeLast(), QByteArray());
    // For the "-rf.deb" row dpkg must see "./-rf.deb", so the name cannot read as an option.
    // Absolute paths arrive unchanged.
    const QString expectedPath = relative ? QStringLiteral("./") + path : path;
    QCOMPARE(received, (QList<QByteArray>{"-i", expectedPath.toUtf8()}));

    // Removed whatever dpkg's outcome (it failed here), and nothing else was touched or created.
    QVERIFY(!QFile::exists(hostPath));
    // Hidden and system entries are listed too, so a file made by a redirect, such as "b" from the
    // pipes row, fails the comparison.
    QStringList left = QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    QCOMPARE(left, QStringList{QStringLiteral("keep.deb")});
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("pwned"))));
}

// LF, CR LF and a lone CR each end a line. A break at the very end opens no empty last line, but
// empty lines between breaks stay. LF followed by CR is two breaks, so "a\n\rb" gives "a", "",
// "b".
void TestUploadJob::splitOutputLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("no break") << QStringLiteral("one") << QStringList{QStringLiteral("one")};
    QTest::newRow("LF at end opens no line") << QStringLiteral("one\n") << QStringList{QStringLiteral("one")};
    QTest::newRow("CR LF") << QStringLiteral("one\r\ntwo\r\n")
                           << QStringList{QStringLiteral("one"), QStringLiteral("two")};
    QTest::newRow("CR alone") << QStringLiteral("one\rtwo")
                              << QStringList{QStringLiteral("one"), QStringLiteral("two")};
    QTest::newRow("mixed") << QStringLiteral("a\nb\r\nc\rd")
                           << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"),
                                          QStringLiteral("d")};
    QTest::newRow("empty line kept") << QStringLiteral("a\n\nb")
                                     << QStringList{QStringLiteral("a"), QString(), QStringLiteral("b")};
    QTest::newRow("LF CR is two breaks") << QStringLiteral("a\n\rb")
                                         << QStringList{QStringLiteral("a"), QString(), QStringLiteral("b")};
    QTest::newRow("lone break") << QStringLiteral("\n") << QStringList{QString()};
    QTest::newRow("dpkg") << QStringLiteral(
        "Selecting previously unselected package ёж.\r\n"
        "(Reading database ... 5 files)\r\n")
                          << QStringList{QStringLiteral("Selecting previously unselected package ёж."),
                                         QStringLiteral("(Reading database ... 5 files)")};
}

void TestUploadJob::splitOutputLines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(SplitOutputLines(text), lines);
}

// A list with no rows and a list whose first row is empty both count as nothing chosen.
void TestUploadJob::emptyListStopsWithMessage_data()
{
    QTest::addColumn<QStringList>("list");
    QTest::newRow("no rows") << QStringList();
    QTest::newRow("empty first row") << QStringList{QString()};
}

void TestUploadJob::emptyListStopsWithMessage()
{
    QFETCH(QStringList, list);
    // xdg.root() gives each test its own folder, under which the staging path is built.
    ScopedXdgDirs xdg;
    RecordingReporter reporter;
    ActionInputs inputs;
    inputs.uploadList = list;
    inputs.stagingDir = xdg.root() + QStringLiteral("/staging");
    UploadJob job(inputs, reporter);
    // The job stops at once, and the single message is all that is reported: no log line, error or
    // button event comes first.
    QCOMPARE(job.Run(), ActionOutcome::Stopped);
    QCOMPARE(reporter.events(), QStringList{QStringLiteral("msg:Выберите хотя бы один файл!")});
}

// Both action kinds run through the same tunnel probe, so each must stop the same way.
void TestUploadJob::unreachableTunnelStopsBeforeAnyChange_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("upload") << int(ActionKind::Upload);
    QTest::newRow("companion") << int(ActionKind::Companion);
}

// Nothing listens behind the tunnel port: the probe's message box, and neither the log nor the
// buttons change.
void TestUploadJob::unreachableTunnelStopsBeforeAnyChange()
{
    QFETCH(int, kind);
    ScopedXdgDirs xdg;
    // Listening and then closing yields a port number that had a listener a moment ago and now has
    // none, so a connection to it is refused.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();

    RecordingReporter reporter;
    ActionInputs inputs;
    inputs.uploadList = {QStringLiteral("/nowhere/a.deb")};
    inputs.stagingDir = xdg.root() + QStringLiteral("/staging");
    inputs.connection.portText = QString::number(port);
    // true ignores its arguments and exits, so no tunnel is opened and the probe meets only the
    // closed port.
    inputs.connection.tunnelCommand = QStringLiteral("true {port}");
    // The job runs on its own thread. wait bounds the whole run at 30 s, and Outcome is read only
    // after the thread has finished.
    TWorkThread thread(ActionKind(kind), inputs, reporter);
    thread.start();
    QVERIFY(thread.wait(30000));
    QCOMPARE(thread.Outcome(), ActionOutcome::Stopped);
    // Only the clearing of the error list and the probe's message appear. Their order is part of
    // the check.
    QCOMPARE(reporter.events(),
             (QStringList{QStringLiteral("errors:clear"),
                          QStringLiteral("msg:Не удалось запустить iTunnel, проверьте, присутствуют ли в "
                                         "папке с программой подпапка itunnel")}));
}

// The window closes while the job waits to connect: the job ends without the failure reports of a
// refused connection, and the staging folder is gone.
void TestUploadJob::cancelDuringConnectStopsSilently()
{
    ScopedXdgDirs xdg;
    // Answers on TCP, so the probe passes, but never speaks SSH.
    QTcpServer mute;
    QVERIFY(mute.listen(QHostAddress::LocalHost));
    QTemporaryDir files;
    const QString deb = files.filePath(QStringLiteral("a.deb"));
    QFile debFile(deb);
    QVERIFY(debFile.open(QIODevice::WriteOnly));
    debFile.close();
    const QString staging = xdg.root() + QStringLiteral("/staging");
    // A folder left from an earlier run proves that the whole staging folder is removed on cancel,
    // not only what this run created.
    QVERIFY(QDir().mkpath(staging + QStringLiteral("/Old.app")));

    RecordingReporter reporter;
    ActionInputs inputs;
    inputs.uploadList = {deb};
    inputs.stagingDir = staging;
    inputs.connection.portText = QString::number(mute.serverPort());
    inputs.connection.tunnelCommand = QStringLiteral("true {port}");
    TWorkThread thread(ActionKind::Upload, inputs, reporter);
    thread.start();
    // QTRY_VERIFY keeps processing events and polls until the "- - -" log line appears. The test
    // takes that line as the point where the job waits on the silent server.
    QTRY_VERIFY(reporter.logLines().contains(QStringLiteral("- - -")));
    // Cancel is called from the test thread while the job's thread is still blocked on the
    // connection.
    thread.Cancel();
    QVERIFY(thread.wait(30000));
    QCOMPARE(thread.Outcome(), ActionOutcome::Stopped);

    const QStringList events = reporter.events();
    // A cancel must not look like a refused connection, so the connection error log line, detail
    // lines, error lines and the request to show the error list are all absent.
    QVERIFY2(!events.contains(QStringLiteral("log:Ошибка при подключении!")), qPrintable(events.join('\n')));
    for (const QString &e : events) {
        QVERIFY2(!e.startsWith(QLatin1String("details:")), qPrintable(e));
        QVERIFY2(!e.startsWith(QLatin1String("err:")), qPrintable(e));
        QVERIFY2(e != QLatin1String("errors:show"), qPrintable(e));
    }
    QVERIFY(!QFileInfo::exists(staging));
}

QTEST_GUILESS_MAIN(TestUploadJob)
#include "tst_uploadjob.moc"
