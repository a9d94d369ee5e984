#include "transfer/companion.h"

#include "report/reporter.h"
#include "transfer/uploadjob.h"

namespace {
constexpr int kOutputWaitMs = 10000;
}

CompanionAction::CompanionAction(ActionInputs inputs, Reporter &reporter, const std::atomic_bool *cancel)
    : m_inputs(std::move(inputs)), m_reporter(reporter), m_cancel(cancel ? cancel : &m_neverCancelled)
{
}

CompanionAction::~CompanionAction() = default;

void CompanionAction::Interrupt()
{
    m_ssh.Interrupt();
}

bool CompanionAction::Cancelled() const
{
    return m_cancel->load();
}

ActionOutcome CompanionAction::StopCancelled()
{
    m_ssh.Disconnect();
    DeleteFolderTree(m_inputs.stagingDir);
    return ActionOutcome::Stopped;
}

void CompanionAction::LogError(const QString &text, int severity)
{
    m_reporter.AddLogLine(text);
    m_reporter.AddErrorLine(text, severity);
}

ActionOutcome CompanionAction::Run()
{
    m_reporter.ClearUploadErrors();
    DeviceConnection connection(m_inputs.connection, m_reporter, m_inputs.stagingDir, m_cancel);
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

    RunCommand(channel);
    if (Cancelled())
        return StopCancelled();

    m_ssh.Disconnect();
    m_reporter.AddLogLine(QStringLiteral("- - -"));
    m_reporter.AddLogLine(QStringLiteral("Выполнено! Секунд 10-15 на девайсе могут наблюдаться тормоза"));
    connection.CloseTunnelAtEnd();
    m_reporter.RestoreActionButtons();
    m_reporter.ShowUploadErrors();
    return ActionOutcome::Completed;
}

void CompanionAction::RunCommand(int channel)
{
    if (m_ssh.SendReqExec(channel, QString::fromLatin1(kCompanionCommandLine)) != 1) {
        if (Cancelled())
            return;
        LogError(QStringLiteral("Ошибка при запуске инициализации. Brelo App установлен?"), SeverityCritical);
        m_ssh.ChannelSendClose(channel);
        return;
    }
    const QString readError = QStringLiteral("Ошибка при чтении результата выполнения команд");
    m_reporter.AddLogLine(QStringLiteral("Инициализация успешно запущена!"));
    m_reporter.AddLogLine(QStringLiteral("- - -"));
    const int polled = m_ssh.ChannelReadAndPoll(channel, kOutputWaitMs);
    if (Cancelled())
        return;
    if (polled < 0)
        LogError(readError, SeverityMinor);
    m_reporter.AddLogLine(QStringLiteral("Сессия закрывается..."));
    const int closed = m_ssh.ChannelSendClose(channel);
    if (Cancelled())
        return;
    if (closed == 1)
        m_reporter.AddLogLine(QStringLiteral("Сессия успешно закрыта"));
    else
        LogError(QStringLiteral("Ошибка при закрытии сессии"), SeverityMinor);
    const int received = m_ssh.ChannelReceiveToClose(channel);
    if (Cancelled())
        return;
    if (received != 1)
        LogError(readError, SeverityMinor);
    const QString text = m_ssh.GetReceivedText(channel, QStringLiteral("ansi"));
    m_reporter.AddLogLine(QStringLiteral("Список приложений:"));
    for (const QString &line : SplitOutputLines(text))
        m_reporter.AddLogLine(line);
}
