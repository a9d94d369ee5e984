#include "transfer/connection.h"

#include "base/canceltoken.h"
#include "report/reporter.h"
#include "transfer/port.h"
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
};

DeviceConnection::DeviceConnection(ConnectionInputs inputs, Reporter &reporter, QString stagingDir,
                                   const CancelToken *cancel)
    : m_state(std::make_unique<State>(State{std::move(inputs), reporter, std::move(stagingDir), cancel, {}}))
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
    const QString address = endpoint.host + QLatin1Char(':') + QString::number(endpoint.port);
    for (int attempt = 2;; ++attempt) {
        st.reporter.AddLogLine(label == ConnectionLabel::Sftp
                                   ? QString(QStringLiteral("SFTP подключение к ") + address + QStringLiteral("..."))
                                   : QString(QStringLiteral("SSH поключение к ") + address));
        client.SetHostKeyQuestion(
            [&st](const HostKeyMismatch &key) { return st.reporter.AskQuestion(HostKeyQuestionText(key)); });
        if (client.Connect(endpoint.host, endpoint.port) == 1) {
            // First-use trust without memory protects nothing: say so, every time.
            if (const QString why = client.HostKeyNotRemembered(); !why.isEmpty()) {
                const QString text =
                    QStringLiteral("Ключ сервера %1 не удалось запомнить, следующее подключение его не проверит: %2")
                        .arg(address, why);
                st.reporter.AddLogLine(text);
                st.reporter.AddErrorLine(text, SeverityMinor);
            }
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
        if (!st.inputs.direct) {
            st.tunnel = FindTunnelWindow();
            if (!st.tunnel && !TunnelOfAnotherCopyServes(endpoint.port)) {
                const QDeadlineTimer started(kTunnelReadyMs);
                st.StartTunnelNow();
                st.WaitForTunnel(endpoint.port, started);
            }
        }
    }
}

bool DeviceConnection::LoginAsRoot(SshTransport &client)
{
    State &st = *m_state;
    st.reporter.AddLogLine(QStringLiteral("Соединение открыто!"));
    st.reporter.AddLogLine(QStringLiteral("Root-логин..."));
    if (client.AuthenticatePw(QStringLiteral("root"), st.inputs.password) == 1) {
        st.reporter.AddLogLine(QStringLiteral("Зашли под рутом"));
        return true;
    }
    if (st.Cancelled())
        return false;
    const QString text = QStringLiteral("Ошибка! Возможно неверно указан пароль root-юзера");
    AbortAction(text, text, SeveritySerious, &client);
    return false;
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
