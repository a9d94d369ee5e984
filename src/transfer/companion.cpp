/*
 * Runs the companion action on the calling thread. It probes the device, connects over SSH with
 * retries, logs in as root or through sudo, opens a session channel, runs the companion command
 * through ExecSteps, and then disconnects and closes the tunnel. After each stage the cancel token
 * is checked. A cancelled run goes to StopCancelled, which disconnects without reporting. Any
 * other failed stage returns Stopped, because the DeviceConnection call has already shown its own
 * message. m_ssh carries the same token from construction on.
 */
#include "transfer/companion.h"

#include "report/reporter.h"
#include "transfer/actionsteps.h"

namespace {
constexpr int kOutputWaitMs = 10000;
constexpr char kCompanionStartFailed[] = "Ошибка при запуске инициализации. Brelo App установлен?";
} // namespace

// m_cancel is never null: without a caller's token it points at the object's own m_neverCancelled.
// So Cancelled dereferences it without a check.
CompanionAction::CompanionAction(ActionInputs inputs, Reporter &reporter, const CancelToken *cancel)
    : m_inputs(std::move(inputs)), m_reporter(reporter), m_cancel(cancel ? cancel : &m_neverCancelled)
{
    m_ssh.SetCancelToken(m_cancel);
}

CompanionAction::~CompanionAction() = default;

bool CompanionAction::Cancelled() const
{
    return m_cancel->IsCancelled();
}

ActionOutcome CompanionAction::StopCancelled()
{
    // The companion action stages nothing; the staging root belongs to the uploads running meanwhile.
    return StopCancelledAction({&m_ssh}, QString());
}

ActionOutcome CompanionAction::Run()
{
    m_reporter.ClearUploadErrors();
    DeviceConnection connection(m_inputs.connection, m_reporter, QString(), m_cancel);
    // On failure, a cancelled run is stopped quietly. A plain failure returns Stopped, and at this
    // point the log has not yet been reset or the window marked busy.
    if (!connection.ProbeDevice() || Cancelled())
        return Cancelled() ? StopCancelled() : ActionOutcome::Stopped;
    const Endpoint endpoint = connection.DeviceEndpoint();
    m_reporter.MarkBusy();
    m_reporter.ResetLog();
    m_reporter.SwitchTab(1);

    if (!connection.ConnectWithRetries(m_ssh, ConnectionLabel::Ssh, endpoint) || Cancelled())
        return Cancelled() ? StopCancelled() : ActionOutcome::Stopped;
    if (!connection.LoginAsRoot(m_ssh) || Cancelled())
        return Cancelled() ? StopCancelled() : ActionOutcome::Stopped;

    m_reporter.AddLogLine(QStringLiteral("Создание сессии..."));
    const int channel = m_ssh.OpenSessionChannel();
    if (Cancelled())
        return StopCancelled();
    if (channel < 0) {
        const QString text = QStringLiteral("Ошибка при открытии SSH сессии");
        // this failure keeps the staging folder
        connection.AbortAction(text, text, SeverityCritical, &m_ssh, false);
        return ActionOutcome::Stopped;
    }
    m_reporter.AddLogLine(QStringLiteral("Сессия успешно открыта!"));
    m_reporter.AddLogLine(QStringLiteral("- - -"));

    // RunCommand reports its own failures. Unless the run is cancelled, the action then still ends
    // as Completed.
    RunCommand(channel, connection);
    if (Cancelled())
        return StopCancelled();

    // The SSH session is dropped before the tunnel it may run through is closed.
    m_ssh.Disconnect();
    m_reporter.AddLogLine(QStringLiteral("- - -"));
    m_reporter.AddLogLine(QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза"));
    connection.CloseTunnelAtEnd();
    m_reporter.RestoreActionButtons();
    m_reporter.ShowUploadErrors();
    return ActionOutcome::Completed;
}

void CompanionAction::RunCommand(int channel, const DeviceConnection &connection)
{
    ExecSteps exec(m_ssh, channel, m_reporter, *m_cancel);
    // The companion lies where the device keeps its apps; a user with sudo starts it as root.
    QByteArray input = connection.RootCommandInput();
    const bool started = exec.Start(connection.RootCommandLine(connection.Access().layout.companionCommandLine),
                                    QString::fromUtf8(kCompanionStartFailed), input);
    // The sudo password bytes in this copy are overwritten with zeros right after Start, whether
    // or not it succeeded.
    std::fill(input.begin(), input.end(), '\0');
    if (!started)
        return;
    m_reporter.AddLogLine(QStringLiteral("Инициализация успешно запущена!"));
    m_reporter.AddLogLine(QStringLiteral("- - -"));
    // False only on cancellation, which Run then sees and stops on.
    if (!exec.ReadAndPoll(kOutputWaitMs))
        return;
    m_reporter.AddLogLine(QStringLiteral("Сессия закрывается..."));
    // The companion may keep running: its channel is closed now, not when it ends.
    if (!exec.CloseNow(QStringLiteral("Сессия успешно закрыта")) || !exec.ReceiveToClose())
        return;
    m_reporter.AddLogLine(QStringLiteral("Список приложений:"));
    exec.LogOutput();
    // The shell's "cannot run" and "not found": the companion is not there to start.
    const int status = exec.ExitStatus();
    // An exit status of -1 (none sent) matches neither code, so nothing extra is reported.
    if (status == 126 || status == 127)
        LogError(m_reporter, QString::fromUtf8(kCompanionStartFailed), SeverityCritical);
}
