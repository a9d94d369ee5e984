#include "base/paths.h"
#include "support/device.h"
#include "support/testsupport.h"
#include "transfer/connection.h"
#include "transfer/knownhosts.h"
#include "transfer/ssh/commandchannel.h"
#include "transfer/ssh/sftpclient.h"
#include "transfer/tunnel.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <memory>

#include <signal.h>

namespace {

const QString kPassword = QStringLiteral("tundra-Секрет-31");
const QString kWrongPassword = QStringLiteral("wrong-Пароль-77");
const QString kLocalhost = QStringLiteral("127.0.0.1");

const QString kSftpLine = QStringLiteral("log:SFTP подключение к 127.0.0.1:%1...");
const QString kSshLine = QStringLiteral("log:SSH поключение к 127.0.0.1:%1");
const QString kAttemptLine = QStringLiteral("log:Подключение не удалось, попытка %1 из 3");
const QString kConnectFailedLog = QStringLiteral("log:Ошибка при подключении!");
const QString kConnectFailedError = QStringLiteral("err:2:Ошибка при подключении, проверьте настройки.");
const QString kTunnelMessage = QStringLiteral(
    "msg:Не удалось запустить iTunnel, проверьте, присутствуют ли в папке с программой подпапка itunnel");
const QString kDirectMessage = QStringLiteral(
    "msg:Не удалось подключится напрямую к IP по 22 порту. Проверьте соединение и OpenSSH на девайсе.");

QString Forwarder(int target)
{
    return QStringLiteral("socat TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:%1").arg(target);
}

QStringList LoginLines()
{
    return {QStringLiteral("log:Соединение открыто!"), QStringLiteral("log:Root-логин..."),
            QStringLiteral("log:Зашли под рутом")};
}

} // namespace

class ConnectionTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        SimulatedDevice::Options options;
        options.password = kPassword;
        m_device = std::make_unique<SimulatedDevice>(options);
        QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
        options.legacy = true;
        m_legacy = std::make_unique<SimulatedDevice>(options);
        QVERIFY2(m_legacy->Start(), qPrintable(m_legacy->ErrorText()));
    }

    void cleanupTestCase()
    {
        m_legacy.reset();
        m_device.reset();
    }

    void init()
    {
        m_xdg = std::make_unique<ScopedXdgDirs>();
        m_reporter = std::make_unique<RecordingReporter>();
        // Something staged, so that it shows whether a failure exit removed it.
        QDir().mkpath(AppPaths::StagingDir() + QStringLiteral("/App.app"));
        QFile staged(AppPaths::StagingDir() + QStringLiteral("/App.app/App"));
        QVERIFY(staged.open(QIODevice::WriteOnly));
    }

    void cleanup()
    {
        // The password reaches no report, no error text and no file.
        for (const QString &event : m_reporter->events()) {
            QVERIFY2(!event.contains(kPassword), qPrintable(event));
            QVERIFY2(!event.contains(kWrongPassword), qPrintable(event));
        }
        QDirIterator it(m_xdg->root(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QByteArray content = ReadAll(it.next());
            QVERIFY2(!content.contains(kPassword.toUtf8()) && !content.contains(kWrongPassword.toUtf8()),
                     qPrintable(it.filePath()));
        }
        CloseTunnel(FindTunnelWindow());
        m_xdg.reset();
    }

    // Probe, connect and log in through the tunnel; the SFTP session really runs over it.
    void tunnelRoute_data()
    {
        QTest::addColumn<bool>("legacy");
        QTest::newRow("current device") << false;
        QTest::newRow("device with old algorithms only") << true;
    }
    void tunnelRoute()
    {
        QFETCH(bool, legacy);
        SimulatedDevice &device = legacy ? *m_legacy : *m_device;
        const ConnectionInputs inputs = Tunnel(device.Port());
        const int port = inputs.portText.toInt();
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        const TunnelHandle tunnel = FindTunnelWindow();
        QVERIFY(tunnel);
        const Endpoint endpoint = connection.DeviceEndpoint();
        QCOMPARE(endpoint.host, kLocalhost);
        QCOMPARE(endpoint.port, port);

        SftpClient sftp;
        QVERIFY(connection.ConnectWithRetries(sftp, ConnectionLabel::Sftp, endpoint));
        QVERIFY(connection.LoginAsRoot(sftp));
        QCOMPARE(m_reporter->events(), QStringList{kSftpLine.arg(port)} + LoginLines());
        QCOMPARE(sftp.InitializeSftp(), 1);
        QCOMPARE(sftp.CreateDir(QStringLiteral("/tmp/through-tunnel")), 1);
        QVERIFY(QFileInfo(device.Path(QStringLiteral("/tmp/through-tunnel"))).isDir());
        QDir(device.Path(QStringLiteral("/tmp/through-tunnel"))).removeRecursively();
        sftp.Disconnect();

        // This action's tunnel outlives it: its TunnelHandle is the (empty) look-up before the start.
        connection.CloseTunnelAtEnd();
        QCOMPARE(FindTunnelWindow().pid, tunnel.pid);
    }

    // A tunnel found running when the action starts is closed and a fresh one started.
    void runningTunnelIsReplaced()
    {
        const ConnectionInputs inputs = Tunnel(m_device->Port());
        StartTunnel(inputs.tunnelCommand, inputs.portText);
        const TunnelHandle old = FindTunnelWindow();
        QVERIFY(old);
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        QVERIFY(!ProcessAlive(old.pid));
        const TunnelHandle fresh = FindTunnelWindow();
        QVERIFY(fresh);
        QVERIFY(fresh.pid != old.pid);
        QCOMPARE(m_reporter->events(), QStringList());
        // The handle kept is the closed one, so the end of the action leaves the fresh tunnel running.
        connection.CloseTunnelAtEnd();
        QVERIFY(ProcessAlive(fresh.pid));
    }

    // Another running copy's tunnel on the port this action needs is used as it is: not closed, not
    // replaced, and no tunnel of this copy is started beside it; the end of the action leaves it.
    void anotherCopysTunnelIsUsed()
    {
        const ConnectionInputs inputs = Tunnel(m_device->Port());
        StartTunnel(inputs.tunnelCommand, inputs.portText);
        const TunnelHandle theirs = FindTunnelWindow();
        QVERIFY(theirs);
        // Ended here whatever the outcome: no one else would.
        const auto stopTheirs = qScopeGuard([&] {
            if (ProcessAlive(theirs.pid))
                ::kill(theirs.pid, SIGTERM);
        });
        QProcess otherCopy;
        otherCopy.start(QStringLiteral("sleep"), {QStringLiteral("3600")});
        QVERIFY(otherCopy.waitForStarted());
        QVERIFY(HandTunnelTo(otherCopy.processId()));

        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        QVERIFY(ProcessAlive(theirs.pid));
        QVERIFY(!FindTunnelWindow());
        SftpClient sftp;
        QVERIFY(connection.ConnectWithRetries(sftp, ConnectionLabel::Sftp, connection.DeviceEndpoint()));
        QVERIFY(connection.LoginAsRoot(sftp));
        QCOMPARE(m_reporter->events(), QStringList{kSftpLine.arg(inputs.portText)} + LoginLines());
        sftp.Disconnect();
        connection.CloseTunnelAtEnd();
        QVERIFY(ProcessAlive(theirs.pid));
        QVERIFY(!FindTunnelWindow());

        // Once that copy has ended, its tunnel is left over: the next action replaces it.
        otherCopy.kill();
        otherCopy.waitForFinished();
        DeviceConnection next(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(next.ProbeDevice());
        QVERIFY(!ProcessAlive(theirs.pid));
        const TunnelHandle fresh = FindTunnelWindow();
        QVERIFY(fresh);
        QVERIFY(fresh.pid != theirs.pid);
    }

    // The tunnel ended between two attempts: it is started again and the next attempt gets through.
    void tunnelDiedBetweenAttempts()
    {
        const ConnectionInputs inputs = Tunnel(m_device->Port());
        const int port = inputs.portText.toInt();
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        const TunnelHandle first = FindTunnelWindow();
        QVERIFY(first);
        ::kill(first.pid, SIGKILL);
        QTRY_VERIFY(!ProcessAlive(first.pid));

        SshClient ssh;
        QVERIFY(connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, connection.DeviceEndpoint()));
        QVERIFY(connection.LoginAsRoot(ssh));
        QCOMPARE(m_reporter->events(),
                 QStringList({kSshLine.arg(port), kAttemptLine.arg(2), kSshLine.arg(port)}) + LoginLines());
        const TunnelHandle second = FindTunnelWindow();
        QVERIFY(second);
        QVERIFY(second.pid != first.pid);
        // The last look-up found no tunnel, so the end of the action closes none.
        connection.CloseTunnelAtEnd();
        QVERIFY(ProcessAlive(second.pid));
    }

    // A port that accepts TCP but speaks no SSH: the probe passes, all three attempts fail, and the
    // running tunnel is found (not restarted) before each retry.
    void tcpWithoutSsh()
    {
        const ConnectionInputs inputs = Tunnel(SimulatedDevice::FreePort());
        const int port = inputs.portText.toInt();
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        const TunnelHandle tunnel = FindTunnelWindow();
        QVERIFY(tunnel);

        SftpClient sftp;
        QVERIFY(!connection.ConnectWithRetries(sftp, ConnectionLabel::Sftp, connection.DeviceEndpoint()));
        QStringList events = m_reporter->events();
        QVERIFY(!events.isEmpty() && events.last().startsWith(QLatin1String("details:")));
        const QString details = events.takeLast();
        QVERIFY2(details.contains(QStringLiteral("127.0.0.1:%1").arg(port)), qPrintable(details));
        QCOMPARE(events,
                 QStringList({kSftpLine.arg(port), kAttemptLine.arg(2), kSftpLine.arg(port), kAttemptLine.arg(3),
                              kSftpLine.arg(port), QStringLiteral("restore"), kConnectFailedLog, kConnectFailedError}));
        QCOMPARE(FindTunnelWindow().pid, tunnel.pid);
        QVERIFY(!QFile::exists(AppPaths::StagingDir()));
        // The retries found this tunnel running; the end of the action closes it.
        connection.CloseTunnelAtEnd();
        QVERIFY(!ProcessAlive(tunnel.pid));
    }

    // A tunnel that listens but has no device behind it: every attempt is accepted and cut at once.
    // What the tunnel program printed about it ends the error details, the last few lines of it.
    void tunnelOutputInDetails_data()
    {
        QTest::addColumn<QString>("tunnelCommand");
        QTest::addColumn<QString>("lastLine"); // a pattern
        // The real forwarder without a phone: no usbmuxd, or usbmuxd with no device attached. It says
        // so with printf on its standard output.
        QTest::newRow("iproxy without a device")
            << QStringLiteral("iproxy {port}:22")
            << QStringLiteral("^(Connecting to usbmuxd failed|No connected device found), terminating\\.$");
        QTest::newRow("forwarder that tells on its error output")
            << QStringLiteral(
                   "socat TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork "
                   "\"SYSTEM:echo connection $SOCAT_PEERPORT устройство не подключено >&2\"")
            << QStringLiteral("^connection [0-9]+ устройство не подключено$");
    }
    void tunnelOutputInDetails()
    {
        QFETCH(QString, tunnelCommand);
        QFETCH(QString, lastLine);
        ConnectionInputs inputs = Tunnel(m_device->Port());
        inputs.tunnelCommand = tunnelCommand;
        const int port = inputs.portText.toInt();
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        SftpClient sftp;
        QVERIFY(!connection.ConnectWithRetries(sftp, ConnectionLabel::Sftp, connection.DeviceEndpoint()));
        QStringList events = m_reporter->events();
        const QString details = events.takeLast();
        QCOMPARE(events,
                 QStringList({kSftpLine.arg(port), kAttemptLine.arg(2), kSftpLine.arg(port), kAttemptLine.arg(3),
                              kSftpLine.arg(port), QStringLiteral("restore"), kConnectFailedLog, kConnectFailedError}));
        const QString heading = QStringLiteral("\n\nТуннель сообщил (последние строки его вывода):\n");
        QVERIFY2(details.startsWith(QStringLiteral("details:") + sftp.LastErrorText() + heading), qPrintable(details));
        const QStringList tunnelLines = details.mid(details.indexOf(heading) + heading.size()).split(QLatin1Char('\n'));
        QVERIFY2(!tunnelLines.isEmpty() && tunnelLines.size() <= 5, qPrintable(details));
        QVERIFY2(QRegularExpression(lastLine).match(tunnelLines.last()).hasMatch(), qPrintable(details));
    }

    // Refused three times: exactly two attempt lines, then the failure exit. The direct route never
    // touches a tunnel.
    void refusedPort()
    {
        ConnectionInputs inputs;
        inputs.direct = true;
        inputs.ip = kLocalhost;
        inputs.password = kPassword;
        inputs.tunnelCommand = QStringLiteral("touch ") + m_xdg->root() + QStringLiteral("/tunnel-started");
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        const int closed = SimulatedDevice::FreePort();
        SshClient ssh;
        QVERIFY(!connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, Endpoint{kLocalhost, closed}));
        QStringList events = m_reporter->events();
        const QString details = events.takeLast();
        QVERIFY2(details.startsWith(QLatin1String("details:"))
                     && details.contains(QStringLiteral("127.0.0.1:%1").arg(closed)),
                 qPrintable(details));
        QCOMPARE(events, QStringList({kSshLine.arg(closed), kAttemptLine.arg(2), kSshLine.arg(closed),
                                      kAttemptLine.arg(3), kSshLine.arg(closed), QStringLiteral("restore"),
                                      kConnectFailedLog, kConnectFailedError}));
        QVERIFY(!QFile::exists(m_xdg->root() + QStringLiteral("/tunnel-started")));
        QVERIFY(!QFile::exists(AppPaths::RuntimeDir() + QStringLiteral("/tunnel.pid")));
    }

    // A wrong password: one connection, the serious error line, no retry; the staging folder goes.
    void wrongPassword()
    {
        ConnectionInputs inputs = Tunnel(m_device->Port());
        inputs.password = kWrongPassword;
        const int port = inputs.portText.toInt();
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        SshClient ssh;
        QVERIFY(connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, connection.DeviceEndpoint()));
        QVERIFY(!connection.LoginAsRoot(ssh));
        const QString line = QStringLiteral("Ошибка! Возможно неверно указан пароль root-юзера");
        QCOMPARE(m_reporter->events(), QStringList({kSshLine.arg(port), QStringLiteral("log:Соединение открыто!"),
                                                    QStringLiteral("log:Root-логин..."), QStringLiteral("restore"),
                                                    QStringLiteral("log:") + line, QStringLiteral("err:1:") + line,
                                                    QStringLiteral("details:") + ssh.LastErrorText()}));
        QVERIFY(ssh.LastErrorText().contains(QStringLiteral("127.0.0.1:%1").arg(port)));
        QVERIFY(!QFile::exists(AppPaths::StagingDir()));
    }

    // A key other than the remembered one ends the stage at once, with severity 2.
    void changedHostKey()
    {
        QTemporaryDir keys;
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"),
                     {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"),
                      QString(), QStringLiteral("-f"), keys.filePath(QStringLiteral("k"))});
        QVERIFY(keygen.waitForFinished(30000));
        const QList<QByteArray> other = ReadAll(keys.filePath(QStringLiteral("k.pub"))).split(' ');
        QVERIFY(other.size() >= 2);
        QString error;
        QVERIFY(KnownHosts::Remember(KnownHosts::DefaultFilePath(), kLocalhost, m_device->Port(),
                                     QString::fromLatin1(other.at(0)), QByteArray::fromBase64(other.at(1)), &error));

        ConnectionInputs inputs;
        inputs.direct = true;
        inputs.ip = kLocalhost;
        inputs.password = kPassword;
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        SshClient ssh;
        const Endpoint endpoint{kLocalhost, m_device->Port()};
        QVERIFY(!connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, endpoint));
        QVERIFY(ssh.HostKeyChanged());
        QStringList events = m_reporter->events();
        const QString details = events.takeLast();
        // The window is asked (and says no, the default): then the failure exit as before.
        const QString question = events.takeAt(1);
        QVERIFY2(question.startsWith(
                     QStringLiteral("question:Ключ SSH-сервера 127.0.0.1:%1 не совпадает").arg(endpoint.port)),
                 qPrintable(question));
        QVERIFY(question.contains(KnownHosts::Sha256Fingerprint(QByteArray::fromBase64(other.at(1)))));
        QCOMPARE(events, QStringList({kSshLine.arg(endpoint.port), QStringLiteral("restore"), kConnectFailedLog,
                                      kConnectFailedError}));
        QVERIFY(details.contains(KnownHosts::Sha256Fingerprint(QByteArray::fromBase64(other.at(1)))));
        QVERIFY(details.contains(QStringLiteral("--forget-host-key 127.0.0.1:%1").arg(endpoint.port)));
        QVERIFY(details.contains(KnownHosts::DefaultFilePath()));
        // The old key is still the remembered one.
        QCOMPARE(KnownHosts::Check(KnownHosts::DefaultFilePath(), kLocalhost, m_device->Port(),
                                   QString::fromLatin1(other.at(0)), QByteArray::fromBase64(other.at(1)))
                     .result,
                 KnownHosts::Lookup::Match);

        // "Yes": the new key replaces the old one and the same attempt goes on.
        m_reporter->clear();
        m_reporter->questionAnswer = true;
        QVERIFY(connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, endpoint));
        events = m_reporter->events();
        QCOMPARE(events.size(), 2);
        QVERIFY(events.at(1).startsWith(QLatin1String("question:")));
        QVERIFY(connection.LoginAsRoot(ssh));
        QCOMPARE(KnownHosts::Check(KnownHosts::DefaultFilePath(), kLocalhost, m_device->Port(),
                                   QString::fromLatin1(other.at(0)), QByteArray::fromBase64(other.at(1)))
                     .result,
                 KnownHosts::Lookup::Mismatch);
        // Next time the device's key is simply the remembered one: no question.
        m_reporter->clear();
        m_reporter->questionAnswer = false;
        SshClient again;
        QVERIFY(connection.ConnectWithRetries(again, ConnectionLabel::Ssh, endpoint));
        QCOMPARE(m_reporter->events(), QStringList{kSshLine.arg(endpoint.port)});
    }

    // A key store that cannot be written: the new key is accepted for this connection, and every
    // time it is, a minor error line says that it was not remembered.
    void hostKeyNotRemembered()
    {
        const QString dataDir = QFileInfo(KnownHosts::DefaultFilePath()).path();
        QDir(dataDir).removeRecursively();
        QVERIFY(QDir().mkpath(QFileInfo(dataDir).path()));
        QFile blocker(dataDir); // a file where the folder should be
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        ConnectionInputs inputs;
        inputs.direct = true;
        inputs.ip = kLocalhost;
        inputs.password = kPassword;
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        const Endpoint endpoint{kLocalhost, m_device->Port()};
        for (int round = 0; round < 2; ++round) {
            m_reporter->clear();
            SshClient ssh;
            QVERIFY(connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, endpoint));
            const QStringList errors = m_reporter->errorLines();
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors.first().startsWith(
                         QStringLiteral("0:Ключ сервера 127.0.0.1:%1 не удалось запомнить").arg(endpoint.port)),
                     qPrintable(errors.first()));
            QVERIFY(m_reporter->logLines().contains(errors.first().mid(2)));
        }
        QVERIFY(QFile::remove(dataDir));
    }

    // The direct route reaches port 22 of the address; tested in a private network namespace.
    void directRoute()
    {
        ScopedPrivateNetwork network;
        QVERIFY2(network.IsActive(), qPrintable(network.ErrorText()));
        ConnectionInputs inputs;
        inputs.direct = true;
        inputs.ip = kLocalhost;
        inputs.portText = QStringLiteral("not a port"); // not used on this route
        inputs.password = kPassword;
        inputs.tunnelCommand = QStringLiteral("touch ") + m_xdg->root() + QStringLiteral("/tunnel-started");

        // Nothing listens on port 22 yet.
        {
            DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
            QVERIFY(!connection.ProbeDevice());
            QCOMPARE(m_reporter->events(), QStringList{kDirectMessage});
        }
        m_reporter->clear();

        SimulatedDevice::Options options;
        options.password = kPassword;
        options.port = 22;
        SimulatedDevice device(options);
        QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        const Endpoint endpoint = connection.DeviceEndpoint();
        QCOMPARE(endpoint.host, kLocalhost);
        QCOMPARE(endpoint.port, 22);
        SshClient ssh;
        QVERIFY(connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, endpoint));
        QVERIFY(connection.LoginAsRoot(ssh));
        QCOMPARE(m_reporter->events(), QStringList{kSshLine.arg(22)} + LoginLines());
        // Port 22 is remembered under the bare address.
        QVERIFY(ReadAll(KnownHosts::DefaultFilePath()).startsWith("127.0.0.1 "));
        connection.CloseTunnelAtEnd();
        QVERIFY(!QFile::exists(m_xdg->root() + QStringLiteral("/tunnel-started")));
        QVERIFY(!QFile::exists(AppPaths::RuntimeDir() + QStringLiteral("/tunnel.pid")));
        ssh.Disconnect();
    }

    // A port text that is no port stops the action with a message before anything is started.
    void invalidPortText_data()
    {
        QTest::addColumn<QString>("portText");
        QTest::newRow("empty") << QString();
        QTest::newRow("letters") << QStringLiteral("abc");
        QTest::newRow("zero") << QStringLiteral("0");
        QTest::newRow("above 65535") << QStringLiteral("70000");
        QTest::newRow("shell text") << QStringLiteral("1;rm");
    }
    void invalidPortText()
    {
        QFETCH(QString, portText);
        ConnectionInputs inputs;
        inputs.portText = portText;
        inputs.password = kPassword;
        inputs.tunnelCommand = QStringLiteral("touch ") + m_xdg->root() + QStringLiteral("/tunnel-started {port}");
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(!connection.ProbeDevice());
        QCOMPARE(m_reporter->events(), QStringList{QStringLiteral("msg:Неверный номер порта: ") + portText});
        QVERIFY(!QFile::exists(m_xdg->root() + QStringLiteral("/tunnel-started")));
        QVERIFY(!FindTunnelWindow());
    }

    // A tunnel that does not come up gives the tunnel message and ends the action.
    void tunnelDoesNotStart()
    {
        ConnectionInputs inputs = Tunnel(m_device->Port());
        inputs.tunnelCommand = QStringLiteral("/nonexistent/iproxy {port}:22");
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(!connection.ProbeDevice());
        QCOMPARE(m_reporter->events(), QStringList{kTunnelMessage});
        QVERIFY(QFile::exists(AppPaths::StagingDir()));
    }

    // A tunnel that needs a moment before it listens still passes the probe.
    void slowTunnelPassesProbe()
    {
        ConnectionInputs inputs = Tunnel(m_device->Port());
        inputs.tunnelCommand = QStringLiteral(
            "python3 -c \"import socket, time; time.sleep(1); s = socket.socket(); "
            "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(('127.0.0.1', {port})); "
            "s.listen(5); time.sleep(120)\"");
        // Right after the start nothing listens yet.
        StartTunnel(inputs.tunnelCommand, inputs.portText);
        QTcpSocket early;
        early.connectToHost(kLocalhost, static_cast<quint16>(inputs.portText.toInt()));
        QVERIFY(!early.waitForConnected(200));
        CloseTunnel(FindTunnelWindow());

        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        QVERIFY(connection.ProbeDevice());
        QCOMPARE(m_reporter->events(), QStringList());
    }

    // A cancelled action stops in the pause: no attempt, nothing reported.
    void cancelledBeforeAttempt()
    {
        CancelToken cancel;
        cancel.Cancel();
        ConnectionInputs inputs = Tunnel(m_device->Port());
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir(), &cancel);
        SshClient ssh;
        QVERIFY(!connection.ConnectWithRetries(ssh, ConnectionLabel::Ssh, Endpoint{kLocalhost, m_device->Port()}));
        QCOMPARE(m_reporter->events(), QStringList());
        QVERIFY(QFile::exists(AppPaths::StagingDir()));
    }

    // The failure exit in its order; empty lines are left out; the staging folder may be kept.
    void abortAction()
    {
        ConnectionInputs inputs = Tunnel(m_device->Port());
        DeviceConnection connection(inputs, *m_reporter, AppPaths::StagingDir());
        SshClient ssh;
        QCOMPARE(ssh.OpenSessionChannel(), -1);
        connection.AbortAction(QStringLiteral("Ошибка при открытии SSH сессии"),
                               QStringLiteral("Ошибка при открытии SSH сессии"), SeverityCritical, &ssh, false);
        QCOMPARE(m_reporter->events(),
                 QStringList({QStringLiteral("restore"), QStringLiteral("log:Ошибка при открытии SSH сессии"),
                              QStringLiteral("err:2:Ошибка при открытии SSH сессии"),
                              QStringLiteral("details:") + ssh.LastErrorText()}));
        QVERIFY(!ssh.LastErrorText().isEmpty());
        QVERIFY(QFile::exists(AppPaths::StagingDir()));
        m_reporter->clear();
        connection.AbortAction(QString(), QString(), SeverityCritical, &ssh);
        QCOMPARE(m_reporter->events(),
                 QStringList({QStringLiteral("restore"), QStringLiteral("details:") + ssh.LastErrorText()}));
        QVERIFY(!QFile::exists(AppPaths::StagingDir()));
    }

private:
    ConnectionInputs Tunnel(int devicePort) const
    {
        ConnectionInputs inputs;
        inputs.direct = false;
        inputs.portText = QString::number(SimulatedDevice::FreePort());
        inputs.password = kPassword;
        inputs.ip = QStringLiteral("192.0.2.1"); // not used on this route
        inputs.tunnelCommand = Forwarder(devicePort);
        return inputs;
    }

    std::unique_ptr<SimulatedDevice> m_device;
    std::unique_ptr<SimulatedDevice> m_legacy;
    std::unique_ptr<ScopedXdgDirs> m_xdg;
    std::unique_ptr<RecordingReporter> m_reporter;
};

QTEST_GUILESS_MAIN(ConnectionTest)
#include "tst_it_connection.moc"
