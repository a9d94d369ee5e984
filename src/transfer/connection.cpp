#include "transfer/connection.h"

#include "base/canceltoken.h"
#include "report/reporter.h"
#include "transfer/port.h"
#include "transfer/ssh/sftpclient.h"
#include "transfer/tunnel.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <filesystem>

namespace {

const QString kTunnelHost = QStringLiteral("127.0.0.1");
constexpr int kDirectPort = 22;
constexpr int kProbeTimeoutMs = 3000;
constexpr int kFirstPauseMs = 3000;
constexpr int kRetryPauseMs = 2000;
constexpr int kAttempts = 3;
// A freshly started tunnel needs a moment before it listens; its port is tried again until then.
constexpr int kTunnelReadyMs = 3000;
constexpr int kTunnelRetryMs = 100;
// Bounds the replacement of left-over tunnels (one per ended copy).
constexpr int kMaxTunnelsReplaced = 64;
// sudo may pause after a wrong password before it says so.
constexpr int kSudoCheckMs = 30000;
constexpr int kShortCommandMs = 15000;
const QString kRootUser = QStringLiteral("root");
const QString kSudoUser = QStringLiteral("mobile");

// One TCP connection within the time-out, closed again at once.
bool TcpReachable(const QString &host, int port, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(host, static_cast<quint16>(port));
    const bool ok = socket.waitForConnected(std::max(timeoutMs, 1));
    socket.abort();
    return ok;
}

QString HostKeyQuestionText(const HostKeyMismatch &key)
{
    return QStringLiteral(
               "Ключ SSH-сервера %1 не совпадает с запомненным.\r\n\r\n"
               "Запомненный ключ: %2 %3\r\n"
               "Новый ключ: %4 %5\r\n\r\n"
               "Это может быть другое устройство или то же после восстановления, но может быть и чужой "
               "узел, который выдаёт себя за устройство и подслушивает соединение.\r\n\r\n"
               "Заменить запомненный ключ новым и продолжить подключение?")
        .arg(key.address, key.storedType, key.storedFingerprint, key.offeredType, key.offeredFingerprint);
}

} // namespace

struct DeviceConnection::State {
    ConnectionInputs inputs;
    Reporter &reporter;
    QString stagingDir;
    const CancelToken *cancel;
    TunnelHandle tunnel;
    Endpoint endpoint; // of the last ConnectWithRetries
    DeviceAccess access;

    bool Cancelled() const { return cancel && cancel->IsCancelled(); }

    // A pause that ends at once when the action is cancelled. false: cancelled.
    bool Pause(int ms) const
    {
        if (cancel)
            return cancel->Sleep(ms);
        QThread::msleep(static_cast<unsigned long>(std::max(ms, 0)));
        return true;
    }

    // Tries the freshly started tunnel's port until it accepts or the time since the start is up.
    bool WaitForTunnel(int port, const QDeadlineTimer &since) const
    {
        for (;;) {
            if (TcpReachable(kTunnelHost, port,
                             static_cast<int>(std::min<qint64>(kProbeTimeoutMs, since.remainingTime()))))
                return true;
            if (since.hasExpired() || !Pause(static_cast<int>(std::min<qint64>(kTunnelRetryMs, since.remainingTime()))))
                return false;
        }
    }

    void StartTunnelNow() const { StartTunnel(inputs.tunnelCommand, inputs.portText); }

    // Before the next attempt on the tunnel route: a tunnel of this copy's that has gone is started
    // again, unless another running copy's tunnel serves the port.
    void RestartTunnelIfGone(int port)
    {
        if (inputs.direct)
            return;
        tunnel = FindTunnelWindow();
        if (!tunnel && !TunnelOfAnotherCopyServes(port)) {
            const QDeadlineTimer started(kTunnelReadyMs);
            StartTunnelNow();
            WaitForTunnel(port, started);
        }
    }

    // First-use trust without memory protects nothing: say so, every time.
    void ReportKeyNotRemembered(const SshTransport &client, const QString &address) const
    {
        const QString why = client.HostKeyNotRemembered();
        if (why.isEmpty())
            return;
        const QString text = QStringLiteral(
                                 "Ключ сервера %1 не удалось запомнить, следующее подключение его не проверит: %2")
                                 .arg(address, why);
        reporter.AddLogLine(text);
        reporter.AddErrorLine(text, SeverityMinor);
    }
};

DeviceConnection::DeviceConnection(ConnectionInputs inputs, Reporter &reporter, QString stagingDir,
                                   const CancelToken *cancel)
    : m_state(std::make_unique<State>(State{std::move(inputs), reporter, std::move(stagingDir), cancel, {}, {}, {}}))
{}

DeviceConnection::~DeviceConnection() = default;

bool DeviceConnection::ProbeDevice()
{
    State &st = *m_state;
    if (st.inputs.direct) {
        if (TcpReachable(st.inputs.ip, kDirectPort, kProbeTimeoutMs))
            return true;
        st.reporter.ShowMessage(QStringLiteral(
            "Не удалось подключится напрямую к IP по 22 порту. Проверьте соединение и OpenSSH на девайсе."));
        return false;
    }
    int port = 0;
    if (!ParsePortText(st.inputs.portText, &port)) {
        // Nothing is started with a port that is not one.
        st.reporter.ShowMessage(QStringLiteral("Неверный номер порта: ") + st.inputs.portText);
        return false;
    }
    // This copy's tunnel from an earlier action, and any tunnel left by a copy that has ended, is
    // always replaced. A tunnel of another running copy is never touched: when it serves this port,
    // it is used as it is.
    st.tunnel = FindTunnelWindow(TunnelLookup::OwnOrLeftOver);
    TunnelHandle found = st.tunnel;
    for (int closed = 0; found && closed < kMaxTunnelsReplaced; ++closed) {
        CloseTunnel(found);
        found = FindTunnelWindow(TunnelLookup::OwnOrLeftOver);
    }
    const QDeadlineTimer started(kTunnelReadyMs);
    if (!TunnelOfAnotherCopyServes(port))
        st.StartTunnelNow();
    if (st.WaitForTunnel(port, started))
        return true;
    if (!st.Cancelled())
        st.reporter.ShowMessage(QStringLiteral(
            "Не удалось запустить iTunnel, проверьте, присутствуют ли в папке с программой подпапка itunnel"));
    return false;
}

Endpoint DeviceConnection::DeviceEndpoint() const
{
    const State &st = *m_state;
    if (st.inputs.direct)
        return Endpoint{st.inputs.ip, kDirectPort};
    int port = 0;
    ParsePortText(st.inputs.portText, &port);
    return Endpoint{kTunnelHost, port};
}

bool DeviceConnection::ConnectWithRetries(SshTransport &client, ConnectionLabel label, const Endpoint &endpoint)
{
    State &st = *m_state;
    if (!st.Pause(kFirstPauseMs))
        return false;
    st.endpoint = endpoint;
    const QString address = endpoint.host + QLatin1Char(':') + QString::number(endpoint.port);
    for (int attempt = 2;; ++attempt) {
        st.reporter.AddLogLine(label == ConnectionLabel::Sftp
                                   ? QString(QStringLiteral("SFTP подключение к ") + address + QStringLiteral("..."))
                                   : QString(QStringLiteral("SSH поключение к ") + address));
        client.SetHostKeyQuestion(
            [&st](const HostKeyMismatch &key) { return st.reporter.AskQuestion(HostKeyQuestionText(key)); });
        if (client.Connect(endpoint.host, endpoint.port) == 1) {
            st.ReportKeyNotRemembered(client, address);
            return true;
        }
        if (st.Cancelled())
            return false;
        // A changed host key ends the stage at once: trying again cannot help.
        if (attempt > kAttempts || client.HostKeyChanged()) {
            // Behind a tunnel the cause is often told by the tunnel program only (no device attached).
            const QString tunnelOutput = st.inputs.direct || client.HostKeyChanged() ? QString() : TunnelOutputTail();
            AbortAction(QStringLiteral("Ошибка при подключении!"),
                        QStringLiteral("Ошибка при подключении, проверьте настройки."), SeverityCritical, &client, true,
                        tunnelOutput.isEmpty()
                            ? QString()
                            : QStringLiteral("\n\nТуннель сообщил (последние строки его вывода):\n") + tunnelOutput);
            return false;
        }
        st.reporter.AddLogLine(QStringLiteral("Подключение не удалось, попытка %1 из %2").arg(attempt).arg(kAttempts));
        if (!st.Pause(kRetryPauseMs))
            return false;
        st.RestartTunnelIfGone(endpoint.port);
    }
}

bool DeviceConnection::LoginAsRoot(SshTransport &client)
{
    State &st = *m_state;
    st.access = DeviceAccess();
    st.reporter.AddLogLine(QStringLiteral("Соединение открыто!"));
    const QString login = st.inputs.login.trimmed();
    QString user = login.isEmpty() ? kRootUser : login;
    const QString rootPasswordText = QStringLiteral("Ошибка! Возможно неверно указан пароль root-юзера");
    if (user == kRootUser) {
        st.reporter.AddLogLine(QStringLiteral("Root-логин..."));
        if (client.AuthenticatePw(kRootUser, st.inputs.password) == 1) {
            st.reporter.AddLogLine(QStringLiteral("Зашли под рутом"));
            DetectLayout(client);
            return !st.Cancelled();
        }
        if (st.Cancelled())
            return false;
        // Current jailbreaks refuse root: mobile with the same password gets root through sudo. A
        // server does not let one connection change its user, so mobile comes on a new one (the
        // same endpoint, its host key checked again).
        if (!login.isEmpty() || !Reconnect(client)) {
            if (!st.Cancelled())
                AbortAction(rootPasswordText, rootPasswordText, SeveritySerious, &client);
            return false;
        }
        user = kSudoUser;
        if (client.AuthenticatePw(user, st.inputs.password) != 1) {
            if (st.Cancelled())
                return false;
            // The device refused the password for both: the lines are those of a refused root login,
            // and the details name the last try.
            AbortAction(rootPasswordText, rootPasswordText, SeveritySerious, &client);
            return false;
        }
        st.reporter.AddLogLine(QStringLiteral("Вход под mobile (права root через sudo)..."));
    } else {
        st.reporter.AddLogLine(QStringLiteral("Вход под %1 (права root через sudo)...").arg(user));
        if (client.AuthenticatePw(user, st.inputs.password) != 1) {
            if (st.Cancelled())
                return false;
            const QString text = QStringLiteral("Ошибка! Возможно неверно указан пароль пользователя %1").arg(user);
            AbortAction(text, text, SeveritySerious, &client);
            return false;
        }
    }
    st.reporter.AddLogLine(QStringLiteral("Зашли под %1").arg(user));
    st.access.user = user;
    st.access.sudo = true;
    if (!CheckSudo(client))
        return false;
    DetectLayout(client);
    return !st.Cancelled();
}

bool DeviceConnection::Reconnect(SshTransport &client)
{
    const State &st = *m_state;
    return client.Connect(st.endpoint.host, st.endpoint.port) == 1;
}

bool DeviceConnection::CheckSudo(SshTransport &client)
{
    State &st = *m_state;
    QString output;
    int status = -1;
    QByteArray input = SudoInput(st.inputs.password);
    const int ran = client.RunCommand(SudoCheckCommandLine(), input, kSudoCheckMs, &output, &status);
    std::fill(input.begin(), input.end(), '\0');
    if (st.Cancelled())
        return false;
    if (ran == 1 && status == 0)
        return true;
    const QString text = QStringLiteral(
                             "Ошибка! sudo на девайсе не дал %1 прав root: неверный пароль, или %1 это не разрешено")
                             .arg(st.access.user);
    const QString details = ran == 1 ? QStringLiteral(
                                           "sudo -k -S -p '' true на %1:%2 завершился с кодом %3. Вывод sudo:\r\n%4")
                                           .arg(st.endpoint.host)
                                           .arg(st.endpoint.port)
                                           .arg(status)
                                           .arg(output.trimmed())
                                     : client.LastErrorText();
    AbortAction(text, text, SeverityCritical, nullptr, true, details);
    return false;
}

void DeviceConnection::DetectLayout(SshTransport &client)
{
    State &st = *m_state;
    QString output;
    int status = -1;
    // A device that cannot say is taken as the older kind: nothing changes for it.
    const bool rootless = client.RunCommand(LayoutProbeCommandLine(), {}, kShortCommandMs, &output, &status) == 1
                          && status == 0;
    st.access.layout = rootless ? DeviceLayout::Rootless() : DeviceLayout::Rootful();
}

const DeviceAccess &DeviceConnection::Access() const
{
    return m_state->access;
}

QString DeviceConnection::RootCommandLine(const QString &commandLine) const
{
    return m_state->access.sudo ? SudoCommandLine(commandLine) : commandLine;
}

QByteArray DeviceConnection::RootCommandInput() const
{
    return m_state->access.sudo ? SudoInput(m_state->inputs.password) : QByteArray();
}

bool DeviceConnection::PrepareSftp(SftpClient &client)
{
    State &st = *m_state;
    if (!st.access.sudo) {
        client.UseServerCommand(QString(), QByteArray());
        return true;
    }
    QString output;
    int status = -1;
    const int ran = client.RunCommand(SftpServerLookupCommandLine(), {}, kShortCommandMs, &output, &status);
    if (st.Cancelled())
        return false;
    const QString server = ran == 1 ? SftpServerFromLookup(output) : QString();
    if (server.isEmpty()) {
        const QString text = QStringLiteral("Ошибка! На девайсе не найден SFTP-сервер (sftp-server)");
        AbortAction(text, text, SeverityCritical, ran == 1 ? nullptr : &client, true,
                    ran == 1 ? QStringLiteral("Не найден ни в настройке sshd (Subsystem sftp), ни в "
                                              "/var/jb/usr/libexec, /usr/libexec, /usr/lib/openssh.")
                             : QString());
        return false;
    }
    QByteArray input = RootCommandInput();
    client.UseServerCommand(SudoCommandLine(QStringLiteral("exec ") + ShellQuote(server)), input);
    std::fill(input.begin(), input.end(), '\0');
    return true;
}

void DeviceConnection::AbortAction(const QString &logLine, const QString &errorLine, int severity,
                                   const SshTransport *client, bool removeStaging, const QString &moreDetails)
{
    State &st = *m_state;
    st.reporter.RestoreActionButtons();
    if (removeStaging && !st.stagingDir.isEmpty()) {
        std::error_code error; // remove_all never follows links
        std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(st.stagingDir).toStdString()), error);
    }
    if (!logLine.isEmpty())
        st.reporter.AddLogLine(logLine);
    if (!errorLine.isEmpty())
        st.reporter.AddErrorLine(errorLine, severity);
    st.reporter.ShowErrorDetails((client ? client->LastErrorText() : QString()) + moreDetails);
}

void DeviceConnection::CloseTunnelAtEnd()
{
    if (m_state->tunnel)
        CloseTunnel(m_state->tunnel);
}
