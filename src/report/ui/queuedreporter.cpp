/*
 * Forwards each Reporter call to the target reporter on the context object's thread by wrapping
 * the call and copies of its arguments in a lambda. Post queues the lambda and returns at once.
 * Wait blocks the calling thread until the context thread has run the lambda; the dialogs and
 * AskQuestion use it, so the answer can be read back. On the context thread both of them run the
 * call directly.
 */
#include "report/ui/queuedreporter.h"

#include "report/transferplan.h"

#include <QMetaObject>
#include <QThread>

#include <utility>

QueuedReporter::QueuedReporter(Reporter &target, QObject *context) : m_target(target), m_context(context)
{}

// The context's thread is read on each call, so the check follows the object if it moves to
// another thread.
bool QueuedReporter::OnContextThread() const
{
    return QThread::currentThread() == m_context->thread();
}

template<typename Call> void QueuedReporter::Post(Call &&call)
{
    // Running directly on the UI thread means the call has taken effect before Post returns.
    if (OnContextThread()) {
        call();
        return;
    }
    // Calls posted from one thread to one object are delivered in the order they were posted.
    QMetaObject::invokeMethod(m_context, std::forward<Call>(call), Qt::QueuedConnection);
}

template<typename Call> void QueuedReporter::Wait(Call &&call)
{
    // This check also keeps a blocking queued call from being made from the context's own thread,
    // where it would deadlock.
    if (OnContextThread()) {
        call();
        return;
    }
    QMetaObject::invokeMethod(m_context, std::forward<Call>(call), Qt::BlockingQueuedConnection);
}

void QueuedReporter::AddLogLine(const QString &text)
{
    // The text is captured by value, because the caller's string may be gone by the time the
    // queued lambda runs. Only the target is captured by reference, so it must outlive every
    // queued call.
    Post([&target = m_target, text] { target.AddLogLine(text); });
}

void QueuedReporter::ResetLog()
{
    Post([&target = m_target] { target.ResetLog(); });
}

void QueuedReporter::ShowUnzipProgress(int percentDone)
{
    Post([&target = m_target, percentDone] { target.ShowUnzipProgress(percentDone); });
}

void QueuedReporter::ClearUploadErrors()
{
    Post([&target = m_target] { target.ClearUploadErrors(); });
}

void QueuedReporter::AddErrorLine(const QString &text, int severity)
{
    Post([&target = m_target, text, severity] { target.AddErrorLine(text, severity); });
}

void QueuedReporter::ShowUploadErrors()
{
    Post([&target = m_target] { target.ShowUploadErrors(); });
}

void QueuedReporter::ShowErrorDetails(const QString &text)
{
    Wait([&target = m_target, text] { target.ShowErrorDetails(text); });
}

void QueuedReporter::ShowMessage(const QString &text)
{
    Wait([&target = m_target, text] { target.ShowMessage(text); });
}

bool QueuedReporter::AskQuestion(const QString &text)
{
    bool answer = false;
    // The answer can be captured by reference only because Wait returns after the lambda has run,
    // so the local is still alive when it is written.
    Wait([&target = m_target, &answer, text] { answer = target.AskQuestion(text); });
    return answer;
}

void QueuedReporter::SwitchTab(int index)
{
    Post([&target = m_target, index] { target.SwitchTab(index); });
}

void QueuedReporter::MarkBusy()
{
    Post([&target = m_target] { target.MarkBusy(); });
}

void QueuedReporter::RestoreActionButtons()
{
    Post([&target = m_target] { target.RestoreActionButtons(); });
}

void QueuedReporter::ClearTree()
{
    Post([&target = m_target] { target.ClearTree(); });
}

void QueuedReporter::AddPackageNode(const QString &fileName, const QString &localFolder)
{
    Post([&target = m_target, fileName, localFolder] { target.AddPackageNode(fileName, localFolder); });
}

void QueuedReporter::AddFileNodes(const TransferPlan &plan)
{
    // The whole plan is copied into the lambda, so the calling thread may change or free its own
    // plan as soon as this returns.
    Post([&target = m_target, plan] { target.AddFileNodes(plan); });
}

void QueuedReporter::ExpandTree()
{
    Post([&target = m_target] { target.ExpandTree(); });
}

void QueuedReporter::SetCurrentUploadNode(int fileIndex)
{
    Post([&target = m_target, fileIndex] { target.SetCurrentUploadNode(fileIndex); });
}

void QueuedReporter::ShowUploadProgress(int pctDone)
{
    Post([&target = m_target, pctDone] { target.ShowUploadProgress(pctDone); });
}

void QueuedReporter::DeleteFileNode(int fileIndex)
{
    Post([&target = m_target, fileIndex] { target.DeleteFileNode(fileIndex); });
}
