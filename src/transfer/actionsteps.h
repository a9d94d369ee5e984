#pragma once

#include "transfer/workthread.h"

#include <QString>

#include <initializer_list>

class Reporter;
class SshClient;
class SshTransport;

// Steps the upload job and the companion action take alike.

// A failure shown twice with one text: as a log line and in the error list.
void LogError(Reporter &reporter, const QString &text, int severity);

// The window is closing: nothing more is shown, the connections are dropped and the staging folder
// goes.
ActionOutcome StopCancelledAction(std::initializer_list<SshTransport *> clients, const QString &stagingDir);

// One command on an open session channel, run to its end with its output logged. Each step returns
// false when the action is cancelled (its failure then goes unreported) and the caller stops there;
// any other failure is reported and the next step still runs.
class ExecSteps {
public:
    ExecSteps(SshClient &ssh, int channel, Reporter &reporter, const CancelToken &cancel);

    // Starts the command and writes input to it first (the sudo password line, or nothing). When it
    // does not start, failText is reported as a critical error, the channel is closed and false
    // comes back.
    bool Start(const QString &commandLine, const QString &failText, const QByteArray &input = {});
    // Waits up to timeoutMs for the command's output.
    bool ReadAndPoll(int timeoutMs);
    // Ends the command's input; closedLine (when given) is logged once that is done. The command
    // runs on to its end.
    bool SendClose(const QString &closedLine = QString());
    // Closes the channel at once, without waiting for the command to end; closedLine as above.
    bool CloseNow(const QString &closedLine);
    // Takes the rest of the output: after SendClose until the command has ended and the device
    // closed the channel, after CloseNow what is left for a moment.
    bool ReceiveToClose();
    // The command's exit status, -1 when the device did not send one.
    int ExitStatus() const;
    // The output received, one log line per line.
    void LogOutput();
    // Why the first reported step failed (the client's error text), empty when none did.
    QString FailureCause() const { return m_failureCause; }

private:
    bool Closed(int closed, const QString &closedLine);
    // Reports a failed step and keeps the first failure's cause.
    void Failed(const QString &text, int severity);

    SshClient &m_ssh;
    const int m_channel;
    Reporter &m_reporter;
    const CancelToken &m_cancel;
    QString m_failureCause;
};
