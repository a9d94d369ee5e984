// The companion action against the simulated device: its output under the heading, the shell's
// complaint on a device without the companion (an error), a companion that keeps running (not
// waited for), and a server that opens no session channel (which also stops the upload job at its
// SFTP start).
#include "support/device.h"
#include "support/deviceaction.h"
#include "support/testsupport.h"
#include "transfer/workthread.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {
bool WriteExecutable(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    return file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                               | QFileDevice::ExeOther);
}
} // namespace

class TestItCompanion : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void logsEveryPrintedLine();
    void missingCompanionIsAnError();
    void runningCompanionIsNotWaitedFor();
    void noSessionChannelAborts();
    void cleanupTestCase();

private:
    ActionOutcome Run(ActionKind kind, RecordingReporter &reporter, const QStringList &list = {});
    QStringList Head() const;

    ScopedXdgDirs m_xdg;
    std::unique_ptr<SimulatedDevice> m_device;
    QString m_staging;
};

void TestItCompanion::initTestCase()
{
    SimulatedDevice::Options options;
    options.withCompanion = true;
    m_device = std::make_unique<SimulatedDevice>(options);
    QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
    m_staging = m_xdg.root() + QStringLiteral("/cache/brelo-upload/unpacked");
}

void TestItCompanion::cleanupTestCase()
{
    m_device.reset();
}

ActionOutcome TestItCompanion::Run(ActionKind kind, RecordingReporter &reporter, const QStringList &list)
{
    return RunActionOnDevice(kind, *m_device, m_staging, list, reporter);
}

// Everything up to the open session.
QStringList TestItCompanion::Head() const
{
    return {QStringLiteral("SSH поключение к 127.0.0.1:%1").arg(m_device->Port()),
            QStringLiteral("Соединение открыто!"),
            QStringLiteral("Root-логин..."),
            QStringLiteral("Зашли под рутом"),
            QStringLiteral("Создание сессии..."),
            QStringLiteral("Сессия успешно открыта!"),
            QStringLiteral("- - -"),
            QStringLiteral("Инициализация успешно запущена!"),
            QStringLiteral("- - -"),
            QStringLiteral("Сессия закрывается..."),
            QStringLiteral("Сессия успешно закрыта"),
            QStringLiteral("Список приложений:")};
}

void TestItCompanion::logsEveryPrintedLine()
{
    QVERIFY(QDir().mkpath(m_device->Path(QStringLiteral("/Applications/Zeta.app"))));
    RecordingReporter reporter;
    QCOMPARE(Run(ActionKind::Companion, reporter), ActionOutcome::Completed);
    QStringList expected = Head();
    // The companion's standard output, then what it wrote to standard error.
    expected << QStringLiteral("Brelo App: justinit") << QStringLiteral("Brelo.app") << QStringLiteral("Zeta.app")
             << QStringLiteral("companion: done") << QStringLiteral("- - -")
             << QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза");
    QCOMPARE(reporter.logLines(), expected);
    QCOMPARE(reporter.errorLines(), QStringList());
    const QStringList events = reporter.events();
    QCOMPARE(events.mid(0, 4), (QStringList{QStringLiteral("errors:clear"), QStringLiteral("busy"),
                                            QStringLiteral("reset"), QStringLiteral("tab:1")}));
    QCOMPARE(events.mid(events.size() - 2), (QStringList{QStringLiteral("restore"), QStringLiteral("errors:show")}));
}

// The server accepts the command all the same; the shell's complaint is the output, and its exit
// status (127) says the companion could not be started: that error follows the output lines.
void TestItCompanion::missingCompanionIsAnError()
{
    const QString companion = m_device->Path(QStringLiteral("/Applications/Brelo.app/Brelo"));
    QFile saved(companion);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray script = saved.readAll();
    saved.close();
    QVERIFY(QFile::remove(companion));
    RecordingReporter reporter;
    QCOMPARE(Run(ActionKind::Companion, reporter), ActionOutcome::Completed);
    const QString failed = QStringLiteral("Ошибка при запуске инициализации. Brelo App установлен?");
    const QStringList log = reporter.logLines();
    QCOMPARE(log.mid(0, Head().size()), Head());
    const QStringList output = log.mid(Head().size(), log.size() - Head().size() - 3);
    QCOMPARE(output.size(), 1);
    QVERIFY2(output.first().contains(QLatin1String("/Applications/Brelo.app/Brelo"))
                 && output.first().contains(QLatin1String("not found")),
             qPrintable(output.first()));
    QCOMPARE(log.mid(log.size() - 3),
             (QStringList{failed, QStringLiteral("- - -"),
                          QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза")}));
    QCOMPARE(reporter.errorLines(), QStringList{QStringLiteral("2:") + failed});
    QVERIFY(WriteExecutable(companion, script));
}

// A companion that prints and stays running: after the read the channel is closed for real, the
// action ends normally without an error, and the companion is still running on the device then.
void TestItCompanion::runningCompanionIsNotWaitedFor()
{
    const QString companion = m_device->Path(QStringLiteral("/Applications/Brelo.app/Brelo"));
    QFile saved(companion);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray script = saved.readAll();
    saved.close();
    const QString marker = m_device->Path(QStringLiteral("/tmp/companion-alive"));
    QVERIFY(
        WriteExecutable(companion, "#!/bin/sh\necho started\nwhile :; do touch /tmp/companion-alive; sleep 1; done\n"));
    RecordingReporter reporter;
    QCOMPARE(Run(ActionKind::Companion, reporter), ActionOutcome::Completed);
    QStringList expected = Head();
    expected << QStringLiteral("started") << QStringLiteral("- - -")
             << QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза");
    QCOMPARE(reporter.logLines(), expected);
    QCOMPARE(reporter.errorLines(), QStringList());
    // Still at work after the action: it was not waited for.
    QVERIFY(QFile::remove(marker));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 5000);
    QVERIFY(WriteExecutable(companion, script));
}

void TestItCompanion::noSessionChannelAborts()
{
    m_device->Stop();
    m_device->options().sshdOptions = {QStringLiteral("MaxSessions 0")};
    QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));

    // A leftover staging folder stays: this failure keeps it.
    QVERIFY(QDir().mkpath(m_staging + QStringLiteral("/Left.app")));
    RecordingReporter companion;
    QCOMPARE(Run(ActionKind::Companion, companion), ActionOutcome::Stopped);
    QStringList events = companion.events();
    const qsizetype at = events.indexOf(QStringLiteral("log:Создание сессии..."));
    QVERIFY2(at > 0, qPrintable(events.join('\n')));
    QCOMPARE(events.at(at + 1), QStringLiteral("restore"));
    QCOMPARE(events.at(at + 2), QStringLiteral("log:Ошибка при открытии SSH сессии"));
    QCOMPARE(events.at(at + 3), QStringLiteral("err:2:Ошибка при открытии SSH сессии"));
    QVERIFY(events.at(at + 4).startsWith(QLatin1String("details:")));
    QCOMPARE(events.size(), at + 5);
    QVERIFY(QFileInfo::exists(m_staging + QStringLiteral("/Left.app")));

    // The upload job: the SFTP subsystem is a session too. AbortAction with no line of its own.
    QTemporaryDir files;
    const QString deb = SimulatedDevice::MakeDeb(files.path(), QStringLiteral("brelo-none"), QStringLiteral("1.0"));
    RecordingReporter upload;
    QCOMPARE(Run(ActionKind::Upload, upload, {deb}), ActionOutcome::Stopped);
    events = upload.events();
    const qsizetype loggedIn = events.indexOf(QStringLiteral("log:Зашли под рутом"));
    QVERIFY2(loggedIn > 0, qPrintable(events.join('\n')));
    QCOMPARE(events.at(loggedIn + 1), QStringLiteral("restore"));
    QVERIFY(events.at(loggedIn + 2).startsWith(QLatin1String("details:")));
    QCOMPARE(events.size(), loggedIn + 3);
    QVERIFY(!QFileInfo::exists(m_staging));
    QVERIFY(!m_device->IsPackageInstalled(QStringLiteral("brelo-none")));
}

QTEST_GUILESS_MAIN(TestItCompanion)
#include "tst_it_companion.moc"
