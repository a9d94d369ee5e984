#pragma once

#include "transfer/connection.h"
#include "transfer/ssh/commandchannel.h"
#include "transfer/workthread.h"

class Reporter;

// The companion-app action: one SSH command that starts Brelo App's initialization on the device,
// its output logged under "Список приложений:". Runs on the calling thread.
class CompanionAction {
public:
    // cancel: as for UploadJob; the action stops at its next step without reporting any further
    // failure.
    CompanionAction(ActionInputs inputs, Reporter &reporter, const CancelToken *cancel = nullptr);
    ~CompanionAction();
    CompanionAction(const CompanionAction &) = delete;
    CompanionAction &operator=(const CompanionAction &) = delete;

    ActionOutcome Run();

private:
    bool Cancelled() const;
    ActionOutcome StopCancelled();
    void RunCommand(int channel, const DeviceConnection &connection);

    ActionInputs m_inputs;
    Reporter &m_reporter;
    CancelToken m_neverCancelled;
    const CancelToken *m_cancel;
    SshClient m_ssh;
};
