#include "transfer/workthread.h"

#include "transfer/companion.h"
#include "transfer/uploadjob.h"

#include <openssl/crypto.h>

struct TWorkThread::Private {
    Private(ActionKind k, ActionInputs in, Reporter &r) : kind(k), inputs(std::move(in)), reporter(r) {}

    ActionKind kind;
    ActionInputs inputs;
    Reporter &reporter;
    // The running action's clients wake on it themselves, so Cancel() never touches a client.
    CancelToken cancel;
    std::atomic<ActionOutcome> outcome{ActionOutcome::Stopped};
};

TWorkThread::TWorkThread(ActionKind kind, ActionInputs inputs, Reporter &reporter, QObject *parent)
    : QThread(parent), d(std::make_unique<Private>(kind, std::move(inputs), reporter))
{}

TWorkThread::~TWorkThread()
{
    wait();
}

void TWorkThread::Cancel()
{
    d->cancel.Cancel();
}

ActionOutcome TWorkThread::Outcome() const
{
    return d->outcome;
}

void TWorkThread::run()
{
    if (d->kind == ActionKind::Upload) {
        UploadJob job(d->inputs, d->reporter, &d->cancel);
        d->outcome = d->cancel.IsCancelled() ? ActionOutcome::Stopped : job.Run();
    } else {
        CompanionAction action(d->inputs, d->reporter, &d->cancel);
        d->outcome = d->cancel.IsCancelled() ? ActionOutcome::Stopped : action.Run();
    }
    // The crypto library keeps random generators and error state per thread and frees them only when
    // the thread ends. Qt reports the thread finished (and wait() returns) a moment before that, so a
    // program that ends right after the action would race the clean-up: hand the state back here.
    OPENSSL_thread_stop();
}
