// brelo-upload --upload x.deb and --init against simulated devices that misbehave: dpkg or the
// companion replaced by a script that floods 50 MiB of output, drips a byte every two seconds, or
// prints terminal control sequences. Every run ends by itself, with the output it kept bounded (a
// line says how much was left out), control characters escaped on the command line's streams, and
// its peak memory small. The peak is the maximum resident size wait4 reports for the program (an
// upper bound, see RunBreloUploadMeasured); no time is measured.
#include "support/device.h"
#include "support/program.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Whether this is the build with the address sanitizer (and so is the program).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// 50 MiB of output cost about 315 MB before the output was bounded; the program needs far less
// (about 28 MB measured). The sanitizers' own bookkeeping adds some 40 MB at start and more as it
// runs (about 125 MB measured with the small reserve).
constexpr long kPeakLimitKb = (kAddressSanitizer ? 200 : 150) * 1024;

// The address sanitizer keeps freed memory aside (256 MiB by default) to catch its late use; a flood
// frees a lot, and that reserve would count as the program's peak. The measured runs get a small one.
QByteArray SanitizerOptions()
{
    const QByteArray options = qgetenv("ASAN_OPTIONS");
    if (!kAddressSanitizer)
        return options.isEmpty() ? QByteArray() : options;
    return (options.isEmpty() ? QByteArray() : options + ':') + "quarantine_size_mb=16";
}

constexpr char kDebName[] = "brelo-bounds_1.0_all.deb";

// 819200 numbered lines of 64 bytes: exactly 50 MiB.
const QByteArray kFlood = "#!/bin/sh\nseq -f 'flood line %010g .........................................' 1 819200\n";
// One byte every two seconds, without end.
const QByteArray kDrip = "#!/bin/sh\nwhile :; do printf .; sleep 2; done\n";
// A window title, a screen clear, colours, an 8-bit CSI (U+009B in UTF-8) and a bell; then a tab.
const QByteArray kEscapes =
    "#!/bin/sh\n"
    "printf 'title \\033]0;pwned\\007 clear \\033[2J red \\033[31mred\\033[0m"
    " csi \\302\\2332J bell \\007 end\\n'\n"
    "printf 'tab\\there\\n'\n";

// What the command line shows of the lines kEscapes prints.
const QString kEscapedLine = QStringLiteral(
    "title \\x1b]0;pwned\\x07 clear \\x1b[2J red \\x1b[31mred\\x1b[0m csi \\u009b2J bell \\x07 end");
const QString kTabLine = QStringLiteral("tab\there");

const QString kUploadDone = QStringLiteral("Выполнено!");
const QString kInitDone = QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза");
const QString kReadError = QStringLiteral("Ошибка при чтении результата выполнения команд");

// A whole line of exactly this text, as a pattern.
QString Line(const QString &text)
{
    return QRegularExpression::escape(text);
}

QString FloodLine(int number)
{
    return Line(QStringLiteral("flood line %1 .........................................")
                    .arg(number, 10, 10, QLatin1Char('0')));
}

// The line that stands for what was left out of a command's output; count: a pattern.
QString LeftOut(const QString &count)
{
    return QStringLiteral("\\[\\.\\.\\. пропущено ") + count + QStringLiteral(" байт вывода \\.\\.\\.\\]");
}

const QRegularExpression kAnyLeftOut(QRegularExpression::anchoredPattern(LeftOut(QStringLiteral("\\d+"))));

} // namespace

class TestItDeviceBounds : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void endsBoundedAndEscaped_data();
    void endsBoundedAndEscaped();
};

void TestItDeviceBounds::endsBoundedAndEscaped_data()
{
    QTest::addColumn<QString>("action");       // --upload (one DEB) or --init
    QTest::addColumn<QByteArray>("dpkg");      // the device's dpkg; empty: the real one
    QTest::addColumn<QByteArray>("companion"); // the device's companion app; empty: the usual one
    QTest::addColumn<int>("limitSeconds");     // BRELO_COMMAND_LIMIT_S; 0: not set
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("outLines"); // patterns of whole lines standard output holds in this order
    QTest::addColumn<bool>("cut");             // one line says output was left out (else none does)
    QTest::addColumn<QStringList>("errLines"); // standard error, line by line; {port}: the device's port

    const QString install = Line(QStringLiteral("Установка: /etc/") + QLatin1String(kDebName));
    const QString list = Line(QStringLiteral("Список приложений:"));

    // All of dpkg's output is read: its first and last 256 KiB are kept.
    QTest::newRow("dpkg floods") << "--upload" << kFlood << QByteArray() << 0 << 0
                                 << QStringList{install,
                                                FloodLine(1),
                                                FloodLine(4096),
                                                LeftOut(QString::number(50 * 1024 * 1024 - 2 * 256 * 1024)),
                                                FloodLine(819200),
                                                Line(kUploadDone)}
                                 << true << QStringList();
    // The companion's output is read for 10 s and a moment after its channel is closed.
    QTest::newRow("companion floods") << "--init" << QByteArray() << kFlood << 0 << 0
                                      << QStringList{list, FloodLine(1), LeftOut(QStringLiteral("\\d+")),
                                                     Line(kInitDone)}
                                      << true << QStringList();
    // The overall limit ends the wait for dpkg, which the silence limit (restarted by every byte)
    // would not: the failure is an error line with the limit as its reason, and the run is not a
    // clean success.
    QTest::newRow("dpkg drips")
        << "--upload" << kDrip << QByteArray() << 5 << 1
        << QStringList{install, Line(kReadError), QStringLiteral("\\.+"), Line(kUploadDone)} << false
        << QStringList{QStringLiteral("error[0]: ") + kReadError,
                       QStringLiteral("details: Чтение вывода команды на 127.0.0.1:{port} не удалось: команда не "
                                      "завершилась за 5 с.")};
    // The companion's channel is closed after its read whatever it does.
    QTest::newRow("companion drips") << "--init" << QByteArray() << kDrip << 5 << 0
                                     << QStringList{list, QStringLiteral("\\.+"), Line(kInitDone)} << false
                                     << QStringList();
    QTest::newRow("dpkg prints control sequences")
        << "--upload" << kEscapes << QByteArray() << 0 << 0
        << QStringList{install, Line(kEscapedLine), Line(kTabLine), Line(kUploadDone)} << false << QStringList();
    QTest::newRow("companion prints control sequences")
        << "--init" << QByteArray() << kEscapes << 0 << 0
        << QStringList{list, Line(kEscapedLine), Line(kTabLine), Line(kInitDone)} << false << QStringList();
}

void TestItDeviceBounds::endsBoundedAndEscaped()
{
    QFETCH(QString, action);
    QFETCH(QByteArray, dpkg);
    QFETCH(QByteArray, companion);
    QFETCH(int, limitSeconds);
    QFETCH(int, exitCode);
    QFETCH(QStringList, outLines);
    QFETCH(bool, cut);
    QFETCH(QStringList, errLines);

    ScopedXdgDirs xdg;
    ScopedEnvironmentVariable sanitizer("ASAN_OPTIONS", SanitizerOptions());
    ScopedEnvironmentVariable limit("BRELO_COMMAND_LIMIT_S",
                                    limitSeconds > 0 ? QByteArray::number(limitSeconds) : QByteArray());
    SimulatedDevice::Options options;
    options.dpkgScript = dpkg;
    options.companionScript = companion;
    SimulatedDevice device(options);
    QVERIFY2(device.Start(), qPrintable(device.ErrorText()));

    QStringList args{action,
                     QStringLiteral("--port"),
                     QString::number(device.Port()),
                     QStringLiteral("--tunnel"),
                     QStringLiteral("true {port}"),
                     QStringLiteral("--password-stdin")};
    QTemporaryDir packages;
    QVERIFY(packages.isValid());
    if (action == QLatin1String("--upload")) {
        const QString deb = SimulatedDevice::MakeDeb(packages.path(), QStringLiteral("brelo-bounds"),
                                                     QStringLiteral("1.0"));
        QCOMPARE(QFileInfo(deb).fileName(), QLatin1String(kDebName));
        args << deb;
    }

    const MeasuredRun run = RunBreloUploadMeasured(args, xdg.root(), device.Password().toUtf8() + '\n');
    QVERIFY2(run.ended, run.err.constData());
    const QStringList out = QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList err = QString::fromUtf8(run.err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(run.exitCode == exitCode, qPrintable(QStringLiteral("exit %1\n").arg(run.exitCode) + err.join('\n')));

    // Nothing the device printed reaches the terminal as a control character.
    for (const QByteArray &stream : {run.out, run.err}) {
        QVERIFY(!stream.contains('\x1b'));
        QVERIFY(!stream.contains('\x07'));
        QVERIFY(!stream.contains("\xc2\x9b"));
    }

    QStringList expectedErr;
    for (const QString &line : std::as_const(errLines))
        expectedErr << QString(line).replace(QLatin1String("{port}"), QString::number(device.Port()));
    QCOMPARE(err, expectedErr);

    // The expected lines, in order; the last one ends the output.
    qsizetype at = 0;
    for (const QString &pattern : std::as_const(outLines)) {
        const QRegularExpression line(QRegularExpression::anchoredPattern(pattern));
        QVERIFY2(line.isValid(), qPrintable(pattern));
        while (at < out.size() && !line.match(out.at(at)).hasMatch())
            ++at;
        QVERIFY2(at < out.size(), qPrintable(QStringLiteral("no line matches %1 in order").arg(pattern)));
        ++at;
    }
    QVERIFY2(at == out.size(), qPrintable(QStringLiteral("after the last expected line: ") + out.mid(at).join('\n')));
    QCOMPARE(out.filter(kAnyLeftOut).size(), cut ? 1 : 0);
    // What was kept is bounded too: two times 256 KiB and the program's own lines.
    QVERIFY2(run.out.size() < 1024 * 1024, qPrintable(QString::number(run.out.size())));

    qInfo("program: peak %ld KiB", run.peakKb);
    QVERIFY2(run.peakKb > 0 && run.peakKb < kPeakLimitKb, qPrintable(QString::number(run.peakKb)));

    // The uploaded DEB is removed on the device once dpkg has ended, also when the program stopped
    // waiting for it (the dripping stand-in ends at its next write after the connection is gone).
    if (action == QLatin1String("--upload"))
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(device.Path(QStringLiteral("/etc/") + QLatin1String(kDebName))),
                                 15000);
}

QTEST_GUILESS_MAIN(TestItDeviceBounds)
#include "tst_it_devicebounds.moc"
