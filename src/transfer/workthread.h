#pragma once

#include "base/canceltoken.h"
#include "transfer/connection.h"

#include <QStringList>
#include <QThread>

#include <atomic>

class Reporter;

enum class ActionKind { Upload, Companion };

// What an action reads, once, at its start.
struct ActionInputs {
    QStringList uploadList; // the paths of the upload list, top to bottom
    ConnectionInputs connection;
    QString stagingDir; // the staging root, without a trailing "/"; each upload makes
                        // its own folder below it (ActionStaging)
};

// How an action ended.
enum class ActionOutcome {
    Completed,       // ended normally (error lines may have been written)
    NothingUploaded, // ended normally, but the list held nothing to upload
    Stopped,         // empty list, device not reachable, or an AbortAction
};

// Runs one action (the upload job or the companion action) on its own thread. The reporter must be
// safe to call from that thread (a QueuedReporter for the window).
class TWorkThread : public QThread {
    Q_OBJECT
public:
    TWorkThread(ActionKind kind, ActionInputs inputs, Reporter &reporter, QObject *parent = nullptr);
    ~TWorkThread() override;

    // Any thread: stops the action at its next step and interrupts the call under way.
    void Cancel();
    ActionOutcome Outcome() const;

protected:
    void run() override;

private:
    struct Private;
    std::unique_ptr<Private> d;
};
