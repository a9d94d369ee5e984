#include "transfer/workthread.h"

#include "transfer/companion.h"
#include "transfer/uploadjob.h"

#include <QMutex>

#include <functional>

struct TWorkThread::Private {
    Private(ActionKind k, ActionInputs in, Reporter &r) : kind(k), inputs(std::move(in)), reporter(r) {}

    ActionKind kind;
    ActionInputs inputs;
    Reporter &reporter;
    std::atomic_bool cancel{false};
    std::atomic<ActionOutcome> outcome{ActionOutcome::Stopped};
    // Interrupts the running action's clients; set only while the action object exists, so Cancel()
    // never touches a client that is gone.
    QMutex mutex;
    std::function<void()> interrupt;
};

TWorkThread::TWorkThread(ActionKind kind, ActionInputs inputs, Reporter &reporter, QObject *parent)
    : QThread(parent), d(std::make_unique<Private>(kind, std::move(inputs), reporter))
{
}

TWorkThread::~TWorkThread()
{
    wait();
}

void TWorkThread::Cancel()
{
    d->cancel = true;
    QMutexLocker lock(&d->mutex);
    if (d->interrupt)
        d->interrupt();
}

ActionOutcome TWorkThread::Outcome() const
{
    return d->outcome;
}

namespace {
template<typename Action>
ActionOutcome RunAction(Action &action, QMutex &mutex, std::function<void()> &interrupt,
                        const std::atomic_bool &cancel)
{
    {
        QMutexLocker lock(&mutex);
        interrupt = [&action] { action.Interrupt(); };
    }
    const ActionOutcome outcome = cancel ? ActionOutcome::Stopped : action.Run();
    QMutexLocker lock(&mutex);
    interrupt = nullptr;
    return outcome;
}
} // namespace

void TWorkThread::run()
{
    if (d->kind == ActionKind::Upload) {
        UploadJob job(d->inputs, d->reporter, &d->cancel);
        d->outcome = RunAction(job, d->mutex, d->interrupt, d->cancel);
    } else {
        CompanionAction action(d->inputs, d->reporter, &d->cancel);
        d->outcome = RunAction(action, d->mutex, d->interrupt, d->cancel);
    }
}
