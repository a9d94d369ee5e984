// The command lines run on the device: under sudo a hostile path still reaches dpkg as one argument
// and the password only as the first input line; the SFTP server's path is taken from the lookup's
// output; paths move from one layout's folders to another's.
#include "transfer/devicecommand.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Writes text to path and marks it owner-only read, write and execute, replacing any other
// permission bits, so the shell can run it through PATH. Returns false when the open fails or
// fewer bytes than text.size() were written.
bool WriteExecutable(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return false;
    // Closed before the permissions change so the whole script is on disk before anything runs it.
    file.close();
    return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

class TestDeviceCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void installUnderSudo_data();
    void installUnderSudo();
    void sftpServerFromLookup_data();
    void sftpServerFromLookup();
    void relocatedPath_data();
    void relocatedPath();
    void layouts();
};

void TestDeviceCommand::installUnderSudo_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::newRow("plain") << QStringLiteral("tweak.deb");
    // Every shell metacharacter in one name: if any reached a shell unquoted, a pwned file would
    // appear in the work folder, which the final entryList check catches.
    QTest::newRow("quotes, $(), backticks, ;") << QStringLiteral(
        "a 'b' \"c\" $(touch pwned1) `touch pwned2`; touch "
        "pwned3 #.deb");
    // A backslash before a single quote, a newline and a double backslash, to test escaping inside
    // quotes and across lines.
    QTest::newRow("backslashes and newline") << QStringLiteral("x\\'\n\\\\y.deb");
}

// A stand-in sudo checks its options, takes the first input line as the password and runs the rest
// of its arguments; a stand-in dpkg records its arguments.
void TestDeviceCommand::installUnderSudo()
{
    QFETCH(QString, fileName);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString bin = dir.filePath(QStringLiteral("bin"));
    const QString work = dir.filePath(QStringLiteral("work"));
    QVERIFY(QDir().mkpath(bin) && QDir().mkpath(work));
    QVERIFY(WriteExecutable(bin + QStringLiteral("/sudo"),
                            "#!/bin/sh\n"
                            "[ \"$1 $2 $3 $4\" = '-k -S -p ' ] || exit 90\n"
                            "shift 4\n"
                            "IFS= read -r pw\n"
                            "printf '%s' \"$pw\" > \"$SUDO_PW\"\n"
                            "exec \"$@\"\n"));
    QVERIFY(WriteExecutable(bin + QStringLiteral("/dpkg"),
                            "#!/bin/sh\n"
                            "printf '%s\\0' \"$@\" > \"$DPKG_ARGS\"\n"
                            "cat > \"$DPKG_INPUT\"\n"
                            "exit 3\n"));
    const QString path = work + QLatin1Char('/') + fileName;
    {
        QFile deb(path);
        QVERIFY2(deb.open(QIODevice::WriteOnly), qPrintable(path));
    }

    QProcess shell;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), bin + QStringLiteral(":/usr/bin:/bin"));
    env.insert(QStringLiteral("SUDO_PW"), dir.filePath(QStringLiteral("pw")));
    env.insert(QStringLiteral("DPKG_ARGS"), dir.filePath(QStringLiteral("args")));
    env.insert(QStringLiteral("DPKG_INPUT"), dir.filePath(QStringLiteral("input")));
    shell.setProcessEnvironment(env);
    // Running in the work folder makes any relative file that an injected command creates land
    // where the final check looks.
    shell.setWorkingDirectory(work);
    const QString commandLine = SudoCommandLine(InstallCommandLine(path, bin + QStringLiteral("/dpkg")));
    // The password must reach sudo only through its input, never through the command line.
    QVERIFY(!commandLine.contains(QLatin1String("s3cret")));
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), commandLine});
    QVERIFY(shell.waitForStarted());
    // The extra line after the password lets the test check that only what follows the password
    // line reaches dpkg.
    shell.write(SudoInput(QStringLiteral("s3cret pw")) + "after the password\n");
    shell.closeWriteChannel();
    QVERIFY(shell.waitForFinished(10000));

    // dpkg's status comes back through sudo and the shell.
    QCOMPARE(shell.exitCode(), 3);
    QFile pw(dir.filePath(QStringLiteral("pw")));
    QVERIFY(pw.open(QIODevice::ReadOnly));
    QCOMPARE(pw.readAll(), QByteArray("s3cret pw"));
    QFile args(dir.filePath(QStringLiteral("args")));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QList<QByteArray> received = args.readAll().split('\0');
    // Because every argument ends in a NUL, the split leaves one empty element at the end;
    // removing it leaves exactly the two arguments.
    QCOMPARE(received.takeLast(), QByteArray());
    QCOMPARE(received, (QList<QByteArray>{"-i", path.toUtf8()}));
    // The command gets only what follows the password line.
    QFile input(dir.filePath(QStringLiteral("input")));
    QVERIFY(input.open(QIODevice::ReadOnly));
    QCOMPARE(input.readAll(), QByteArray("after the password\n"));
    // The file is gone and no command hidden in its name ran.
    QCOMPARE(QDir(work).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList());
}

void TestDeviceCommand::sftpServerFromLookup_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("server");
    // With several lines the first absolute path wins, even when a second usual place follows.
    QTest::newRow("configured, then a usual place")
        << QStringLiteral("/var/jb/usr/libexec/sftp-server\n/usr/libexec/sftp-server\n")
        << QStringLiteral("/var/jb/usr/libexec/sftp-server");
    // The trailing CR is dropped along with the LF.
    QTest::newRow("CR LF") << QStringLiteral("/usr/libexec/sftp-server\r\n")
                           << QStringLiteral("/usr/libexec/sftp-server");
    // Non-path lines and leading spaces are skipped until a line that holds an absolute path.
    QTest::newRow("noise before the path") << QStringLiteral("sh: warning\n  /usr/lib/openssh/sftp-server\n")
                                           << QStringLiteral("/usr/lib/openssh/sftp-server");
    // No output and output without any absolute path both give an empty string.
    QTest::newRow("nothing found") << QString() << QString();
    QTest::newRow("no absolute path") << QStringLiteral("internal-sftp\n") << QString();
}

void TestDeviceCommand::sftpServerFromLookup()
{
    QFETCH(QString, output);
    QFETCH(QString, server);
    QCOMPARE(SftpServerFromLookup(output), server);
}

void TestDeviceCommand::relocatedPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<QString>("relocated");
    // The from prefix is swapped for to only when the path starts with it; here "/Applications/"
    // becomes "/var/jb/Applications/".
    QTest::newRow("bundle file") << QStringLiteral("/Applications/X.app/X") << QStringLiteral("/Applications/")
                                 << QStringLiteral("/var/jb/Applications/")
                                 << QStringLiteral("/var/jb/Applications/X.app/X");
    QTest::newRow("DEB") << QStringLiteral("/etc/a b.deb") << QStringLiteral("/etc/") << QStringLiteral("/var/tmp/")
                         << QStringLiteral("/var/tmp/a b.deb");
    QTest::newRow("other folder stays") << QStringLiteral("/etc/x.deb") << QStringLiteral("/Applications/")
                                        << QStringLiteral("/var/jb/Applications/") << QStringLiteral("/etc/x.deb");
    // "/Applications/" appears inside the path but not at its start, so the path comes back
    // unchanged.
    QTest::newRow("only a leading folder")
        << QStringLiteral("/x/Applications/y") << QStringLiteral("/Applications/")
        << QStringLiteral("/var/jb/Applications/") << QStringLiteral("/x/Applications/y");
}

void TestDeviceCommand::relocatedPath()
{
    QFETCH(QString, path);
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(QString, relocated);
    QCOMPARE(RelocatedPath(path, from, to), relocated);
}

// The older layout keeps the paths the program always used; the rootless one has all below /var/jb.
void TestDeviceCommand::layouts()
{
    const DeviceLayout rootful = DeviceLayout::Rootful();
    QVERIFY(!rootful.rootless);
    QCOMPARE(rootful.applicationsFolder, QStringLiteral("/Applications/"));
    QCOMPARE(rootful.debFolder, QStringLiteral("/etc/"));
    QCOMPARE(rootful.dpkg, QStringLiteral("dpkg"));
    QCOMPARE(rootful.companionCommandLine, QStringLiteral("/Applications/Brelo.app/Brelo justinit"));
    // InstallCommandLine without a dpkg argument must build the same line as with the rootful
    // layout's plain "dpkg".
    QCOMPARE(InstallCommandLine(QStringLiteral("/etc/a.deb")),
             InstallCommandLine(QStringLiteral("/etc/a.deb"), rootful.dpkg));
    const DeviceLayout rootless = DeviceLayout::Rootless();
    QVERIFY(rootless.rootless);
    QCOMPARE(rootless.applicationsFolder, QStringLiteral("/var/jb/Applications/"));
    QCOMPARE(rootless.debFolder, QStringLiteral("/var/tmp/"));
    QCOMPARE(rootless.dpkg, QStringLiteral("/var/jb/usr/bin/dpkg"));
    QCOMPARE(rootless.uicache, QStringLiteral("/var/jb/usr/bin/uicache"));
    QCOMPARE(rootless.companionCommandLine, QStringLiteral("/var/jb/Applications/Brelo.app/Brelo justinit"));
}

QTEST_GUILESS_MAIN(TestDeviceCommand)
#include "tst_devicecommand.moc"
