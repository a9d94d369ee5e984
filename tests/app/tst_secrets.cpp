// The password stays out of core files (no dumps for the program's process) and out of memory the
// program has finished with (its copies are wiped in place).
#include "app/secrets.h"
#include "support/testsupport.h"

#include <QFile>
#include <QProcess>
#include <QtTest>

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The "Max core file size" soft and hard limits of a running process, as /proc shows them.
QString CoreLimitOf(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : limits.readAll().split('\n'))
        if (line.startsWith("Max core file size"))
            return QString::fromLatin1(line.mid(26).simplified());
    return QString();
}

} // namespace

class TestSecrets : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void coreDumpsAreOff();
    void theProgramSwitchesThemOffAtStart();
    void wipesInPlace();
};

void TestSecrets::coreDumpsAreOff()
{
    // In a child of its own, so this test process keeps its settings.
    const pid_t child = fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const bool done = DisableCoreDumps();
        rlimit core{};
        const bool noCore = getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0;
        const bool notDumpable = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        _exit(done && noCore && notDumpable ? 0 : 1);
    }
    int status = 0;
    QCOMPARE(waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// The program itself, waiting for the password on its standard input.
void TestSecrets::theProgramSwitchesThemOffAtStart()
{
    ScopedXdgDirs xdg;
    // The program inherits core files allowed, so the limit it shows must be its own doing.
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_CORE, &saved), 0);
    if (saved.rlim_max == 0)
        QSKIP("core files are off for every process here");
    rlimit allowed = saved;
    allowed.rlim_cur = saved.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : saved.rlim_max;
    QCOMPARE(setrlimit(RLIMIT_CORE, &allowed), 0);
    QProcess program;
    program.start(QStringLiteral(BRELO_EXECUTABLE),
                  {QStringLiteral("--upload"), QStringLiteral("--port"), QStringLiteral("1"),
                   QStringLiteral("--password-stdin"), QStringLiteral("/nowhere/a.deb")});
    const bool started = program.waitForStarted();
    setrlimit(RLIMIT_CORE, &saved);
    QVERIFY(started);
    QTRY_COMPARE(CoreLimitOf(program.processId()), QStringLiteral("0 0 bytes"));
    program.kill();
    QVERIFY(program.waitForFinished());
}

void TestSecrets::wipesInPlace()
{
    QString password = QStringLiteral("root-password-").repeated(3); // allocated, not a literal
    const QString sharing = password;                                // a copy that shares the characters
    const char16_t *characters = sharing.utf16() ? reinterpret_cast<const char16_t *>(sharing.utf16()) : nullptr;
    const qsizetype size = sharing.size();
    WipeSecret(password);
    QVERIFY(password.isEmpty());
    QCOMPARE(sharing.size(), size);
    QVERIFY(reinterpret_cast<const char16_t *>(sharing.utf16()) == characters); // not detached: wiped where it was
    QCOMPARE(sharing, QString(size, QChar(0)));

    QString literal = QStringLiteral("read-only literal"); // static data: left alone, only emptied
    WipeSecret(literal);
    QVERIFY(literal.isEmpty());
    QCOMPARE(QStringLiteral("read-only literal").size(), 17);

    QByteArray bytes = QByteArray("secret-bytes").repeated(2);
    const QByteArray bytesSharing = bytes;
    WipeSecret(bytes);
    QVERIFY(bytes.isEmpty());
    QCOMPARE(bytesSharing, QByteArray(24, '\0'));

    std::string text(100, 's');
    const char *data = text.data();
    WipeSecret(text);
    QVERIFY(text.empty());
    QVERIFY(text.data() == data);
    QCOMPARE(std::string(data, 100), std::string(100, '\0')); // the buffer is still the string's own
}

QTEST_GUILESS_MAIN(TestSecrets)
#include "tst_secrets.moc"
