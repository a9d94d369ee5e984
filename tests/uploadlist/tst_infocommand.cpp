/*
 * Runs the built program with --info on archives written into a scoped XDG directory and checks
 * what it prints. A readable package gives one "key<TAB>value" line per pair of the top dictionary
 * on standard output and exit code 0. A package that cannot be read gives a single message line on
 * standard error and exit code 2. Wrong arguments give the usage line and exit code 64. Each test
 * writes its archive with WriteIpa, runs it through RunInfo and compares the captured streams
 * exactly, so any extra output fails.
 */
#include "support/testsupport.h"
#include "support/zipwriter.h"
#include "uploadlist/plistfixtures.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>

namespace {

// Outcome of one run. When the program did not finish normally, exitCode stays -1 and both texts
// stay empty, so every check on a hung or crashed run fails.
struct Run {
    int exitCode = -1;
    QString out;
    QString err;
};

Run RunInfo(const QStringList &args)
{
    QProcess process;
    // --info always comes first, followed by the test's own arguments, which may be none or
    // several.
    process.start(QStringLiteral(BRELO_EXECUTABLE), QStringList{QStringLiteral("--info")} + args);
    Run run;
    // A run longer than 60 seconds, or one ended by a signal, is killed and waited for so that no
    // child outlives the test, and the default Run is returned.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitCode();
    // Both streams are decoded as UTF-8, so Cyrillic names and messages compare directly with
    // QString literals.
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

} // namespace

// The headless twin of the package-information dialog, run as the built program.
class TestInfoCommand : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void printsThePairs();
    void printsAConvertedBinaryPlist();
    void escapesControlCharacters();
    void failures_data();
    void failures();
    void wrongUsage_data();
    void wrongUsage();

private:
    QString WriteIpa(const QString &name, const QList<ZipEntrySpec> &entries);
    // Created once in initTestCase and kept for every test, so all archives land under its root.
    std::unique_ptr<ScopedXdgDirs> m_xdg;
};

void TestInfoCommand::initTestCase()
{
    m_xdg = std::make_unique<ScopedXdgDirs>();
    // Every test launches this binary, so failing here stops the whole case before any run.
    QVERIFY(QFile::exists(QStringLiteral(BRELO_EXECUTABLE)));
}

QString TestInfoCommand::WriteIpa(const QString &name, const QList<ZipEntrySpec> &entries)
{
    const QString path = m_xdg->root() + QLatin1Char('/') + name;
    // An empty path is returned when the archive cannot be written.
    return WriteZip(path, entries) ? path : QString();
}

void TestInfoCommand::printsThePairs()
{
    QByteArray plist = PlistFixtures::XmlInfoPlist();
    // a value with line breaks and tabs still takes one line
    plist.replace("</dict>\n</plist>", "\t<key>Blob</key>\n\t<data>\n\tAAEC\n\t</data>\n</dict>\n</plist>");
    const QString ipa = WriteIpa(QStringLiteral("Demo.ipa"),
                                 {ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), plist)});
    const Run run = RunInfo({ipa});
    QCOMPARE(run.exitCode, 0);
    // A successful run writes nothing to standard error.
    QCOMPARE(run.err, QString());
    const QString notPlain = QString::fromUtf8(PlistFixtures::kNotPlain);
    // The expected output follows the dictionary order. Both duplicate CFBundleVersion keys
    // appear, and the integer prints as 42. The empty string, the array and the nested dictionary
    // all print the kNotPlain placeholder. The data value keeps its raw element text, with its
    // newlines and tabs written as backslash escapes.
    QCOMPARE(run.out, QStringLiteral("CFBundleIdentifier\tcom.example.demo\n"
                                     "CFBundleDisplayName\tДемо\n"
                                     "UIRequiresFullScreen\ttrue\n"
                                     "LSRequiresIPhoneOS\tfalse\n"
                                     "CFBundleSignature\t%1\n"
                                     "UIDeviceFamily\t%1\n"
                                     "CFBundleIcons\t%1\n"
                                     "CFBundleVersion\t42\n"
                                     "CFBundleVersion\tduplicate keys stay\n"
                                     "Blob\t\\n\\tAAEC\\n\\t\n")
                          .arg(notPlain));
}

void TestInfoCommand::printsAConvertedBinaryPlist()
{
    // The upper-case .IPA extension is accepted too, and the archive holds the binary fixture,
    // which must be converted before its pairs are read.
    const QString ipa = WriteIpa(
        QStringLiteral("Binary.IPA"),
        {ZipEntrySpec::File(QStringLiteral("Payload/B.app/Info.plist"), PlistFixtures::BinaryInfoPlist())});
    const Run run = RunInfo({ipa});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith(QStringLiteral("CFBundleIdentifier\tcom.example.bin\nCFBundleName\tБинарь\n")),
             qPrintable(run.out));
    // Six newlines mean exactly the fixture's six pairs and no extra line.
    QCOMPARE(run.out.count(QLatin1Char('\n')), 6);
}

// Keys and values come from the file: a control character in them is shown, not obeyed. XML allows
// DEL and the C1 range (U+009B starts a control sequence on some terminals); the C0 range it does not.
void TestInfoCommand::escapesControlCharacters()
{
    const QByteArray plist =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>Name\xc2\x9b"
        "2J</key><string>\x7f"
        "back\\slash</string></dict></plist>";
    const QString ipa = WriteIpa(QStringLiteral("Escapes.ipa"),
                                 {ZipEntrySpec::File(QStringLiteral("Payload/E.app/Info.plist"), plist)});
    const Run run = RunInfo({ipa});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.out, QStringLiteral("Name\\u009b2J\t\\x7fback\\\\slash\n"));
}

void TestInfoCommand::failures_data()
{
    // "case_" selects how Failing.ipa is prepared, and "message" is the whole expected standard
    // error, trailing newline included.
    QTest::addColumn<QString>("case_");
    QTest::addColumn<QString>("message");
    QTest::newRow("not an archive") << "broken"
                                    << "Ошибка при распаковке\n";
    // No branch in failures matches "missing", so the removed path stays absent.
    QTest::newRow("missing file") << "missing"
                                  << "Ошибка при распаковке\n";
    QTest::newRow("no Info.plist") << "none"
                                   << "В архиве нет файла Info.plist\n";
    QTest::newRow("binary does not convert") << "bplist"
                                             << "Ошибка при конвертировании binary в text\n";
    QTest::newRow("FIFO named like an IPA") << "fifo"
                                            << "Ошибка при распаковке\n";
}

void TestInfoCommand::failures()
{
    QFETCH(QString, case_);
    QFETCH(QString, message);
    QString ipa = m_xdg->root() + QStringLiteral("/Failing.ipa");
    // Removes whatever an earlier row left at the same path; mkfifo in particular fails if the
    // name already exists.
    QFile::remove(ipa);
    if (case_ == QLatin1String("broken")) {
        QFile file(ipa);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("no archive");
    } else if (case_ == QLatin1String("none")) {
        ipa = WriteIpa(QStringLiteral("Failing.ipa"),
                       {ZipEntrySpec::File(QStringLiteral("Payload/D.app/InfoPlist.strings"), "x")});
    } else if (case_ == QLatin1String("fifo")) {
        // A FIFO blocks a reader until a writer appears. A program that opened it as a regular
        // file would hang until RunInfo's 60-second limit and end with -1 instead of 2.
        QCOMPARE(::mkfifo(QFile::encodeName(ipa).constData(), 0600), 0);
    } else if (case_ == QLatin1String("bplist")) {
        ipa = WriteIpa(QStringLiteral("Failing.ipa"),
                       {ZipEntrySpec::File(QStringLiteral("Payload/D.app/Info.plist"), "bplist00?")});
    }
    const Run run = RunInfo({ipa});
    // Every failure ends with exit code 2 and nothing on standard output.
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, message);
}

void TestInfoCommand::wrongUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no file") << QStringList();
    QTest::newRow("two files") << QStringList({QStringLiteral("a.ipa"), QStringLiteral("b.ipa")});
    // None of these paths exists, so the usage message must come from checking the arguments
    // alone, before any file is opened.
    QTest::newRow("not an IPA") << QStringList({QStringLiteral("tool.deb")});
}

void TestInfoCommand::wrongUsage()
{
    QFETCH(QStringList, args);
    const Run run = RunInfo(args);
    // Wrong arguments exit with 64, distinct from the 2 of a package that fails to read.
    QCOMPARE(run.exitCode, 64);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err, QStringLiteral("Usage: brelo-upload --info FILE.ipa\n"));
}

QTEST_GUILESS_MAIN(TestInfoCommand)
#include "tst_infocommand.moc"
