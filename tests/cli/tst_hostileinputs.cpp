// Crafted inputs, made here, given to the built program and to the same readers in this process:
// each ends with its own message, and peak memory stays small. Memory is measured as peak resident
// size: this process's own (VmHWM, reset before each reader runs) and the program's (its maximum
// resident size as wait4 reports it; the kernel counts in what this process held when it started
// the program, so that figure is an upper bound). No time is measured; a run that does not end at
// all is stopped and fails.
#include "report/reporter.h"
#include "support/program.h"
#include "support/testsupport.h"
#include "support/zipwriter.h"
#include "transfer/actionstaging.h"
#include "transfer/staging.h"
#include "uploadlist/bplistwriter.h"
#include "uploadlist/plistinfo.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QtTest>

#include <sys/stat.h>

namespace {

// Far below what the crafted lists asked for before they were bounded (gigabytes), and well above
// what the program needs, also under the sanitizers.
constexpr long kPeakLimitKb = 300 * 1024;
// What one reader may add to this process's peak.
constexpr long kGrowthLimitKb = 64 * 1024;

// This process's peak resident size in KiB (VmHWM), -1 when unknown.
long PeakMemoryKb()
{
    for (const QByteArray &line : ReadAll(QStringLiteral("/proc/self/status")).split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

// Lowers the peak to the present resident size, so that the next reading shows what came after.
bool ResetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

QString WriteIpa(const QString &path, const QByteArray &infoPlist)
{
    return WriteZip(path, {ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), infoPlist)})
               ? path
               : QString();
}

} // namespace

class TestHostileInputs : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void endsWithItsMessageInLittleMemory_data();
    void endsWithItsMessageInLittleMemory();
};

void TestHostileInputs::endsWithItsMessageInLittleMemory_data()
{
    QTest::addColumn<QString>("input");   // what the test makes
    QTest::addColumn<QString>("command"); // --info or --upload
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // a line of standard error

    QTest::newRow("binary list that fans out") << "fan-out"
                                               << "--info" << 2 << "Ошибка при конвертировании binary в text";
    QTest::newRow("binary list nested 200000 deep") << "deep binary"
                                                    << "--info" << 2 << "Ошибка при конвертировании binary в text";
    QTest::newRow("XML list nested 40000 deep")
        << "deep XML"
        << "--info" << 2 << "Info.plist вложен слишком глубоко: больше 129 уровней (строка 1, позиция ";
    QTest::newRow("FIFO named like an IPA, shown") << "fifo"
                                                   << "--info" << 2 << "Ошибка при распаковке";
    // The FIFO is refused while unpacking; with nothing left to upload the run ends as one that did nothing.
    QTest::newRow("FIFO named like an IPA, uploaded")
        << "fifo"
        << "--upload" << 2 << "error[1]: Ошибка при распаковке Demo.ipa, файл будет пропущен";
    QTest::newRow("link at the staging folder's path")
        << "staging link"
        << "--upload" << 2 << "message: Не удалось подготовить папку распаковки ";
}

void TestHostileInputs::endsWithItsMessageInLittleMemory()
{
    QFETCH(QString, input);
    QFETCH(QString, command);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    ScopedXdgDirs xdg;
    const QString packages = xdg.root() + QStringLiteral("/packages");
    QVERIFY(QDir().mkpath(packages));
    const QString ipa = packages + QStringLiteral("/Demo.ipa");
    const QString stagingRoot = xdg.root() + QStringLiteral("/xdg_cache_home/brelo-upload/unpacked");
    const QString linkTarget = xdg.root() + QStringLiteral("/elsewhere");
    if (input == QLatin1String("fan-out"))
        QVERIFY(!WriteIpa(ipa, HostilePlists::FanOut(1000, 3)).isEmpty());
    else if (input == QLatin1String("deep binary"))
        QVERIFY(!WriteIpa(ipa, HostilePlists::Deep(200000)).isEmpty());
    else if (input == QLatin1String("deep XML"))
        QVERIFY(!WriteIpa(ipa, HostilePlists::DeepXml(40000)).isEmpty());
    else if (input == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(ipa).constData(), 0600), 0);
    else if (input == QLatin1String("staging link")) {
        QVERIFY(!WriteIpa(ipa, QByteArray("<plist><dict/></plist>")).isEmpty());
        QVERIFY(QDir().mkpath(linkTarget));
        QVERIFY(QDir().mkpath(QFileInfo(stagingRoot).absolutePath()));
        QVERIFY(QFile::link(linkTarget, stagingRoot));
    }

    // An upload passes the reachability probe on a port that answers and never speaks SSH.
    QTcpServer mute;
    QStringList args{command};
    if (command == QLatin1String("--upload")) {
        QVERIFY(mute.listen(QHostAddress::LocalHost));
        args << QStringLiteral("--port") << QString::number(mute.serverPort()) << QStringLiteral("--tunnel")
             << QStringLiteral("true {port}") << QStringLiteral("--password-stdin");
    }
    args << ipa;

    // The same reader in this process first, its growth measured on this process's own peak.
    const bool reset = ResetPeakMemory();
    const long before = PeakMemoryKb();
    QString inProcess;
    if (input == QLatin1String("staging link")) {
        inProcess = ActionStaging(stagingRoot).ErrorText();
    } else if (command == QLatin1String("--info")) {
        inProcess = ReadPackageInfo(ipa).message;
    } else {
        StagingLists lists;
        RecordingReporter reporter;
        QCOMPARE(UnpackIpa(ipa, xdg.root() + QStringLiteral("/in-process"), lists, reporter), QString());
        inProcess = QStringLiteral("error[1]: ") + reporter.errorLines().value(0).mid(2);
    }
    const long after = PeakMemoryKb();
    QVERIFY2(inProcess.startsWith(message.mid(message.indexOf(QLatin1String("message: ")) == 0 ? 9 : 0)),
             qPrintable(inProcess));
    QVERIFY(before > 0 && after >= before);
    qInfo("this process: %ld KiB more at its peak%s", after - before, reset ? "" : " (no reset possible)");
    QVERIFY2(reset ? after - before < kGrowthLimitKb : after < kPeakLimitKb,
             qPrintable(QString::number(after - before)));

    const MeasuredRun run = RunBreloUploadMeasured(args, xdg.root());
    const QString out = QString::fromUtf8(run.out);
    const QString err = QString::fromUtf8(run.err);
    QVERIFY2(run.ended, qPrintable(err));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(err.split(QLatin1Char('\n'))
                     .filter(QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(message)))
                     .size()
                 == 1,
             qPrintable(err));
    qInfo("program: peak %ld KiB", run.peakKb);
    QVERIFY2(run.peakKb > 0 && run.peakKb < kPeakLimitKb, qPrintable(QString::number(run.peakKb)));

    if (input == QLatin1String("fifo") && command == QLatin1String("--upload")) {
        QVERIFY2(out.contains(QStringLiteral("Нечего закачивать :-(\n")), qPrintable(out));
        QVERIFY(!QFileInfo::exists(stagingRoot));
    }
    if (input == QLatin1String("staging link")) {
        QVERIFY(err.contains(QStringLiteral("на её месте символическая ссылка")));
        QCOMPARE(PathsBelow(linkTarget), QStringList()); // nothing was written through the link
        QVERIFY(QFileInfo(stagingRoot).isSymLink());
        QVERIFY(!out.contains(QStringLiteral("Распаковка")));
    }
}

QTEST_GUILESS_MAIN(TestHostileInputs)
#include "tst_hostileinputs.moc"
