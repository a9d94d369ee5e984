// The options of --upload and --init: every accepted form and every wrong usage.
#include "cli/actioncommand.h"
#include "support/testsupport.h"

#include <QtTest>

// Registers Route with Qt's meta-type system, which QTest::addColumn<Route> and QFETCH need before
// Route can be a data column.
Q_DECLARE_METATYPE(ActionArguments::Route)

class TestActionArguments : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void accepted_data();
    void accepted();
    void wrongUsage_data();
    void wrongUsage();
};

// Each row gives a command line and the parse expected from it. takesFiles true stands for
// --upload; false stands for --init, as every row named "init" shows.
void TestActionArguments::accepted_data()
{
    using Route = ActionArguments::Route;
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("takesFiles");
    QTest::addColumn<Route>("route");
    // For the direct route this is compared with the parsed ip; for every other route it is
    // compared with the parsed port. For the saved route both rows expect an empty port.
    QTest::addColumn<QString>("address"); // ip or port
    QTest::addColumn<bool>("passwordStdin");
    QTest::addColumn<QString>("tunnel"); // "(none)" when not given
    QTest::addColumn<QStringList>("files");

    const QString none = QStringLiteral("(none)");
    QTest::newRow("files only: saved route") << QStringList{"a.ipa", "b.deb"} << true << Route::Saved << QString()
                                             << false << none << QStringList{"a.ipa", "b.deb"};
    // An empty file list is not a parse error. tst_cli shows the same case stopping later, with
    // exit code 2.
    QTest::newRow("no files is left to the job")
        << QStringList{} << true << Route::Saved << QString() << false << none << QStringList{};
    QTest::newRow("direct") << QStringList{"--direct", "10.0.0.7", "a.ipa"} << true << Route::Direct << "10.0.0.7"
                            << false << none << QStringList{"a.ipa"};
    QTest::newRow("port, password, tunnel")
        << QStringList{"--port", "2222", "--password-stdin", "--tunnel", "socat TCP-LISTEN:{port} TCP:x:22", "a.deb"}
        << true << Route::Port << "2222" << true << "socat TCP-LISTEN:{port} TCP:x:22" << QStringList{"a.deb"};
    // Options may sit between files. The files keep their order: a.ipa, then b.ipa.
    QTest::newRow("options between files") << QStringList{"a.ipa", "--port", "1", "b.ipa"} << true << Route::Port << "1"
                                           << false << none << QStringList{"a.ipa", "b.ipa"};
    // After "--" every argument is a file, even "-x.deb" and the option spelling "--direct". So
    // the route stays Port, and 65535, the highest port, is accepted.
    QTest::newRow("double dash ends the options")
        << QStringList{"--port", "65535", "--", "-x.deb", "--direct"} << true << Route::Port << "65535" << false << none
        << QStringList{"-x.deb", "--direct"};
    // A single "-" is not an option, so it lands in files like any name.
    QTest::newRow("lone dash is a file") << QStringList{"-"} << true << Route::Saved << QString() << false << none
                                         << QStringList{"-"};
    QTest::newRow("init with route") << QStringList{"--direct", "192.168.0.2", "--password-stdin"} << false
                                     << Route::Direct << "192.168.0.2" << true << none << QStringList{};
    QTest::newRow("init bare") << QStringList{} << false << Route::Saved << QString() << false << none << QStringList{};
}

void TestActionArguments::accepted()
{
    QFETCH(QStringList, args);
    QFETCH(bool, takesFiles);
    QFETCH(ActionArguments::Route, route);
    QFETCH(QString, address);
    QFETCH(bool, passwordStdin);
    QFETCH(QString, tunnel);
    QFETCH(QStringList, files);

    // The parse must leave error empty. When it does not, the error text is printed with the
    // failure.
    const ActionArguments parsed = ParseActionArguments(args, takesFiles);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(parsed.route, route);
    // Picks the field that holds the address for this route. Example: a Port row compares
    // parsed.port with "2222", and the ip is not checked.
    QCOMPARE(route == ActionArguments::Route::Direct ? parsed.ip : parsed.port, address);
    QCOMPARE(parsed.passwordStdin, passwordStdin);
    // tunnel is optional. value_or turns "not given" into "(none)", so an absent tunnel can be
    // told apart from a given one.
    QCOMPARE(parsed.tunnel.value_or(QStringLiteral("(none)")), tunnel);
    QCOMPARE(parsed.files, files);
}

void TestActionArguments::wrongUsage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("takesFiles");
    QTest::newRow("unknown option") << QStringList{"--verbose", "a.ipa"} << true;
    QTest::newRow("two routes") << QStringList{"--direct", "1.2.3.4", "--port", "22", "a.ipa"} << true;
    QTest::newRow("route twice") << QStringList{"--port", "22", "--port", "23"} << true;
    QTest::newRow("direct without value") << QStringList{"--direct"} << true;
    // The word after --direct is not taken as its value when it is an option. The row expects an
    // error instead of an ip of "--password-stdin".
    QTest::newRow("direct swallowing an option") << QStringList{"--direct", "--password-stdin", "a.ipa"} << true;
    QTest::newRow("empty ip") << QStringList{"--direct", "", "a.ipa"} << true;
    QTest::newRow("port not a number") << QStringList{"--port", "22a", "a.ipa"} << true;
    // Ports must lie in 1..65535, so 0 and 65536 in the next row both fail.
    QTest::newRow("port zero") << QStringList{"--port", "0", "a.ipa"} << true;
    QTest::newRow("port too large") << QStringList{"--port", "65536", "a.ipa"} << true;
    // "000022" is 22 as a number, yet it is refused. So the text length is checked, not only the
    // value.
    QTest::newRow("port too long") << QStringList{"--port", "000022", "a.ipa"} << true;
    QTest::newRow("tunnel without value") << QStringList{"a.ipa", "--tunnel"} << true;
    QTest::newRow("tunnel twice") << QStringList{"--tunnel", "a", "--tunnel", "b"} << true;
    // --init refuses any file, and the next row shows that "--" does not make one acceptable.
    QTest::newRow("init takes no files") << QStringList{"a.ipa"} << false;
    QTest::newRow("init takes no files after --") << QStringList{"--", "a.ipa"} << false;
}

void TestActionArguments::wrongUsage()
{
    QFETCH(QStringList, args);
    QFETCH(bool, takesFiles);
    // Only the presence of an error is checked, not its wording.
    QVERIFY(!ParseActionArguments(args, takesFiles).error.isEmpty());
}

QTEST_GUILESS_MAIN(TestActionArguments)
#include "tst_actionarguments.moc"
