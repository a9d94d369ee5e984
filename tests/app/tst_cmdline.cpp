/*
 * Tests the command-line helpers. split walks a text with NextParam until it gives an empty
 * parameter, then checks that ParamCountOf, ParamStrOf and ParamsOf agree with that split, with
 * the program path at index 0 left out of the count. roundTrip builds a line with BuildCommandLine
 * and expects DecodeHandOverParam, applied to each split part, to give back the program and every
 * parameter unchanged. absoluteParams checks that relative names are joined to a base folder,
 * absolute ones are kept and empty ones are dropped.
 */
#include "app/cmdline.h"

#include <QCoreApplication>
#include <QtTest>

class TestCmdline : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void split_data();
    void split();
    void paramStrZeroIsOwnProgram();
    void roundTrip_data();
    void roundTrip();
    void absoluteParams();
};

void TestCmdline::split_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("params"); // program path first

    QTest::newRow("quoted path with blanks") << QStringLiteral("prog \"C:\\My Files\\a b.ipa\" x.deb")
                                             << QStringList{"prog", "C:\\My Files\\a b.ipa", "x.deb"};
    // Quotes switch quoting on and off inside a word and are removed: ab"c d"e gives abc de.
    QTest::newRow("quoted stretch inside a word") << QStringLiteral("prog ab\"c d\"e") << QStringList{"prog", "abc de"};
    QTest::newRow("unquoted blanks split")
        << QStringLiteral("prog C:\\My Files\\a.ipa") << QStringList{"prog", "C:\\My", "Files\\a.ipa"};
    // Tab, CR, LF and the control character all separate parameters as blanks do, and runs of them
    // count as one separator.
    QTest::newRow("runs of blanks, tabs, control characters")
        << QStringLiteral("prog   a\t\tb \x01 c\r\nd") << QStringList{"prog", "a", "b", "c", "d"};
    // NextParam has to skip empty quoted parameters itself; the split loop stops at the first
    // empty one, so a or b would otherwise be lost.
    QTest::newRow("empty quoted parameter passed over")
        << QStringLiteral("prog \"\" a \"\"\"\" b") << QStringList{"prog", "a", "b"};
    QTest::newRow("empty quotes inside a word") << QStringLiteral("prog a\"\"b") << QStringList{"prog", "ab"};
    // Without a closing quote the quoted stretch runs to the end of the text, blank included.
    QTest::newRow("unterminated quote runs to the end") << QStringLiteral("prog \"a b") << QStringList{"prog", "a b"};
    QTest::newRow("quoted program path") << QStringLiteral("\"C:\\Program Files\\b.exe\" /x/y.ipa")
                                         << QStringList{"C:\\Program Files\\b.exe", "/x/y.ipa"};
    QTest::newRow("Cyrillic") << QStringLiteral("prog \"/home/я/Мои файлы/игра.ipa\"")
                              << QStringList{"prog", "/home/я/Мои файлы/игра.ipa"};
    // Everything after the null character, " b" included, is ignored.
    QTest::newRow("null character ends the text")
        << QStringLiteral("prog a") + QChar(0) + QStringLiteral(" b") << QStringList{"prog", "a"};
    QTest::newRow("program path only") << QStringLiteral("  prog  ") << QStringList{"prog"};
    // Empty text gives not even a program path.
    QTest::newRow("empty text") << QString() << QStringList{};
}

void TestCmdline::split()
{
    QFETCH(QString, text);
    QFETCH(QStringList, params);

    QStringList taken;
    QString param;
    qsizetype pos = 0;
    for (;;) {
        pos = NextParam(text, pos, &param);
        // An empty parameter is also how NextParam reports the end of the text.
        if (param.isEmpty())
            break;
        taken << param;
    }
    QCOMPARE(taken, params);

    // qMax covers the empty-text row: a size of 0 gives -1, which becomes a count of 0.
    const int count = qMax(0, int(params.size()) - 1);
    QCOMPARE(ParamCountOf(text), count);
    for (int i = 1; i <= count; ++i)
        QCOMPARE(ParamStrOf(text, i), params.at(i));
    // An index one past the last parameter gives an empty string.
    QCOMPARE(ParamStrOf(text, count + 1), QString());
    QCOMPARE(ParamsOf(text), params.mid(1));
}

void TestCmdline::paramStrZeroIsOwnProgram()
{
    // Index 0 gives the running application's own path, not the first word of the text.
    QCOMPARE(ParamStrOf(QStringLiteral("other.exe a"), 0), QCoreApplication::applicationFilePath());
}

void TestCmdline::roundTrip_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("params");

    QTest::newRow("plain") << QStringLiteral("/usr/bin/brelo-upload") << QStringList{"/a/b.ipa", "/c/d.deb"};
    QTest::newRow("blanks and Cyrillic") << QStringLiteral("/opt/Brelo Upload/brelo-upload")
                                         << QStringList{"/home/я/Мои файлы/моя игра.ipa", "/x/ leading",
                                                        "/x/trailing "};
    QTest::newRow("tab and newline in names") << QStringLiteral("/p") << QStringList{"/a\tb.ipa", "/c\nd.deb"};
    // Each row's names hold characters that the built line must carry through so that the split
    // and DecodeHandOverParam give them back.
    QTest::newRow("double quote in a name")
        << QStringLiteral("/p") << QStringList{"/tmp/q\"uote.ipa", "/tmp/\"Мой\" файл.deb"};
    QTest::newRow("quote with percent and hash") << QStringLiteral("/p") << QStringList{"/t/50%\"#1.ipa"};
    QTest::newRow("quote after a double slash") << QStringLiteral("/p") << QStringList{"//srv/a\"b.ipa"};
    QTest::newRow("name that looks like a URL") << QStringLiteral("/p") << QStringList{"/tmp/file://x.ipa"};
    QTest::newRow("no parameters") << QStringLiteral("/p") << QStringList{};
}

void TestCmdline::roundTrip()
{
    QFETCH(QString, program);
    QFETCH(QStringList, params);

    const QString text = BuildCommandLine(program, params);
    QString first;
    // The program path is the first part of the built line and also passes through
    // DecodeHandOverParam.
    NextParam(text, 0, &first);
    QCOMPARE(DecodeHandOverParam(first), program);
    QCOMPARE(ParamCountOf(text), int(params.size()));
    QStringList back;
    for (int i = 1; i <= ParamCountOf(text); ++i)
        back << DecodeHandOverParam(ParamStrOf(text, i));
    QCOMPARE(back, params);
}

void TestCmdline::absoluteParams()
{
    const QStringList result = AbsoluteParams({"x y.ipa", "", "/abs/a.deb", "sub/b.ipa"}, "/home/я/Мои файлы");
    // The empty name is dropped, the absolute path is kept, and relative names are joined to the
    // base with "/".
    QCOMPARE(result, (QStringList{"/home/я/Мои файлы/x y.ipa", "/abs/a.deb", "/home/я/Мои файлы/sub/b.ipa"}));
}

// QTEST_GUILESS_MAIN creates the QCoreApplication that applicationFilePath needs.
QTEST_GUILESS_MAIN(TestCmdline)
#include "tst_cmdline.moc"
