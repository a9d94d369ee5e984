// Two real copies of the program: the second hands its parameters to the first and ends.
#include "app/singleinstance.h"
#include "support/testsupport.h"

#include <QProcess>
#include <QtTest>

namespace {
// One running copy of the built program, its output collected line by line.
class Copy {
public:
    explicit Copy(const QStringList &args, const QString &workingDir = {})
    {
        // The child inherits the test's environment, including the XDG folders set in init. The
        // offscreen platform needs no display, and BRELO_TRACE_UPLOAD_LIST makes the program print
        // the ready, listed, handed-over and message lines the tests parse.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment(); // the test's XDG folders
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("BRELO_TRACE_UPLOAD_LIST"), QStringLiteral("1"));
        m_process.setProcessEnvironment(env);
        if (!workingDir.isEmpty())
            m_process.setWorkingDirectory(workingDir);
        // Output is collected only while an event loop runs; the QTRY macros spin one, so m_output
        // grows while they wait.
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput,
                         [this] { m_output += m_process.readAllStandardOutput(); });
        m_process.start(QStringLiteral(BRELO_EXECUTABLE), args);
    }
    ~Copy()
    {
        // Ask first, then kill after ten seconds, so no copy outlives its test.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(10000))
                m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    QStringList Lines() const { return QString::fromUtf8(m_output).split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    QStringList Listed() const
    {
        QStringList paths;
        for (const QString &line : Lines())
            if (line.startsWith(QLatin1String("listed\t")))
                paths << line.mid(7);
        return paths;
    }
    QProcess &Process() { return m_process; }

private:
    QProcess m_process;
    QByteArray m_output;
};

// Time allowed for starting a copy and for each awaited line or exit.
constexpr int kStartMs = 30000;
} // namespace

class TestSecondCopy : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void handOverToRunningCopy();
    void secondStartWithoutParameters();
    void relativePathFromBothCopiesListedOnce();
    void crashedCopyDoesNotBlockNextStart();
    void noRunningCopyEndsSilently();

private:
    std::unique_ptr<ScopedXdgDirs> m_xdg;
    std::unique_ptr<QTemporaryDir> m_files;
};

void TestSecondCopy::init()
{
    // Runs before each test, so every case gets fresh XDG folders and files, and with them its own
    // lock and settings.
    m_xdg = std::make_unique<ScopedXdgDirs>();
    m_files = std::make_unique<QTemporaryDir>();
}

void TestSecondCopy::cleanup()
{
    // Released in reverse order of creation.
    m_files.reset();
    m_xdg.reset();
}

void TestSecondCopy::handOverToRunningCopy()
{
    const QString own = m_files->filePath(QStringLiteral("own.ipa"));
    Copy first({own});
    QTRY_VERIFY_WITH_TIMEOUT(first.Lines().contains(QStringLiteral("ready")), kStartMs);
    QCOMPARE(first.Listed(), QStringList{own});

    const QString folder = m_files->filePath(QStringLiteral("Мои файлы"));
    QVERIFY(QDir().mkpath(folder));
    const QString absolute = m_files->filePath(QStringLiteral("Файл с пробелами.deb"));
    // The relative names resolve against the second copy's working folder, not the first's. The
    // absolute path passes through unchanged, and the hand-over reports all four.
    Copy second({QStringLiteral("моя игра.ipa"), absolute, QStringLiteral("q\"uote.ipa"), QStringLiteral("notes.txt")},
                folder);
    QVERIFY(second.Process().waitForFinished(kStartMs));
    QCOMPARE(second.Process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.Process().exitCode(), 0);
    QVERIFY(second.Lines().isEmpty()); // a second copy shows and prints nothing

    QTRY_VERIFY_WITH_TIMEOUT(first.Lines().contains(QStringLiteral("handed-over\t4")), kStartMs);
    // The paths follow the first copy's own file in the order given, even though none of them
    // exists.
    QCOMPARE(first.Listed(),
             (QStringList{own, folder + QStringLiteral("/моя игра.ipa"), absolute,
                          folder + QStringLiteral("/q\"uote.ipa"), folder + QStringLiteral("/notes.txt")}));
}

void TestSecondCopy::secondStartWithoutParameters()
{
    Copy first({});
    QTRY_VERIFY_WITH_TIMEOUT(first.Lines().contains(QStringLiteral("ready")), kStartMs);
    Copy second({});
    QVERIFY(second.Process().waitForFinished(kStartMs));
    QCOMPARE(second.Process().exitCode(), 0);
    // A second start without files still reaches the first copy, as a hand-over of zero paths.
    QTRY_VERIFY_WITH_TIMEOUT(first.Lines().contains(QStringLiteral("handed-over\t0")), kStartMs);
    QVERIFY(first.Listed().isEmpty());
}

// The same file named relatively on the first copy's command line and on a second copy's: both are
// made absolute alike, so the list holds it once and the hand-over gets the duplicate message.
void TestSecondCopy::relativePathFromBothCopiesListedOnce()
{
    const QString folder = m_files->filePath(QStringLiteral("Мои файлы"));
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/sub")));
    const QString absolute = folder + QStringLiteral("/игра.ipa");
    QFile file(absolute);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    Copy first({QStringLiteral("игра.ipa")}, folder);
    QTRY_VERIFY_WITH_TIMEOUT(first.Lines().contains(QStringLiteral("ready")), kStartMs);
    QCOMPARE(first.Listed(), QStringList{absolute});

    Copy second({QStringLiteral("игра.ipa"), QStringLiteral("sub/../игра.ipa"), QStringLiteral("./другая.deb")},
                folder);
    QVERIFY(second.Process().waitForFinished(kStartMs));
    QCOMPARE(second.Process().exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(first.Lines().contains(QStringLiteral("handed-over\t3")), kStartMs);
    // Both "игра.ipa" and "sub/../игра.ipa" resolve to the listed file, so each gets a duplicate
    // message. The trace prints the message's line break as the escaped characters.
    QCOMPARE(first.Lines().filter(QStringLiteral("message\t")),
             QStringList(2, QStringLiteral("message\tУже есть в списке: \\r\\n") + absolute));
    QCOMPARE(first.Listed(), (QStringList{absolute, folder + QStringLiteral("/другая.deb")}));
}

void TestSecondCopy::crashedCopyDoesNotBlockNextStart()
{
    const QString lockFile = SingleInstance::LockFilePath(qEnvironmentVariable("XDG_RUNTIME_DIR")
                                                          + QStringLiteral("/brelo-upload"));
    {
        Copy crashed({});
        QTRY_VERIFY_WITH_TIMEOUT(crashed.Lines().contains(QStringLiteral("ready")), kStartMs);
        // Killed without cleanup, the copy leaves its lock file behind, as the check below
        // confirms.
        crashed.Process().kill(); // no chance to clean up
        QVERIFY(crashed.Process().waitForFinished(kStartMs));
    }
    QVERIFY(QFile::exists(lockFile));

    const QString path = m_files->filePath(QStringLiteral("a.deb"));
    Copy next({});
    QTRY_VERIFY_WITH_TIMEOUT(next.Lines().contains(QStringLiteral("ready")), kStartMs);
    Copy second({path});
    QVERIFY(second.Process().waitForFinished(kStartMs));
    QCOMPARE(second.Process().exitCode(), 0);
    // The next copy becomes first despite the leftover lock, and a later copy's hand-over reaches
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(next.Listed(), QStringList{path}, kStartMs);
}

void TestSecondCopy::noRunningCopyEndsSilently()
{
    // The lock is held (here, by this test) but nobody takes hand-overs: the second copy gives up.
    InstanceLock held(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/brelo-upload"));
    QVERIFY(held.TryBecomeFirst());
    QVERIFY(held.HoldsLock());
    Copy second({m_files->filePath(QStringLiteral("lost.ipa"))});
    QVERIFY(second.Process().waitForFinished(kStartMs));
    QCOMPARE(second.Process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.Process().exitCode(), 0);
    // Giving up prints nothing and exits with code 0.
    QVERIFY(second.Lines().isEmpty());
}

QTEST_GUILESS_MAIN(TestSecondCopy)
#include "tst_secondcopy.moc"
