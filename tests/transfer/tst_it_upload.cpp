// The upload job against the simulated device (real sshd, real dpkg): a mixed list lands completely
// and in the order of the log, a re-upload replaces what is there, and a device whose dpkg prints
// nothing logs no output lines.
#include "support/device.h"
#include "support/deviceaction.h"
#include "support/samplepackages.h"
#include "support/testsupport.h"
#include "transfer/ssh/sftpupload.h"
#include "transfer/workthread.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

// The separator line the upload log puts between its phases and around each install's device
// output; WithoutInstallOutput and every expected log list key on it.
const QString kSep = QStringLiteral("- - -");

// Returns the inode, or 0 when stat fails. A different inode after an upload shows the path now
// names a new file rather than the old one rewritten, and 0 doubles as "missing".
ino_t InodeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// True only when the file opens for writing (truncating any old content) and every byte is
// written; a short write counts as failure.
bool WriteFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The log with the device's output under each "Установка: PATH" taken out into `outputs`, so the
// rest can be compared line by line.
QStringList WithoutInstallOutput(const QStringList &log, QMap<QString, QStringList> *outputs)
{
    // Every line that is not device output goes here unchanged; each install's output goes into
    // outputs, keyed by its remote path.
    QStringList skeleton;
    for (qsizetype i = 0; i < log.size(); ++i) {
        skeleton << log.at(i);
        // A line is an install header only when it starts with the install prefix and the very
        // next line is the separator. Any other line, including the later separators, is just kept
        // and the scan moves on.
        if (!log.at(i).startsWith(QStringLiteral("Установка: ")) || i + 1 >= log.size() || log.at(i + 1) != kSep)
            continue;
        // The prefix "Установка: " is 11 characters (9 letters, colon, space), so mid(11) leaves
        // the remote path, e.g. "/etc/one.deb".
        const QString path = log.at(i).mid(11);
        // The separator that opens the output stays in the skeleton; i now points at it.
        skeleton << log.at(++i);
        QStringList lines;
        // Stops before the next separator without taking it, so the loop's ++i reaches it and
        // keeps it. No output gives an empty list for the path.
        while (i + 1 < log.size() && log.at(i + 1) != kSep)
            lines << log.at(++i);
        // insert replaces any earlier entry, so a path installed twice in one log keeps only its
        // last output.
        outputs->insert(path, lines);
    }
    return skeleton;
}

// Empty when the lines are equal; otherwise both, line by line, for the failure message.
QString LinesDiffer(const QStringList &actual, const QStringList &expected)
{
    // QStringList equality compares the sizes and then each line in order.
    if (actual == expected)
        return {};
    // Prints both lists in full, each line indented by two spaces, so the failure message shows
    // exactly where they part.
    QString text = QStringLiteral("\n--- actual\n");
    for (const QString &line : actual)
        text += QStringLiteral("  ") + line + QLatin1Char('\n');
    text += QStringLiteral("--- expected\n");
    for (const QString &line : expected)
        text += QStringLiteral("  ") + line + QLatin1Char('\n');
    return text;
}

} // namespace

// The slots run in declared order against one device started once, so each test sees what earlier
// ones left. reUploadReplacesFiles needs m_alpha from mixedListLandsCompletely, and the last row
// of everyDebInstalls leaves sshd running with MaxSessions 1 for the tests after it.
class TestItUpload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void mixedListLandsCompletely();
    void reUploadReplacesFiles();
    void twoDebsOfOneNameBothInstall();
    void failedInstallIsAnError();
    void everyDebInstalls_data();
    void everyDebInstalls();
    void silentDpkgLogsNoOutput();
    void strayTemporariesRemoved();
    void cleanupTestCase();

private:
    // Every upload in the class goes to the same device with the same staging folder.
    ActionOutcome Run(const QStringList &list, RecordingReporter &reporter);
    // The four login lines; the SFTP phase and the SSH install phase differ only in the first,
    // which carries the device's port.
    QStringList ConnectLines(bool sftp) const;

    // Gives the run its own XDG root, under which m_staging lies.
    ScopedXdgDirs m_xdg;
    // Holds every package the tests build; its folders accumulate across tests.
    QTemporaryDir m_files;
    // Started in initTestCase, restarted by everyDebInstalls when a row needs other sshd options,
    // released in cleanupTestCase.
    std::unique_ptr<SimulatedDevice> m_device;
    // Set by mixedListLandsCompletely; reUploadReplacesFiles uses its ipaPath to decide whether it
    // can run.
    SampleBundle m_alpha;
    SampleBundle m_beta;
    // Staging folder handed to every upload; after each completed run the tests require it to be
    // gone.
    QString m_staging;
};

void TestItUpload::initTestCase()
{
    // Without the temporary folder no package can be built, so the run stops before starting the
    // device.
    QVERIFY(m_files.isValid());
    m_device = std::make_unique<SimulatedDevice>();
    // If the device fails to start, its error text becomes the failure message.
    QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
    m_staging = m_xdg.root() + QStringLiteral("/cache/brelo-upload/unpacked");
}

void TestItUpload::cleanupTestCase()
{
    // Releases the device at the end of the run, before the other members are destroyed.
    m_device.reset();
}

ActionOutcome TestItUpload::Run(const QStringList &list, RecordingReporter &reporter)
{
    return RunActionOnDevice(ActionKind::Upload, *m_device, m_staging, list, reporter);
}

QStringList TestItUpload::ConnectLines(bool sftp) const
{
    // The port is read at each call, so the lines stay right after everyDebInstalls restarts the
    // device.
    const QString port = QString::number(m_device->Port());
    return {sftp ? QString(QStringLiteral("SFTP подключение к 127.0.0.1:") + port + QStringLiteral("..."))
                 : QString(QStringLiteral("SSH поключение к 127.0.0.1:") + port),
            QStringLiteral("Соединение открыто!"), QStringLiteral("Root-логин..."), QStringLiteral("Зашли под рутом")};
}

// Two IPAs, one that cannot be unpacked, two DEBs (one with a hostile name) and a text file.
void TestItUpload::mixedListLandsCompletely()
{
    const QString dir = m_files.path();
    m_alpha = SamplePackages::WriteIpa(dir, QStringLiteral("Alpha"));
    m_beta = SamplePackages::WriteIpa(dir, QStringLiteral("Beta"));
    // An empty ipaPath means WriteIpa failed; both are checked before the list is built.
    QVERIFY(!m_alpha.ipaPath.isEmpty() && !m_beta.ipaPath.isEmpty());
    const QString broken = dir + QStringLiteral("/broken.ipa");
    // Starts with a zip signature but holds no archive, so unpacking must fail and the job must
    // log the file as skipped.
    QVERIFY(WriteFile(broken, "PK\x03\x04 this is no zip archive"));
    const QString notes = dir + QStringLiteral("/notes.txt");
    // Neither an IPA nor a DEB: the expected log has no line for it at all.
    QVERIFY(WriteFile(notes, "not a package"));
    const QString one = SimulatedDevice::MakeDeb(dir + QStringLiteral("/one"), QStringLiteral("brelo-test-one"),
                                                 QStringLiteral("1.0"),
                                                 {{QStringLiteral("/Library/brelo-one/readme"), "one\n"}});
    // This package also runs a postinst script whose echo must show up in its captured output.
    const QString builtTwo = SimulatedDevice::MakeDeb(
        dir + QStringLiteral("/two"), QStringLiteral("brelo-test-two"), QStringLiteral("2.0"),
        {{QStringLiteral("/Library/brelo-two/readme"), "two\n"}}, QStringLiteral("echo 'postinst of two ran'"));
    QVERIFY(!one.isEmpty() && !builtTwo.isEmpty());
    // The second DEB is renamed to the hostile name, which must survive the upload into /etc and
    // the install command.
    const QString two = dir + QStringLiteral("/two/") + SamplePackages::HostileDebName();
    QVERIFY(QFile::rename(builtTwo, two));
    const QString oneName = QFileInfo(one).fileName();
    // DEBs land in /etc under their own file name.
    const QString twoRemote = QStringLiteral("/etc/") + SamplePackages::HostileDebName();

    RecordingReporter reporter;
    // IPAs and DEBs are interleaved. The expected log shows all IPAs unpacked first, in list
    // order, then one SFTP phase, then one SSH phase installing the DEBs in list order.
    const QStringList list{m_alpha.ipaPath, broken, one, m_beta.ipaPath, notes, two};
    QCOMPARE(Run(list, reporter), ActionOutcome::Completed);

    // The log, in order.
    QMap<QString, QStringList> outputs;
    const QStringList log = WithoutInstallOutput(reporter.logLines(), &outputs);
    // Unpack phase: one start line per IPA, and for broken.ipa the skip line instead of the
    // success line.
    QStringList expected{QStringLiteral("Распаковка: Alpha.ipa"),
                         QStringLiteral("Распакован успешно: Alpha.ipa"),
                         QStringLiteral("Распаковка: broken.ipa"),
                         QStringLiteral("Ошибка при распаковке broken.ipa, файл будет пропущен"),
                         QStringLiteral("Распаковка: Beta.ipa"),
                         QStringLiteral("Распакован успешно: Beta.ipa"),
                         kSep};
    // The folder-creation line appears because the IPAs bring folders; the DEB-only run in
    // silentDpkgLogsNoOutput has none.
    expected << ConnectLines(true)
             << QStringList{QStringLiteral("Создание директорий..."), QStringLiteral("Закачивание файлов..."),
                            QStringLiteral("Выставление необходимых прав доступа..."),
                            QStringLiteral("Закачка файлов завершена. Соединение закрыто."), kSep};
    expected << ConnectLines(false) << QStringLiteral("Установка deb файлов...");
    // One block per DEB, headed by its remote path.
    for (const QString &deb : {QString(QStringLiteral("/etc/") + oneName), twoRemote})
        expected << kSep << QStringLiteral("Установка: ") + deb << kSep;
    expected << kSep << QStringLiteral("Установка deb файлов завершена. Соединение закрыто.") << kSep
             << QStringLiteral("Выполнено!");
    const QString logDiff = LinesDiffer(log, expected);
    QVERIFY2(logDiff.isEmpty(), qPrintable(logDiff));

    // dpkg's own lines, standard error included, under each install.
    QVERIFY2(outputs.value(QStringLiteral("/etc/") + oneName)
                 .join('\n')
                 .contains(QLatin1String("Setting up brelo-test-one (1.0)")),
             qPrintable(outputs.value(QStringLiteral("/etc/") + oneName).join('\n')));
    const QString twoOutput = outputs.value(twoRemote).join('\n');
    QVERIFY2(twoOutput.contains(QLatin1String("Setting up brelo-test-two (2.0)")), qPrintable(twoOutput));
    QVERIFY2(twoOutput.contains(QLatin1String("postinst of two ran")), qPrintable(twoOutput));

    // Error lines carry a severity prefix; the unreadable IPA is severity 1 and is the only error.
    QCOMPARE(reporter.errorLines(),
             QStringList{QStringLiteral("1:Ошибка при распаковке broken.ipa, файл будет пропущен")});

    // The screen: busy after the probe, the tree while files upload, the log afterwards.
    const QStringList events = reporter.events();
    // The run first clears the previous errors.
    QCOMPARE(events.first(), QStringLiteral("errors:clear"));
    const qsizetype busy = events.indexOf(QStringLiteral("busy"));
    // busy > 0: at least one event comes before it.
    QVERIFY(busy > 0);
    // Right after busy, tab 1 is shown, the view is reset and the tree cleared; tab 0, the tree,
    // follows the upload-start line.
    QCOMPARE(events.mid(busy, 4), (QStringList{QStringLiteral("busy"), QStringLiteral("tab:1"), QStringLiteral("reset"),
                                               QStringLiteral("tree:clear")}));
    const qsizetype uploading = events.indexOf(QStringLiteral("log:Закачивание файлов..."));
    // If the upload line were missing, indexOf gives -1 and the comparison falls on the first
    // event, failing the test.
    QCOMPARE(events.at(uploading + 1), QStringLiteral("tab:0"));
    QCOMPARE(events.mid(events.size() - 2), (QStringList{QStringLiteral("restore"), QStringLiteral("errors:show")}));
    // No install failed, so no details event.
    QVERIFY(!events.join('\n').contains(QLatin1String("details:")));

    // Every file node was made current and then deleted, once.
    const QString filesEvent = events.filter(QRegularExpression(QStringLiteral("^tree:files:"))).value(0);
    // "tree:files:" is 11 characters, so "tree:files:14" gives 14.
    const int fileCount = filesEvent.mid(11).toInt();
    // Every file of both bundles plus the two DEBs; broken.ipa and notes.txt add no nodes.
    QCOMPARE(fileCount, m_alpha.files.size() + m_beta.files.size() + 2);
    for (int i = 0; i < fileCount; ++i) {
        const qsizetype current = events.indexOf(QStringLiteral("tree:current:%1").arg(i));
        const qsizetype deleted = events.indexOf(QStringLiteral("tree:delete:%1").arg(i));
        QVERIFY2(current > uploading && deleted > current, qPrintable(QString::number(i)));
        QCOMPARE(events.count(QStringLiteral("tree:delete:%1").arg(i)), 1);
    }

    // What landed.
    QCOMPARE(SamplePackages::CheckBundle(*m_device, m_alpha), QString());
    QCOMPARE(SamplePackages::CheckBundle(*m_device, m_beta), QString());
    QCOMPARE(SamplePackages::CheckNoStrayFiles(*m_device), QString());
    // The Hidden flag also catches leftover dot files, so only the two good bundles may be there.
    QCOMPARE(QDir(m_device->Path(QStringLiteral("/Applications")))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{QStringLiteral("Alpha.app"), QStringLiteral("Beta.app")}));
    QVERIFY2(m_device->IsPackageInstalled(QStringLiteral("brelo-test-one")),
             qPrintable(m_device->PackageStatus("brelo-test-one")));
    QVERIFY2(m_device->IsPackageInstalled(QStringLiteral("brelo-test-two")),
             qPrintable(m_device->PackageStatus("brelo-test-two")));
    // A payload file of the renamed package is on the device, so the hostile name reached dpkg
    // intact.
    QVERIFY(QFile::exists(m_device->Path(QStringLiteral("/Library/brelo-two/readme"))));
    // Each DEB is removed from /etc after its install.
    QCOMPARE(SamplePackages::DebFilesInEtc(*m_device), QStringList());
    QVERIFY(!QFileInfo::exists(m_staging));
}

// The same bundle again, changed: every folder gives its severity-1 line, every file is replaced by
// a new file (no temporary left), and a file that cannot be stored is reported and keeps its node.
void TestItUpload::reUploadReplacesFiles()
{
    // Needs m_alpha, which only the first test of this object sets.
    if (m_alpha.ipaPath.isEmpty())
        QSKIP("needs the first upload");
    const QString root = m_device->Path(QStringLiteral("/Applications/Alpha.app"));
    const ino_t oldInode = InodeOf(root + QStringLiteral("/Alpha"));
    QVERIFY(oldInode != 0);
    // A folder stands where the new version wants a file.
    const QString blockedRemote = QStringLiteral("/Applications/Alpha.app/blocked.txt");
    // A folder with a subfolder stands at blocked.txt, so storing the new file there must fail.
    QVERIFY(QDir().mkpath(m_device->Path(blockedRemote) + QStringLiteral("/inside")));

    QVERIFY(QDir().mkpath(m_files.path() + QStringLiteral("/v2")));
    // The new Alpha build contains a file named blocked.txt, which meets the folder.
    SampleBundle changed = SamplePackages::WriteIpa(m_files.path() + QStringLiteral("/v2"), QStringLiteral("Alpha"), 1,
                                                    QStringLiteral("blocked.txt"));
    QVERIFY(!changed.ipaPath.isEmpty());

    RecordingReporter reporter;
    QCOMPARE(Run({changed.ipaPath}, reporter), ActionOutcome::Completed);

    QStringList expectedErrors;
    // Each of these folders already exists, so each gives a severity-1 line, in this order.
    const QStringList folders{QStringLiteral("/Applications/Alpha.app/"),
                              QStringLiteral("/Applications/Alpha.app/en.lproj/"),
                              QStringLiteral("/Applications/Alpha.app/Assets/"),
                              QStringLiteral("/Applications/Alpha.app/Ресурсы с пробелом/")};
    for (const QString &f : folders)
        expectedErrors << QStringLiteral("1:Ошибка при создании или уже существует: ") + f;
    // The blocked file is severity 2 and comes after all folder lines.
    expectedErrors << QStringLiteral("2:Ошибка при закачке: ") + blockedRemote;
    QStringList errors = reporter.errorLines();
    QCOMPARE(errors, expectedErrors);
    // Each error line follows its own log line.
    const QStringList events = reporter.events();
    for (const QString &e : expectedErrors) {
        const qsizetype at = events.indexOf(QStringLiteral("err:") + e);
        // e.mid(2) drops the "1:" or "2:" prefix, so the log event just before each error must
        // hold the same text.
        QCOMPARE(events.at(at - 1), QStringLiteral("log:") + e.mid(2));
    }
    QVERIFY(events.contains(QStringLiteral("errors:show")));

    // The failed file's node stayed until the tree was cleared; every other node went.
    const QString filesEvent = events.filter(QRegularExpression(QStringLiteral("^tree:files:"))).value(0);
    const int fileCount = filesEvent.mid(11).toInt();
    QCOMPARE(fileCount, changed.files.size());
    // One delete fewer than nodes: the failed file's node is never deleted.
    QCOMPARE(events.filter(QRegularExpression(QStringLiteral("^tree:delete:"))).size(), fileCount - 1);

    // The device keeps the folder, not the file, at blocked.txt, so the expected bundle is
    // adjusted before the check.
    changed.files.remove(QStringLiteral("blocked.txt"));
    changed.folders << QStringLiteral("blocked.txt") << QStringLiteral("blocked.txt/inside");
    QCOMPARE(SamplePackages::CheckBundle(*m_device, changed), QString());
    QVERIFY(InodeOf(root + QStringLiteral("/Alpha")) != oldInode);
    QVERIFY(!QFileInfo::exists(m_staging));
}

// Two DEB files named alike in different folders: each gets its own device path, so neither upload
// replaces the other before it is installed.
void TestItUpload::twoDebsOfOneNameBothInstall()
{
    // Two packages with different names, each then renamed to tweak.deb in its own folder.
    const QString first = SimulatedDevice::MakeDeb(m_files.path() + QStringLiteral("/same-a"),
                                                   QStringLiteral("brelo-test-same-a"), QStringLiteral("1.0"));
    const QString second = SimulatedDevice::MakeDeb(m_files.path() + QStringLiteral("/same-b"),
                                                    QStringLiteral("brelo-test-same-b"), QStringLiteral("1.0"));
    QVERIFY(!first.isEmpty() && !second.isEmpty());
    const QString firstPath = m_files.path() + QStringLiteral("/same-a/tweak.deb");
    const QString secondPath = m_files.path() + QStringLiteral("/same-b/tweak.deb");
    QVERIFY(QFile::rename(first, firstPath));
    QVERIFY(QFile::rename(second, secondPath));

    RecordingReporter reporter;
    QCOMPARE(Run({firstPath, secondPath}, reporter), ActionOutcome::Completed);
    const QStringList log = reporter.logLines();
    QVERIFY(log.contains(QStringLiteral("Установка: /etc/tweak.deb")));
    // The second file of the same name lands as tweak-2.deb, so the first is not overwritten
    // before its install.
    QVERIFY(log.contains(QStringLiteral("Установка: /etc/tweak-2.deb")));
    QCOMPARE(reporter.errorLines(), QStringList());
    QVERIFY2(m_device->IsPackageInstalled(QStringLiteral("brelo-test-same-a")),
             qPrintable(m_device->PackageStatus("brelo-test-same-a")));
    QVERIFY2(m_device->IsPackageInstalled(QStringLiteral("brelo-test-same-b")),
             qPrintable(m_device->PackageStatus("brelo-test-same-b")));
    QCOMPARE(SamplePackages::DebFilesInEtc(*m_device), QStringList());
}

// dpkg's own exit status decides: a package whose script fails is an error line naming the file
// and the status, with dpkg's words in the details; the good package of the same run installs, and
// both files are gone from /etc.
void TestItUpload::failedInstallIsAnError()
{
    // The postinst prints a line and exits with 1, so dpkg fails to configure this package.
    const QString bad = SimulatedDevice::MakeDeb(m_files.path() + QStringLiteral("/bad"),
                                                 QStringLiteral("brelo-test-bad"), QStringLiteral("1.0"), {},
                                                 QStringLiteral("echo cannot configure; exit 1"));
    const QString good = SimulatedDevice::MakeDeb(m_files.path() + QStringLiteral("/good"),
                                                  QStringLiteral("brelo-test-good"), QStringLiteral("1.0"));
    QVERIFY(!bad.isEmpty() && !good.isEmpty());
    RecordingReporter reporter;
    // A failed install still lets the action complete.
    QCOMPARE(Run({bad, good}, reporter), ActionOutcome::Completed);
    const QString badRemote = QStringLiteral("/etc/") + QFileInfo(bad).fileName();
    // The error names the remote file and dpkg's exit status, 1 here.
    const QString failed = QStringLiteral("Ошибка при установке: %1 (код 1)").arg(badRemote);
    // Severity 2, and the only error; the good package adds none.
    QCOMPARE(reporter.errorLines(), QStringList{QStringLiteral("2:") + failed});
    const QStringList log = reporter.logLines();
    // The line follows dpkg's own output of that package, before the next package.
    const qsizetype at = log.indexOf(failed);
    // The failure line comes after this package's header and after dpkg's text, and before the
    // next package's header.
    QVERIFY2(at > log.indexOf(QStringLiteral("Установка: ") + badRemote), qPrintable(log.join('\n')));
    QVERIFY(log.mid(0, at).contains(QStringLiteral("cannot configure")));
    QVERIFY(at < log.indexOf(QStringLiteral("Установка: /etc/") + QFileInfo(good).fileName()));
    const QStringList events = reporter.events();
    // The details event carries dpkg's text for the failure.
    const auto details = std::find_if(events.cbegin(), events.cend(),
                                      [](const QString &e) { return e.startsWith(QLatin1String("details:")); });
    QVERIFY(details != events.cend());
    QVERIFY2(details->contains(QStringLiteral("cannot configure")), qPrintable(*details));
    QVERIFY(m_device->IsPackageInstalled(QStringLiteral("brelo-test-good")));
    QVERIFY(!m_device->IsPackageInstalled(QStringLiteral("brelo-test-bad")));
    QCOMPARE(SamplePackages::DebFilesInEtc(*m_device), QStringList());
}

// More DEBs than the server allows sessions at once (OpenSSH: 10), or a server that allows one
// session at a time: each channel's close is completed before the next opens, so every one installs.
void TestItUpload::everyDebInstalls_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<QStringList>("sshdOptions");
    // Twenty DEBs exceed sshd's default session limit of ten if channels were left open.
    QTest::newRow("twenty in one run") << 20 << QStringList();
    // With one session allowed, each channel must be fully closed before the next opens.
    QTest::newRow("MaxSessions 1") << 3 << QStringList{QStringLiteral("MaxSessions 1")};
}

void TestItUpload::everyDebInstalls()
{
    QFETCH(int, count);
    QFETCH(QStringList, sshdOptions);
    // Restarts sshd only when this row needs other options; the device keeps them for the tests
    // after it.
    if (m_device->options().sshdOptions != sshdOptions) {
        m_device->Stop();
        m_device->options().sshdOptions = sshdOptions;
        QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
    }
    // The count is part of every package name, so the two rows never share one.
    const QString prefix = QStringLiteral("brelo-test-many-%1-").arg(count);
    QStringList list;
    for (int i = 0; i < count; ++i) {
        const QString deb = SimulatedDevice::MakeDeb(m_files.path() + QStringLiteral("/many"),
                                                     prefix + QString::number(i), QStringLiteral("1.0"));
        QVERIFY(!deb.isEmpty());
        list << deb;
    }
    RecordingReporter reporter;
    QCOMPARE(Run(list, reporter), ActionOutcome::Completed);
    // On failure, prints the errors and the last 25 events.
    QVERIFY2(reporter.errorLines().isEmpty(),
             qPrintable(reporter.errorLines().join('\n') + QLatin1Char('\n')
                        + reporter.events().mid(reporter.events().size() - 25).join('\n')));
    // Each package is checked by name, and the failure message is its index.
    for (int i = 0; i < count; ++i)
        QVERIFY2(m_device->IsPackageInstalled(prefix + QString::number(i)), qPrintable(QString::number(i)));
    QCOMPARE(SamplePackages::DebFilesInEtc(*m_device), QStringList());
}

// dpkg that prints nothing: only the "Установка: " line between its separators.
void TestItUpload::silentDpkgLogsNoOutput()
{
    // root's shell puts a dpkg that discards its output in front of the real one.
    const QString quietBin = m_device->Path(QStringLiteral("/var/root/quiet-bin"));
    QVERIFY(QDir().mkpath(quietBin));
    // A dpkg that runs the real one with stdout and stderr thrown away.
    QVERIFY(WriteFile(quietBin + QStringLiteral("/dpkg"), "#!/bin/sh\n/usr/bin/dpkg \"$@\" >/dev/null 2>&1\n"));
    // A shell that puts quiet-bin ahead of the rest of PATH and then runs /bin/sh.
    QVERIFY(WriteFile(m_device->Path(QStringLiteral("/var/root/quiet-sh")),
                      "#!/bin/sh\nPATH=/var/root/quiet-bin:$PATH\nexport PATH\nexec /bin/sh \"$@\"\n"));
    for (const QString &script :
         {QString(quietBin + QStringLiteral("/dpkg")), m_device->Path(QStringLiteral("/var/root/quiet-sh"))})
        QVERIFY(::chmod(QFile::encodeName(script).constData(), 0755) == 0);
    const QString passwdPath = m_device->Path(QStringLiteral("/etc/passwd"));
    QFile passwd(passwdPath);
    QVERIFY(passwd.open(QIODevice::ReadOnly));
    QByteArray users = passwd.readAll();
    passwd.close();
    // Root's login shell becomes quiet-sh, so the install commands find the silent dpkg first.
    users.replace("root:x:0:0:root:/var/root:/bin/sh", "root:x:0:0:root:/var/root:/var/root/quiet-sh");
    QVERIFY(WriteFile(passwdPath, users));

    const QString deb = SimulatedDevice::MakeDeb(m_files.path() + QStringLiteral("/quiet"),
                                                 QStringLiteral("brelo-test-quiet"), QStringLiteral("3.0"));
    QVERIFY(!deb.isEmpty());
    // Upper-case extension: a DEB all the same.
    const QString upper = m_files.path() + QStringLiteral("/quiet/Quiet.DEB");
    QVERIFY(QFile::rename(deb, upper));

    RecordingReporter reporter;
    QCOMPARE(Run({upper}, reporter), ActionOutcome::Completed);
    // No IPA, so no unpack lines: the log starts with the separator.
    QStringList expected{kSep};
    // Nothing to create, so no folder-creation line.
    expected << ConnectLines(true)
             << QStringList{QStringLiteral("Закачивание файлов..."),
                            QStringLiteral("Выставление необходимых прав доступа..."),
                            QStringLiteral("Закачка файлов завершена. Соединение закрыто."), kSep};
    // Two separators with nothing between them: dpkg printed nothing.
    expected << ConnectLines(false) << QStringLiteral("Установка deb файлов...") << kSep
             << QStringLiteral("Установка: /etc/Quiet.DEB") << kSep << kSep
             << QStringLiteral("Установка deb файлов завершена. Соединение закрыто.") << kSep
             << QStringLiteral("Выполнено!");
    // Compared raw, not through WithoutInstallOutput, so any stray output line would fail.
    const QString logDiff = LinesDiffer(reporter.logLines(), expected);
    QVERIFY2(logDiff.isEmpty(), qPrintable(logDiff));
    QCOMPARE(reporter.errorLines(), QStringList());
    // Only DEB files: the tree tab is never shown.
    QVERIFY(!reporter.events().contains(QStringLiteral("tab:0")));
    QVERIFY(m_device->IsPackageInstalled(QStringLiteral("brelo-test-quiet")));
    QCOMPARE(SamplePackages::DebFilesInEtc(*m_device), QStringList());
}

// An upload cut off by a lost connection leaves hidden temporary files in the bundle's folders; the
// next upload of that bundle removes them, and nothing else, without a line of its own.
void TestItUpload::strayTemporariesRemoved()
{
    const QString dir = m_files.path() + QStringLiteral("/stray");
    QVERIFY(QDir().mkpath(dir));
    const SampleBundle ipa = SamplePackages::WriteIpa(dir, QStringLiteral("Stray"));
    QVERIFY(!ipa.ipaPath.isEmpty());
    RecordingReporter first;
    // The first upload lays the bundle down so the second one runs over it.
    QCOMPARE(Run({ipa.ipaPath}, first), ActionOutcome::Completed);
    QCOMPARE(SamplePackages::CheckBundle(*m_device, ipa), QString());

    const QString bundle = QStringLiteral("/Applications/Stray.app/");
    const QString longName = bundle + QStringLiteral("Assets/") + QString(220, QLatin1Char('L'));
    // Hidden temporaries next to bundle files, among them names with spaces, quotes and Cyrillic.
    const QStringList strays{
        bundle + QStringLiteral(".Stray.brelo-part"),
        bundle + QStringLiteral(".Info.plist.brelo-part"),
        bundle + QStringLiteral("en.lproj/.Localizable.strings.brelo-part"),
        bundle + QStringLiteral("Assets/.big.dat.brelo-part"),
        bundle + QStringLiteral("Ресурсы с пробелом/.gone 'file'.txt.brelo-part"),
        QString::fromUtf8(SftpUpload::TemporaryName(longName.toUtf8())),
    };
    // Alike in name but no temporary file of the program, or outside the bundle: these stay.
    const QStringList kept{
        bundle + QStringLiteral("Assets/visible.brelo-part"),
        bundle + QStringLiteral(".brelo-part"),
        bundle + QStringLiteral("Assets/.brelo-part-not-a-hash"),
        QStringLiteral("/Applications/Other.app/.Other.brelo-part"),
    };
    for (const QString &path : strays + kept) {
        QVERIFY(QDir().mkpath(QFileInfo(m_device->Path(path)).path()));
        // Each path gets 100,000 bytes.
        QVERIFY2(WriteFile(m_device->Path(path), QByteArray(100000, 'x')), qPrintable(path));
    }
    // Guards the assumption that the long name's temporary took the hashed form.
    QVERIFY(strays.last().contains(QLatin1String("/.brelo-part-")));

    RecordingReporter second;
    QCOMPARE(Run({ipa.ipaPath}, second), ActionOutcome::Completed);
    for (const QString &path : strays)
        QVERIFY2(!QFileInfo::exists(m_device->Path(path)), qPrintable(path));
    for (const QString &path : kept) {
        QVERIFY2(QFileInfo::exists(m_device->Path(path)), qPrintable(path));
        // Removed once checked, so CheckBundle sees only the bundle itself.
        QVERIFY(QFile::remove(m_device->Path(path)));
    }
    QCOMPARE(SamplePackages::CheckBundle(*m_device, ipa), QString());
    // The lines are those of any upload over an existing bundle: the folders that were there.
    const QStringList errors = second.errorLines();
    // One line per folder of the bundle plus one more, each a severity-1 line under this bundle,
    // as in any upload over an existing bundle.
    QCOMPARE(errors.size(), ipa.folders.size() + 1);
    for (const QString &line : errors)
        QVERIFY2(line.startsWith(QStringLiteral("1:Ошибка при создании или уже существует: ") + bundle),
                 qPrintable(line));
    // The removal of temporaries writes no line of its own.
    QVERIFY(second.logLines().filter(QStringLiteral("brelo-part")).isEmpty());
    QCOMPARE(second.logLines().filter(QStringLiteral("Ошибка при закачке")), QStringList());
}

// Runs the tests with a QCoreApplication and no GUI; the moc include is needed because the QObject
// class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestItUpload)
#include "tst_it_upload.moc"
