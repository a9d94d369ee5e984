#pragma once

#include "transfer/workthread.h"

#include <QString>

#include <atomic>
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
    ExecSteps(SshClient &ssh, int channel, Reporter &reporter, const std::atomic_bool &cancel);

    // Starts the command. When it does not start, failText is reported as a critical error, the
    // channel is closed and false comes back.
    bool Start(const QString &commandLine, const QString &failText);
    // Waits up to timeoutMs for the command's output.
    bool ReadAndPoll(int timeoutMs);
    // Closes the channel; closedLine (when given) is logged once it is closed.
    bool SendClose(const QString &closedLine = QString());
    // Takes the rest of the output until the device closes the channel too.
    bool ReceiveToClose();
    // The output received, one log line per line.
    void LogOutput();

private:
    SshClient &m_ssh;
    const int m_channel;
    Reporter &m_reporter;
    const std::atomic_bool &m_cancel;
};
