// Every action stages into a folder of its own below the staging root: several at once never meet,
// each goes at its action's end, a dead run's folder goes at the next start and a live run's stays,
// and a staging root that is a link (or not this user's own folder) stops the action.
#include "base/paths.h"
#include "support/testsupport.h"
#include "support/zipwriter.h"
#include "transfer/actionstaging.h"
#include "transfer/uploadjob.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QtTest>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void WriteFile(const QString &path, const QByteArray &data = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// The folders and files directly in a folder.
QStringList NamesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

int ModeOf(const QString &path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Records, at the "Нечего закачивать :-(" line, what the staging root then held.
class WatchingReporter : public RecordingReporter {
public:
    explicit WatchingReporter(QString root) : m_root(std::move(root)) {}
    void AddLogLine(const QString &text) override
    {
        if (text == QStringLiteral("Нечего закачивать :-("))
            seen = PathsBelow(m_root);
        RecordingReporter::AddLogLine(text);
    }
    QStringList seen;

private:
    QString m_root;
};

} // namespace

class TestActionStaging : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { m_xdg.reset(); }

    void twoActionsHaveTwoFolders();
    void staleFoldersGoLiveOnesStay();
    void unfitStagingRootStopsTheAction_data();
    void unfitStagingRootStopsTheAction();
    void removesTreesDeeperThanTheLongestPath();
    void nothingToUploadLeavesNoStagingFolder();

private:
    std::unique_ptr<ScopedXdgDirs> m_xdg;
    QString m_root;
};

void TestActionStaging::init()
{
    m_xdg.reset();
    m_xdg = std::make_unique<ScopedXdgDirs>();
    m_root = AppPaths::StagingDir();
    QVERIFY(m_root.startsWith(m_xdg->root()));
}

void TestActionStaging::twoActionsHaveTwoFolders()
{
    auto first = std::make_unique<ActionStaging>(m_root);
    auto second = std::make_unique<ActionStaging>(m_root);
    QVERIFY2(first->Ok(), qPrintable(first->ErrorText()));
    QVERIFY2(second->Ok(), qPrintable(second->ErrorText()));
    QVERIFY(first->Path() != second->Path());
    const QString owner = ActionStaging::OwnerTag(QCoreApplication::applicationPid());
    for (const ActionStaging *staging : {first.get(), second.get()}) {
        QCOMPARE(QFileInfo(staging->Path()).absolutePath(), m_root);
        QVERIFY2(QFileInfo(staging->Path()).fileName().startsWith(owner + QLatin1Char('-')),
                 qPrintable(staging->Path()));
        QCOMPARE(ModeOf(staging->Path()), 0700);
    }
    QCOMPARE(ModeOf(m_root), 0700);
    WriteFile(first->Path() + QStringLiteral("/1/Demo.app/Demo"), "first");
    WriteFile(second->Path() + QStringLiteral("/1/Demo.app/Demo"), "second");

    // The first ends: its folder goes, the second's stays whole, and so does the root it uses.
    first.reset();
    QCOMPARE(NamesIn(m_root), QStringList{QFileInfo(second->Path()).fileName()});
    QCOMPARE(ReadAll(second->Path() + QStringLiteral("/1/Demo.app/Demo")), QByteArray("second"));
    // A third one starting now leaves the second's folder alone: its owner is alive.
    {
        ActionStaging third(m_root);
        QVERIFY(third.Ok());
        QCOMPARE(NamesIn(m_root).size(), 2);
    }
    QCOMPARE(ReadAll(second->Path() + QStringLiteral("/1/Demo.app/Demo")), QByteArray("second"));
    // The last one ends: nothing is left, the root neither.
    second->Remove();
    second->Remove(); // twice is harmless
    QVERIFY(!QFileInfo::exists(m_root));
}

void TestActionStaging::staleFoldersGoLiveOnesStay()
{
    // A live owner that is not this process, and a process that has ended (its pid is free again).
    QProcess live;
    live.start(QStringLiteral("sleep"), {QStringLiteral("600")});
    QVERIFY(live.waitForStarted());
    QProcess ended;
    ended.start(QStringLiteral("true"), QStringList());
    QVERIFY(ended.waitForStarted());
    const qint64 endedPid = ended.processId();
    QVERIFY(ended.waitForFinished());

    const QString liveFolder = ActionStaging::OwnerTag(live.processId()) + QStringLiteral("-0a1b2c3d");
    QStringList stale{
        QStringLiteral("2147483646-12345-deadbeef"),                             // no such pid
        QStringLiteral("%1-1-cafe0001").arg(QCoreApplication::applicationPid()), // a pid reused since
        QStringLiteral("Old.app"),                                               // not an action's folder
        QStringLiteral("loose-file"),
    };
    if (endedPid > 0 && ::kill(pid_t(endedPid), 0) != 0)
        stale << QStringLiteral("%1-0-cafe0002").arg(endedPid);
    for (const QString &name : std::as_const(stale))
        WriteFile(m_root + QLatin1Char('/') + name
                  + (name == QLatin1String("loose-file") ? QString() : QStringLiteral("/Demo.app/Demo")));
    WriteFile(m_root + QLatin1Char('/') + liveFolder + QStringLiteral("/Demo.app/Demo"), "live");
    // A link among the stale entries is removed, never followed.
    const QString outside = m_xdg->root() + QStringLiteral("/outside");
    WriteFile(outside + QStringLiteral("/keep"), "keep");
    QVERIFY(QFile::link(outside, m_root + QStringLiteral("/2147483645-1-feedf00d")));

    QVERIFY(ActionStaging::OwnerAlive(liveFolder));
    for (const QString &name : std::as_const(stale))
        QVERIFY2(!ActionStaging::OwnerAlive(name), qPrintable(name));

    {
        ActionStaging staging(m_root);
        QVERIFY2(staging.Ok(), qPrintable(staging.ErrorText()));
        QStringList expected{liveFolder, QFileInfo(staging.Path()).fileName()};
        expected.sort();
        QCOMPARE(NamesIn(m_root), expected);
        QCOMPARE(ReadAll(m_root + QLatin1Char('/') + liveFolder + QStringLiteral("/Demo.app/Demo")),
                 QByteArray("live"));
        QCOMPARE(ReadAll(outside + QStringLiteral("/keep")), QByteArray("keep"));
    }
    // Its owner still runs: the root stays for it.
    QCOMPARE(NamesIn(m_root), QStringList{liveFolder});

    // Once the owner has ended, the next start removes its folder too.
    live.kill();
    QVERIFY(live.waitForFinished());
    QVERIFY(!ActionStaging::OwnerAlive(liveFolder));
    {
        ActionStaging staging(m_root);
        QVERIFY(staging.Ok());
        QCOMPARE(NamesIn(m_root), QStringList{QFileInfo(staging.Path()).fileName()});
    }
    QVERIFY(!QFileInfo::exists(m_root));
}

void TestActionStaging::unfitStagingRootStopsTheAction_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("link to a folder") << "link"
                                      << "на её месте символическая ссылка";
    QTest::newRow("link to nowhere") << "dangling link"
                                     << "на её месте символическая ссылка";
    QTest::newRow("a file") << "file"
                            << "на её месте не папка";
    QTest::newRow("writable by the group") << "group-writable"
                                           << "в неё могут писать другие пользователи";
}

void TestActionStaging::unfitStagingRootStopsTheAction()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString target = m_xdg->root() + QStringLiteral("/target");
    QVERIFY(QDir().mkpath(QFileInfo(m_root).absolutePath()));
    if (kind == QLatin1String("link")) {
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QFile::link(target, m_root));
    } else if (kind == QLatin1String("dangling link")) {
        QVERIFY(QFile::link(target, m_root));
    } else if (kind == QLatin1String("file")) {
        WriteFile(m_root, "not a folder");
    } else {
        QVERIFY(QDir().mkpath(m_root));
        QCOMPARE(::chmod(QFile::encodeName(m_root).constData(), 0770), 0);
    }
    const QStringList before = PathsBelow(m_xdg->root());

    ActionStaging staging(m_root);
    QVERIFY(!staging.Ok());
    QCOMPARE(staging.Path(), QString());
    QCOMPARE(staging.ErrorText(), QStringLiteral("Не удалось подготовить папку распаковки %1: %2").arg(m_root, reason));
    staging.Remove();
    QCOMPARE(PathsBelow(m_xdg->root()), before); // nothing made, nothing removed, nothing through a link

    // The upload job stops with that message before it probes the device or changes anything.
    const QString ipa = m_xdg->root() + QStringLiteral("/Demo.ipa");
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Demo"), "demo")}));
    RecordingReporter reporter;
    ActionInputs inputs;
    inputs.uploadList = {ipa};
    inputs.stagingDir = m_root;
    inputs.connection.portText = QStringLiteral("1");
    inputs.connection.tunnelCommand = QStringLiteral("false {port}");
    UploadJob job(inputs, reporter);
    QCOMPARE(job.Run(), ActionOutcome::Stopped);
    QCOMPARE(reporter.events(),
             (QStringList{QStringLiteral("errors:clear"), QStringLiteral("msg:") + staging.ErrorText()}));
    QStringList after = PathsBelow(m_xdg->root());
    after.removeAll(QStringLiteral("Demo.ipa"));
    QCOMPARE(after, before);
}

void TestActionStaging::removesTreesDeeperThanTheLongestPath()
{
    ActionStaging staging(m_root);
    QVERIFY(staging.Ok());
    // 3000 levels of 8 characters: far beyond PATH_MAX, so only descriptors reach the bottom.
    const QByteArray part = "deeper.d";
    int fd = ::open(QFile::encodeName(staging.Path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    for (int level = 0; level < 3000; ++level) {
        QCOMPARE(::mkdirat(fd, part.constData(), 0755), 0);
        const int next = ::openat(fd, part.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        QVERIFY(next >= 0);
        fd = next;
        if (level % 1000 == 0) {
            const int file = ::openat(fd, "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            QVERIFY(file >= 0);
            ::close(file);
        }
    }
    ::close(fd);
    // a link at the bottom of the tree leads out; what it points to stays
    const QString outside = m_xdg->root() + QStringLiteral("/outside");
    WriteFile(outside + QStringLiteral("/keep"), "keep");
    QVERIFY(QFile::link(outside, staging.Path() + QStringLiteral("/to-outside")));

    staging.Remove();
    QVERIFY(!QFileInfo::exists(m_root));
    QCOMPARE(ReadAll(outside + QStringLiteral("/keep")), QByteArray("keep"));
}

// An archive with a lower-case "payload/": it is unpacked, nothing of it can be uploaded, and the
// job's folder goes at the end like at any other.
void TestActionStaging::nothingToUploadLeavesNoStagingFolder()
{
    QTcpServer mute; // passes the reachability probe, never spoken to
    QVERIFY(mute.listen(QHostAddress::LocalHost));
    const QString ipa = m_xdg->root() + QStringLiteral("/Lower.ipa");
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::Folder(QStringLiteral("payload/Lower.app/")),
                           ZipEntrySpec::File(QStringLiteral("payload/Lower.app/Lower"), "lower")}));
    WatchingReporter reporter(m_root);
    ActionInputs inputs;
    inputs.uploadList = {ipa};
    inputs.stagingDir = m_root;
    inputs.connection.portText = QString::number(mute.serverPort());
    inputs.connection.tunnelCommand = QStringLiteral("true {port}");
    UploadJob job(inputs, reporter);
    QCOMPARE(job.Run(), ActionOutcome::NothingUploaded);
    QVERIFY2(reporter.logLines().contains(QStringLiteral("Нечего закачивать :-(")),
             qPrintable(reporter.events().join('\n')));
    QVERIFY2(reporter.seen.size() == 5,
             qPrintable(reporter.events().join('\n') + QLatin1Char('\n')
                        + reporter.seen.join('\n'))); // the job's folder, its package folder, and what that held
    QVERIFY2(reporter.seen.last().endsWith(QLatin1String("/1/payload/Lower.app/Lower")),
             qPrintable(reporter.seen.join('\n')));
    QVERIFY(!QFileInfo::exists(m_root));
}

QTEST_GUILESS_MAIN(TestActionStaging)
#include "tst_actionstaging.moc"
