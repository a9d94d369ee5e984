/*
 * Checks how WinePrefix reads string values from a prefix's registry file and maps Windows paths
 * to host paths, and how AppleComponents uses both to find a program and its version text. Each
 * case builds a throwaway prefix in a QTemporaryDir with WriteWinePrefix, which takes the 64-bit
 * flag, the registry text and the files to place. It then queries a fresh WinePrefix or
 * AppleComponents object. Registry fixtures are raw registry-file text, so every backslash is
 * doubled in the C++ literal. AppleComponents reports an empty executable path until
 * LocateAppleComponents runs, and each call takes the prefix from WINEPREFIX, or from .wine under
 * HOME when that is unset or empty.
 */
#include "envcheck/applecomponents.h"
#include "envcheck/wineprefix.h"
#include "support/testsupport.h"
#include "support/winefixture.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {
using Files = QList<QPair<QString, QByteArray>>;

// Key paths as ReadMachineString takes them, with single backslashes; kITunesKey keeps a leading
// backslash, which the "leading backslash" row shows is accepted.
const QString kWindowsKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
const QString kITunesKey = QStringLiteral("\\SOFTWARE\\Apple Computer, Inc.\\iTunes");

// The Program Files folders as a fresh 64-bit prefix has them: the 64-bit one first, then the
// 32-bit view below Wow6432Node.
const QByteArray kProgramFiles =
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion] 1700000000\n"
    "#time=1da2b3c4d5e6f70\n"
    "\"CommonFilesDir\"=\"C:\\\\Program Files\\\\Common Files\"\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files\"\n"
    "\n"
    "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion] 1700000000\n"
    "\"ProgramFilesDir\"=\"C:\\\\Program Files (x86)\"\n"
    "\n";

// Builds one registry section holding a single value line, placed under Wow6432Node when win64 is
// set; the trailing blank line ends the section, so the result can be appended to kProgramFiles.
QByteArray ITunesKey(const QByteArray &valueLine, bool win64 = false)
{
    return QByteArray("[Software\\\\") + (win64 ? "Wow6432Node\\\\" : "")
           + "Apple Computer, Inc.\\\\iTunes] 1700000000\n" + valueLine + "\n\n";
}
} // namespace

class TestAppleComponents : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void readMachineString_data();
    void readMachineString();
    void registryFileMissingOrNotAFile();
    void hostPath_data();
    void hostPath();
    void lookUp_data();
    void lookUp();
    void lookUpFollowsEnvironment();
};

// Each row gives the prefix kind, the registry text, the key and value name to ask for, and the
// expected text, where an empty QString means nothing was found.
void TestAppleComponents::readMachineString_data()
{
    QTest::addColumn<bool>("win64");
    QTest::addColumn<QByteArray>("registry");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    const QString programFolder = QStringLiteral("ProgramFolder");
    QTest::newRow("32-bit prefix") << false << kProgramFiles << kWindowsKey << QStringLiteral("ProgramFilesDir")
                                   << QStringLiteral("C:\\Program Files");
    // In a 64-bit prefix the lookup reads the Wow6432Node copy of the key, so the same key and
    // value give the (x86) folder instead of the 64-bit one.
    QTest::newRow("64-bit prefix reads the 32-bit view")
        << true << kProgramFiles << kWindowsKey << QStringLiteral("ProgramFilesDir")
        << QStringLiteral("C:\\Program Files (x86)");
    // With only the plain key present, a 64-bit prefix finds nothing: the lookup does not fall
    // back from the 32-bit view to the 64-bit one.
    QTest::newRow("64-bit prefix without the 32-bit key")
        << true << ITunesKey("\"ProgramFolder\"=\"iTunes\\\\\"") << kITunesKey << programFolder << QString();
    QTest::newRow("names compared without case")
        << false << kProgramFiles << QStringLiteral("software\\MICROSOFT\\windows\\currentVersion")
        << QStringLiteral("programfilesdir") << QStringLiteral("C:\\Program Files");
    QTest::newRow("leading backslash") << false << ITunesKey("\"ProgramFolder\"=\"iTunes\\\\\"") << kITunesKey
                                       << programFolder << QStringLiteral("iTunes\\");
    // The value mixes hex escapes of different widths, escaped quotes and backslashes, an octal
    // escape and a literal tab; the expected text shows how each form is decoded.
    QTest::newRow("escapes") << false
                             << ITunesKey("\"ProgramFolder\"=\"\\x0410\\x43f\\x0444a \\\"q\\\" \\\\t\\101\\t|\"")
                             << kITunesKey << programFolder << QStringLiteral("Апфa \"q\" \\tA\t|");
    QTest::newRow("UTF-8 text") << false << ITunesKey("\"ProgramFolder\"=\"Программы\\\\\"") << kITunesKey
                                << programFolder << QStringLiteral("Программы\\");
    QTest::newRow("escaped name") << false << ITunesKey("\"Program\\\"Folder\"=\"x\"") << kITunesKey
                                  << QStringLiteral("Program\"Folder") << QStringLiteral("x");
    // str(2): marks an expandable string, and the text comes back with %ProgramFiles% left as
    // written.
    QTest::newRow("expandable string, not expanded")
        << false << ITunesKey("\"ProgramFolder\"=str(2):\"%ProgramFiles%\\\\iTunes\\\\\"") << kITunesKey
        << programFolder << QStringLiteral("%ProgramFiles%\\iTunes\\");
    // A dword value is not turned into text; asking for it as a string gives empty text.
    QTest::newRow("number is not a string")
        << false << ITunesKey("\"ProgramFolder\"=dword:00000001") << kITunesKey << programFolder << QString();
    // The default value, written as @, is asked for with an empty value name.
    QTest::newRow("default value") << false << ITunesKey("@=\"default\"") << kITunesKey << QString()
                                   << QStringLiteral("default");
    // Only the exact key's own section counts, so a section for a deeper key sharing the same
    // prefix does not match.
    QTest::newRow("value of a subkey is not the key's")
        << false << QByteArray("[Software\\\\Apple Computer, Inc.\\\\iTunes\\\\Sub] 1\n\"ProgramFolder\"=\"no\"\n")
        << kITunesKey << programFolder << QString();
    // A bracket escaped with a backslash inside the section header is part of the key name and
    // does not close the header.
    QTest::newRow("key name with a bracket")
        << false << QByteArray("[Software\\\\A\\]B] 1\n\"v\"=\"in\"\n") << QStringLiteral("SOFTWARE\\A]B")
        << QStringLiteral("v") << QStringLiteral("in");
    // Same fixture with CRLF line ends, so the parser must drop the \r before matching names and
    // values.
    QByteArray crlf = kProgramFiles;
    crlf.replace("\n", "\r\n");
    QTest::newRow("CRLF line ends") << false << crlf << kWindowsKey << QStringLiteral("ProgramFilesDir")
                                    << QStringLiteral("C:\\Program Files");
    QTest::newRow("missing value") << false << kProgramFiles << kWindowsKey << QStringLiteral("NoSuchValue")
                                   << QString();
    QTest::newRow("missing key") << false << kProgramFiles << kITunesKey << programFolder << QString();
}

// Writes a prefix of the given kind holding the row's registry text, then reads it back through a
// new WinePrefix built on that folder.
void TestAppleComponents::readMachineString()
{
    QFETCH(bool, win64);
    QFETCH(QByteArray, registry);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    QVERIFY(WriteWinePrefix(dir.path(), win64, registry));
    QCOMPARE(WinePrefix(dir.path()).ReadMachineString(key, value), expected);
}

// Reading must give empty text rather than fail when system.reg is missing, when it is a folder,
// and when the prefix folder itself does not exist.
void TestAppleComponents::registryFileMissingOrNotAFile()
{
    QTemporaryDir dir;
    const WinePrefix prefix(dir.path());
    QCOMPARE(prefix.ReadMachineString(kWindowsKey, QStringLiteral("ProgramFilesDir")), QString());
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("system.reg")));
    QCOMPARE(prefix.ReadMachineString(kWindowsKey, QStringLiteral("ProgramFilesDir")), QString());
    QCOMPARE(WinePrefix(dir.filePath(QStringLiteral("missing")))
                 .ReadMachineString(kWindowsKey, QStringLiteral("ProgramFilesDir")),
             QString());
}

// Expected paths are relative to the prefix and are joined with its path in hostPath; rows cover
// drive C under drive_c, a drive found only through dosdevices, and inputs without a drive root,
// which give empty text.
void TestAppleComponents::hostPath_data()
{
    QTest::addColumn<QString>("windowsPath");
    QTest::addColumn<QString>("expected"); // below the prefix; empty for no path

    const QString iTunes = QStringLiteral("drive_c/Program Files (x86)/iTunes/iTunes.exe");
    QTest::newRow("drive C") << QStringLiteral("C:\\Program Files (x86)\\iTunes\\iTunes.exe") << iTunes;
    QTest::newRow("other case") << QStringLiteral("c:\\PROGRAM FILES (X86)\\itunes\\ITUNES.EXE") << iTunes;
    QTest::newRow("forward slashes") << QStringLiteral("C:/Program Files (x86)/iTunes/iTunes.exe") << iTunes;
    // Going above the drive root stays at the root: C:\Windows\..\.. resolves to C:\, so the path
    // lands in Program Files (x86) as in the first row.
    QTest::newRow("dot parts") << QStringLiteral("C:\\Windows\\..\\..\\Program Files (x86)\\.\\iTunes\\iTunes.exe")
                               << iTunes;
    // When no file exists on disk, the parts keep the case they were written in.
    QTest::newRow("missing file kept as written")
        << QStringLiteral("C:\\Missing\\iTunes.exe") << QStringLiteral("drive_c/Missing/iTunes.exe");
    // D: exists only as the dosdevices/d: link to another folder; the result stays below that
    // link, and the upper-case parts are matched to Apps and x.exe on disk.
    QTest::newRow("drive from dosdevices")
        << QStringLiteral("D:\\APPS\\X.EXE") << QStringLiteral("dosdevices/d:/Apps/x.exe");
    QTest::newRow("unknown drive") << QStringLiteral("E:\\x.exe") << QString();
    QTest::newRow("no drive") << QStringLiteral("\\iTunes.exe") << QString();
    QTest::newRow("relative") << QStringLiteral("iTunes.exe") << QString();
    // A drive letter with no backslash after it has no root and is rejected like a relative path.
    QTest::newRow("drive-relative") << QStringLiteral("C:iTunes.exe") << QString();
    QTest::newRow("empty") << QString() << QString();
}

void TestAppleComponents::hostPath()
{
    QFETCH(QString, windowsPath);
    QFETCH(QString, expected);
    QTemporaryDir prefix;
    QTemporaryDir otherDrive;
    // Places the file the drive C rows resolve to, plus win.ini so that drive_c/windows exists.
    QVERIFY(WriteWinePrefix(prefix.path(), true, {},
                            {{QStringLiteral("drive_c/Program Files (x86)/iTunes/iTunes.exe"), "x"},
                             {QStringLiteral("drive_c/windows/win.ini"), "x"}}));
    // Builds the second drive: an empty Apps/x.exe in its own folder, linked into the prefix as
    // dosdevices/d:.
    QVERIFY(QDir().mkpath(otherDrive.filePath(QStringLiteral("Apps"))));
    QFile program(otherDrive.filePath(QStringLiteral("Apps/x.exe")));
    QVERIFY(program.open(QIODevice::WriteOnly));
    QVERIFY(QDir().mkpath(prefix.filePath(QStringLiteral("dosdevices"))));
    QVERIFY(QFile::link(otherDrive.path(), prefix.filePath(QStringLiteral("dosdevices/d:"))));

    const QString mapped = WinePrefix(prefix.path()).HostPath(windowsPath);
    // An empty expected value means HostPath must return a null QString, not the prefix folder.
    QCOMPARE(mapped, expected.isEmpty() ? QString() : prefix.filePath(expected));
}

// Each row gives the prefix kind, registry text and files to place, then the expected
// ReadProgramFilesDir result, executable path and version text.
void TestAppleComponents::lookUp_data()
{
    QTest::addColumn<bool>("win64");
    QTest::addColumn<QByteArray>("registry");
    QTest::addColumn<Files>("files");
    QTest::addColumn<QString>("programFiles");
    QTest::addColumn<QString>("exePath");
    QTest::addColumn<QString>("version");

    const QByteArray iTunesExe = PeFileWithVersion(SimpleVersion(QStringLiteral("12.13.2.3")));
    const QString programFilesX86 = QStringLiteral("C:\\Program Files (x86)");
    const QString installedPath = QStringLiteral("C:\\Program Files (x86)\\iTunes\\iTunes.exe");
    const Files installed{{QStringLiteral("drive_c/Program Files (x86)/iTunes/iTunes.exe"), iTunesExe}};
    const QByteArray folder = "\"ProgramFolder\"=\"iTunes\\\\\"";

    QTest::newRow("installed in a 64-bit prefix") << true << kProgramFiles + ITunesKey(folder, true) << installed
                                                  << programFilesX86 << installedPath << QStringLiteral("12.13.2.3");
    QTest::newRow("installed in a 32-bit prefix")
        << false << kProgramFiles + ITunesKey(folder, false)
        << Files{{QStringLiteral("drive_c/Program Files/iTunes/iTunes.exe"), iTunesExe}}
        << QStringLiteral("C:\\Program Files") << QStringLiteral("C:\\Program Files\\iTunes\\iTunes.exe")
        << QStringLiteral("12.13.2.3");
    // Without the key the path is still built, from the Program Files folder and the file name
    // alone, while the version stays empty.
    QTest::newRow("not installed") << true << kProgramFiles << Files{} << programFilesX86
                                   << QStringLiteral("C:\\Program Files (x86)\\iTunes.exe") << QString();
    // A folder value without a closing backslash still gets a separator before the file name.
    QTest::newRow("folder without closing backslash")
        << true << kProgramFiles + ITunesKey("\"ProgramFolder\"=\"iTunes\"", true) << installed << programFilesX86
        << installedPath << QStringLiteral("12.13.2.3");
    // A folder value holding a whole path with a drive is used as it is instead of being joined
    // below Program Files.
    QTest::newRow("folder as a whole path")
        << true << kProgramFiles + ITunesKey("\"ProgramFolder\"=\"C:\\\\Apple\\\\iTunes\\\\\"", true)
        << Files{{QStringLiteral("drive_c/Apple/iTunes/iTunes.exe"), iTunesExe}} << programFilesX86
        << QStringLiteral("C:\\Apple\\iTunes\\iTunes.exe") << QStringLiteral("12.13.2.3");
    // The program exists but has no version resource, so the path is found and the version text is
    // empty.
    QTest::newRow("program without version")
        << true << kProgramFiles + ITunesKey(folder, true) << Files{{installed.first().first, PeFileWithoutResources()}}
        << programFilesX86 << installedPath << QString();
}

// Checks that the path stays empty before LocateAppleComponents, while ReadProgramFilesDir works
// without it.
void TestAppleComponents::lookUp()
{
    QFETCH(bool, win64);
    QFETCH(QByteArray, registry);
    QFETCH(Files, files);
    QFETCH(QString, programFiles);
    QFETCH(QString, exePath);
    QFETCH(QString, version);
    QTemporaryDir dir;
    QVERIFY(WriteWinePrefix(dir.path(), win64, registry, files));

    AppleComponents components{WinePrefix(dir.path())};
    QCOMPARE(components.ITunesExePath(), QString());
    QCOMPARE(components.ReadProgramFilesDir(), programFiles);
    components.LocateAppleComponents();
    QCOMPARE(components.ITunesExePath(), exePath);
    QCOMPARE(components.ITunesVersionText(), version);
}

// Two prefixes hold the same install with versions 1.0 and 2.0, one as .wine under the temporary
// HOME; one AppleComponents object is reused, so each locate call must read the environment again
// and drop the last result, as the final step's empty version after 1.0 shows.
void TestAppleComponents::lookUpFollowsEnvironment()
{
    QTemporaryDir home;
    QTemporaryDir other;
    const QByteArray registry = kProgramFiles + ITunesKey("\"ProgramFolder\"=\"iTunes\\\\\"", true);
    const QString exe = QStringLiteral("drive_c/Program Files (x86)/iTunes/iTunes.exe");
    QVERIFY(WriteWinePrefix(home.filePath(QStringLiteral(".wine")), true, registry,
                            {{exe, PeFileWithVersion(SimpleVersion(QStringLiteral("1.0")))}}));
    QVERIFY(WriteWinePrefix(other.path(), true, registry,
                            {{exe, PeFileWithVersion(SimpleVersion(QStringLiteral("2.0")))}}));

    ScopedEnvironmentVariable homeVariable("HOME", QFile::encodeName(home.path()));
    AppleComponents components;
    const std::pair<QByteArray, QString> steps[] = {
        {QFile::encodeName(other.path()), QStringLiteral("2.0")}, // $WINEPREFIX
        {QByteArray(), QStringLiteral("1.0")},                    // unset: ~/.wine
        {QByteArray(""), QStringLiteral("1.0")},                  // empty counts as unset
        {QFile::encodeName(home.filePath(QStringLiteral("none"))), QString()},
    };
    for (const auto &[prefix, version] : steps) {
        // Declared inside the loop, so each step sets WINEPREFIX only for its own locate call.
        ScopedEnvironmentVariable winePrefix("WINEPREFIX", prefix);
        components.LocateAppleComponents();
        QCOMPARE(components.ITunesVersionText(), version);
    }
}

QTEST_GUILESS_MAIN(TestAppleComponents)
#include "tst_applecomponents.moc"
