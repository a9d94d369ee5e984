#include "transfer/workthread.h"

// Placeholder until the upload job and the companion action are built.
struct TWorkThread::Private {
    std::atomic<ActionOutcome> outcome{ActionOutcome::Stopped};
};

TWorkThread::TWorkThread(ActionKind, ActionInputs, Reporter &, QObject *parent)
    : QThread(parent), d(std::make_unique<Private>())
{
}

TWorkThread::~TWorkThread()
{
    wait();
}

void TWorkThread::Cancel() {}

ActionOutcome TWorkThread::Outcome() const
{
    return d->outcome;
}

void TWorkThread::run() {}
