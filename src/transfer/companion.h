#pragma once

#include "transfer/connection.h"
#include "transfer/sshclient.h"
#include "transfer/workthread.h"

#include <atomic>

class Reporter;

// The whole command line that starts the companion app's initialization on the device.
inline constexpr const char *kCompanionCommandLine = "/Applications/Brelo.app/Brelo justinit";

// The companion-app action: one SSH command that starts Brelo App's initialization on the device,
// its output logged under "Список приложений:". Runs on the calling thread.
class CompanionAction {
public:
    // cancel: as for UploadJob; the action stops at its next step without reporting any further
    // failure.
    CompanionAction(ActionInputs inputs, Reporter &reporter, const std::atomic_bool *cancel = nullptr);
    ~CompanionAction();
    CompanionAction(const CompanionAction &) = delete;
    CompanionAction &operator=(const CompanionAction &) = delete;

    ActionOutcome Run();
    // Safe from any thread while Run() is under way.
    void Interrupt();

private:
    bool Cancelled() const;
    ActionOutcome StopCancelled();
    void RunCommand(int channel);

    ActionInputs m_inputs;
    Reporter &m_reporter;
    const std::atomic_bool *m_cancel;
    std::atomic_bool m_neverCancelled{false};
    SshClient m_ssh;
};
