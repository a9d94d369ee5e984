// What the command-line front end writes for each report: log lines on standard output, error lines,
// message boxes and error details on standard error in a form a script can read, and progress only
// on a terminal.
#include "cli/clireporter.h"
#include "report/transferplan.h"
#include "support/testsupport.h"

#include <QtTest>

#include <cstdio>

namespace {

// A pair of real streams standing in for standard output and standard error.
struct Streams {
    // std::tmpfile gives a real FILE that has no name and is removed when closed, so the reporter
    // writes through the same calls it uses on a real stream.
    FILE *out = std::tmpfile();
    FILE *err = std::tmpfile();
    ~Streams()
    {
        std::fclose(out);
        std::fclose(err);
    }
    // Flushes the stream and rewinds it, then reads to the end. Each call therefore returns
    // everything written so far, not only what came after the last read.
    static QString Read(FILE *f)
    {
        std::fflush(f);
        std::rewind(f);
        QByteArray bytes;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            bytes.append(buffer, qsizetype(n));
        return QString::fromUtf8(bytes);
    }
    QString Out() const { return Read(out); }
    QString Err() const { return Read(err); }
};

// A carriage return followed by the terminal sequence that erases to the end of the line. On a
// terminal the reporter writes it before each progress line and before other output while a
// progress line is showing.
const QString kWipe = QStringLiteral("\r\x1b[K");

} // namespace

class TestCliReporter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void linesGoToTheirStreams();
    void errorCountFollowsTheAction();
    void progressOnlyOnATerminal_data();
    void progressOnlyOnATerminal();
    void controlCharactersAreShownNotObeyed_data();
    void controlCharactersAreShownNotObeyed();
};

// Log lines go to standard output, and an empty log line gives an empty line. Error lines,
// messages and details go to standard error with their prefixes. A message is split at "\r\n" into
// two lines. Empty details and the tab, busy and button calls write nothing.
void TestCliReporter::linesGoToTheirStreams()
{
    Streams s;
    // false: the streams are not a terminal, so no progress and no wipes are expected.
    CliReporter reporter(s.out, s.err, false);
    reporter.ResetLog();
    reporter.AddLogLine(QStringLiteral("Распаковка: Демо.ipa"));
    reporter.AddErrorLine(QStringLiteral("Ошибка при закачке: /Applications/A.app/x"), 2);
    reporter.AddLogLine(QString());
    reporter.AddErrorLine(QStringLiteral("Ошибка при создании или уже существует: /Applications/A.app/"), 1);
    reporter.AddErrorLine(QStringLiteral("Ошибка при закрытии сессии"), 0);
    reporter.ShowMessage(QStringLiteral("Уже есть в списке: \r\n/tmp/a.ipa"));
    reporter.ShowErrorDetails(QStringLiteral("Connection refused\nto 127.0.0.1:22"));
    reporter.ShowErrorDetails(QString());
    reporter.SwitchTab(0);
    reporter.MarkBusy();
    reporter.RestoreActionButtons();
    reporter.ShowUploadErrors();
    reporter.AddLogLine(QStringLiteral("Выполнено!"));

    QCOMPARE(s.Out(), QStringLiteral("Распаковка: Демо.ipa\n\nВыполнено!\n"));
    QCOMPARE(s.Err(), QStringLiteral("error[2]: Ошибка при закачке: /Applications/A.app/x\n"
                                     "error[1]: Ошибка при создании или уже существует: /Applications/A.app/\n"
                                     "error[0]: Ошибка при закрытии сессии\n"
                                     "message: Уже есть в списке: \n"
                                     "message: /tmp/a.ipa\n"
                                     "details: Connection refused\n"
                                     "details: to 127.0.0.1:22\n"));
}

// ErrorLineCount counts the AddErrorLine calls since the last ClearUploadErrors. Messages are not
// counted, so "a" is dropped and then "b" and "c" give 2.
void TestCliReporter::errorCountFollowsTheAction()
{
    Streams s;
    CliReporter reporter(s.out, s.err, false);
    QCOMPARE(reporter.ErrorLineCount(), 0);
    reporter.AddErrorLine(QStringLiteral("a"), 0);
    reporter.ClearUploadErrors();
    QCOMPARE(reporter.ErrorLineCount(), 0);
    reporter.AddErrorLine(QStringLiteral("b"), 1);
    reporter.AddErrorLine(QStringLiteral("c"), 2);
    reporter.ShowMessage(QStringLiteral("not an error line"));
    QCOMPARE(reporter.ErrorLineCount(), 2);
}

void TestCliReporter::progressOnlyOnATerminal_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::newRow("terminal") << true;
    QTest::newRow("pipe or file") << false;
}

// On a terminal the progress line rewrites itself and is wiped before any other output, so log
// lines stay whole; elsewhere no progress is written at all.
void TestCliReporter::progressOnlyOnATerminal()
{
    QFETCH(bool, terminal);
    Streams s;
    // Trace on a terminal: each progress write starts with a wipe, and unzip percentages are
    // padded to three digits, as in 007%. A log line or error line wipes a showing progress line
    // first, and the first FinishProgress wipes the last one. The second FinishProgress, progress
    // with no current file, and the setup calls write nothing. Upload progress shows the remote
    // path without padding, as in 45%.
    CliReporter reporter(s.out, s.err, terminal);
    reporter.AddLogLine(QStringLiteral("Распаковка: A.ipa"));
    reporter.ShowUnzipProgress(7);
    reporter.ShowUnzipProgress(100);
    reporter.AddLogLine(QStringLiteral("Распакован успешно: A.ipa"));
    TPaths paths;
    paths.LocalFiles = {QStringLiteral("/s/A.app/A"), QStringLiteral("/d/b.deb")};
    paths.RemoteFiles = {QStringLiteral("/Applications/A.app/A"), QStringLiteral("/etc/b.deb")};
    // Node 0 pairs /s/A.app/A with /Applications/A.app/A, and node 1 pairs /d/b.deb with
    // /etc/b.deb. The progress lines name the remote side.
    reporter.AddFileNodes(MakeTransferPlan({}, paths));
    reporter.ShowUploadProgress(10); // no current file: nothing to show
    reporter.SetCurrentUploadNode(1);
    reporter.ShowUploadProgress(45);
    reporter.AddErrorLine(QStringLiteral("Ошибка при закачке: /etc/b.deb"), 2);
    reporter.SetCurrentUploadNode(0);
    reporter.ShowUploadProgress(100);
    reporter.FinishProgress();
    reporter.FinishProgress();

    // Standard output carries only the two log lines. The wipe before the second one is written to
    // standard error.
    QCOMPARE(s.Out(), QStringLiteral("Распаковка: A.ipa\nРаспакован успешно: A.ipa\n"));
    if (terminal)
        QCOMPARE(s.Err(), kWipe + QStringLiteral("Распаковка: A.ipa 007%") + kWipe
                              + QStringLiteral("Распаковка: A.ipa 100%") + kWipe + kWipe
                              + QStringLiteral("/etc/b.deb 45%") + kWipe
                              + QStringLiteral("error[2]: Ошибка при закачке: /etc/b.deb\n") + kWipe
                              + QStringLiteral("/Applications/A.app/A 100%") + kWipe);
    else
        QCOMPARE(s.Err(), QStringLiteral("error[2]: Ошибка при закачке: /etc/b.deb\n"));
}

void TestCliReporter::controlCharactersAreShownNotObeyed_data()
{
    // Each row gives three things: the raw text, the one-line escaped form expected on standard
    // output, and the lines expected on standard error.
    QTest::addColumn<QString>("text");       // as the device or a file name gave it
    QTest::addColumn<QString>("logLine");    // standard output: one line
    // On standard error, line breaks split the text into several prefixed lines instead of being
    // escaped.
    QTest::addColumn<QString>("errorLines"); // standard error: the line structure kept

    QTest::newRow("window title") << QStringLiteral(
        "\x1b]0;owned\x07"
        "dpkg: done") << QStringLiteral("\\x1b]0;owned\\x07dpkg: done")
                                  << QStringLiteral("error[1]: \\x1b]0;owned\\x07dpkg: done\n");
    QTest::newRow("clear screen, colour")
        << QStringLiteral("\x1b[2J\x1b[31mred") << QStringLiteral("\\x1b[2J\\x1b[31mred")
        << QStringLiteral("error[1]: \\x1b[2J\\x1b[31mred\n");
    QTest::newRow("C1 control sequence introducer")
        << QStringLiteral("a\u009b2Jb") << QStringLiteral("a\\u009b2Jb") << QStringLiteral("error[1]: a\\u009b2Jb\n");
    // The explicit length of 6 keeps the embedded NUL as one of the six characters handed to the
    // reporter.
    QTest::newRow("backspace, bell, DEL, NUL")
        << QString::fromUtf16(u"x\b\a\x7f\0y", 6) << QStringLiteral("x\\x08\\x07\\x7f\\x00y")
        << QStringLiteral("error[1]: x\\x08\\x07\\x7f\\x00y\n");
    // Tab and non-ASCII letters pass unchanged on both streams.
    QTest::newRow("tab and Cyrillic stay")
        << QStringLiteral("Установка:\t/etc/ü.deb") << QStringLiteral("Установка:\t/etc/ü.deb")
        << QStringLiteral("error[1]: Установка:\t/etc/ü.deb\n");
    // A name that holds line breaks cannot forge separate lines. On standard output the breaks are
    // escaped; on standard error "\n" and "\r\n" each start a new line with its own prefix, giving
    // three lines.
    QTest::newRow("a file name with line breaks")
        << QStringLiteral("Распаковка: a\nВыполнено!\r\nb.ipa")
        << QStringLiteral("Распаковка: a\\nВыполнено!\\r\\nb.ipa")
        << QStringLiteral("error[1]: Распаковка: a\nerror[1]: Выполнено!\nerror[1]: b.ipa\n");
    // A lone carriage return also starts a new error line. So "100%\rfake" cannot overwrite what
    // is already on screen.
    QTest::newRow("a lone carriage return") << QStringLiteral("100%\rfake") << QStringLiteral("100%\\rfake")
                                            << QStringLiteral("error[1]: 100%\nerror[1]: fake\n");
}

// Whatever a device prints or a file is called reaches the terminal as visible text: no sequence
// can set the title, recolour or clear the screen, and a log line stays one line.
void TestCliReporter::controlCharactersAreShownNotObeyed()
{
    QFETCH(QString, text);
    QFETCH(QString, logLine);
    QFETCH(QString, errorLines);
    Streams s;
    // true puts the reporter in terminal mode, the mode that writes progress, and shows that
    // escaping holds even there.
    CliReporter reporter(s.out, s.err, true);
    reporter.AddLogLine(text);
    reporter.AddErrorLine(text, 1);
    QCOMPARE(s.Out(), logLine + QLatin1Char('\n'));
    QCOMPARE(s.Err(), errorLines);
    // Checks the whole standard output for any escape byte at all, whatever form the row expects.
    QVERIFY(!s.Out().contains(QChar(0x1b)));

    // The other texts: messages, details and the progress line of an uploaded file.
    Streams t;
    // Fresh streams, so t.Err() holds only the output of the calls that follow.
    CliReporter other(t.out, t.err, true);
    other.ShowMessage(text);
    other.ShowErrorDetails(text);
    TPaths paths;
    // The text sits inside the remote path, so the progress line must escape it. It is expected in
    // the same one-line form as the log line.
    paths.RemoteFiles = {QStringLiteral("/Applications/A.app/") + text};
    paths.LocalFiles = {QStringLiteral("/s/A.app/x")};
    other.AddFileNodes(MakeTransferPlan({}, paths));
    other.SetCurrentUploadNode(0);
    other.ShowUploadProgress(50);
    other.FinishProgress();
    // Messages and details split lines exactly as error lines do and differ only in prefix. Both
    // expected texts are derived from errorLines by swapping "error[1]: " for the other prefix.
    QString messages = errorLines;
    QString details = errorLines;
    messages.replace(QLatin1String("error[1]: "), QLatin1String("message: "));
    details.replace(QLatin1String("error[1]: "), QLatin1String("details: "));
    // Expected: the message lines, then the details lines, then the progress line between two
    // wipes, with the text escaped on a single line.
    QCOMPARE(t.Err(), messages + details + kWipe + QStringLiteral("/Applications/A.app/") + logLine
                          + QStringLiteral(" 50%") + kWipe);
}

QTEST_GUILESS_MAIN(TestCliReporter)
#include "tst_clireporter.moc"
