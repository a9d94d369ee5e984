/*
 * Implements the steps shared by the upload job and the companion action. An ExecSteps object
 * drives one command on one channel: Start, then ReadAndPoll, then SendClose or CloseNow, then
 * ReceiveToClose, and after that ExitStatus and LogOutput. Every step checks the cancel token
 * after its client call, so a cancelled action never reports anything. Any other failure goes
 * through Failed, and the step still returns true.
 */
#include "transfer/actionsteps.h"

#include "base/canceltoken.h"
#include "report/reporter.h"
#include "transfer/devicecommand.h"
#include "transfer/ssh/commandchannel.h"
#include "transfer/staging.h"

namespace {
const QString kReadError = QStringLiteral("Ошибка при чтении результата выполнения команд");
}

void LogError(Reporter &reporter, const QString &text, int severity)
{
    reporter.AddLogLine(text);
    reporter.AddErrorLine(text, severity);
}

// Every client is disconnected before the staging folder is deleted. The outcome is always
// Stopped, whatever either call does.
ActionOutcome StopCancelledAction(std::initializer_list<SshTransport *> clients, const QString &stagingDir)
{
    for (SshTransport *client : clients)
        client->Disconnect();
    DeleteFolderTree(stagingDir);
    return ActionOutcome::Stopped;
}

ExecSteps::ExecSteps(SshClient &ssh, int channel, Reporter &reporter, const CancelToken &cancel)
    : m_ssh(ssh), m_channel(channel), m_reporter(reporter), m_cancel(cancel)
{}

bool ExecSteps::Start(const QString &commandLine, const QString &failText, const QByteArray &input)
{
    // Start succeeds only when the exec request returns 1 and, for non-empty input, the write also
    // returns 1. Empty input skips the write.
    if (m_ssh.SendReqExec(m_channel, commandLine) == 1
        && (input.isEmpty() || m_ssh.ChannelWrite(m_channel, input) == 1))
        return true;
    // When cancelled, nothing is logged and the channel is left as it is.
    if (m_cancel.IsCancelled())
        return false;
    LogError(m_reporter, failText, SeverityCritical);
    m_ssh.ChannelSendClose(m_channel);
    return false;
}

bool ExecSteps::ReadAndPoll(int timeoutMs)
{
    const int polled = m_ssh.ChannelReadAndPoll(m_channel, timeoutMs);
    if (m_cancel.IsCancelled())
        return false;
    // A negative poll result is only a minor error: true still comes back, so the caller goes on
    // to close the channel.
    if (polled < 0)
        Failed(kReadError, SeverityMinor);
    return true;
}

bool ExecSteps::SendClose(const QString &closedLine)
{
    return Closed(m_ssh.ChannelSendClose(m_channel), closedLine);
}

bool ExecSteps::CloseNow(const QString &closedLine)
{
    return Closed(m_ssh.ChannelClose(m_channel), closedLine);
}

int ExecSteps::ExitStatus() const
{
    return m_ssh.ChannelExitStatus(m_channel);
}

bool ExecSteps::Closed(int closed, const QString &closedLine)
{
    // Cancellation is checked after the client call, so a failed close during cancellation stays
    // unreported.
    if (m_cancel.IsCancelled())
        return false;
    if (closed != 1)
        Failed(QStringLiteral("Ошибка при закрытии сессии"), SeverityMinor);
    else if (!closedLine.isEmpty())
        m_reporter.AddLogLine(closedLine);
    return true;
}

bool ExecSteps::ReceiveToClose()
{
    const int received = m_ssh.ChannelReceiveToClose(m_channel);
    if (m_cancel.IsCancelled())
        return false;
    if (received != 1)
        Failed(kReadError, SeverityMinor);
    return true;
}

void ExecSteps::Failed(const QString &text, int severity)
{
    LogError(m_reporter, text, severity);
    // Only the first failure's client error text is kept. Later failures are logged but do not
    // replace it.
    if (m_failureCause.isEmpty())
        m_failureCause = m_ssh.LastErrorText();
}

void ExecSteps::LogOutput()
{
    for (const QString &line : SplitOutputLines(m_ssh.GetReceivedText(m_channel, QStringLiteral("ansi"))))
        m_reporter.AddLogLine(line);
}
