#pragma once

#include "report/reporter.h"

#include <QObject>

// Hands every call made on any thread to a Reporter that lives on the UI thread (the main window),
// in the order the calls were made. ShowErrorDetails and ShowMessage return only after the UI has
// closed the dialog. A call made on the UI thread itself runs at once. The context must outlive every
// thread that calls (the window stops its action before it goes).
class QueuedReporter : public Reporter {
public:
    // target: the UI-thread reporter; context: a QObject living on the UI thread (the main window)
    QueuedReporter(Reporter &target, QObject *context);

    void AddLogLine(const QString &text) override;
    void ResetLog() override;
    void ShowUnzipProgress(int percentDone) override;
    void ClearUploadErrors() override;
    void AddErrorLine(const QString &text, int severity) override;
    void ShowUploadErrors() override;
    void ShowErrorDetails(const QString &text) override;
    void ShowMessage(const QString &text) override;
    bool AskQuestion(const QString &text) override;
    void SwitchTab(int index) override;
    void MarkBusy() override;
    void RestoreActionButtons() override;
    void ClearTree() override;
    void AddPackageNode(const QString &fileName, const QString &localFolder) override;
    void AddFileNodes(const TransferPlan &plan) override;
    void ExpandTree() override;
    void SetCurrentUploadNode(int fileIndex) override;
    void ShowUploadProgress(int pctDone) override;
    void DeleteFileNode(int fileIndex) override;

private:
    bool OnContextThread() const;
    template<typename Call> void Post(Call &&call); // queued; runs at once on the UI thread
    template<typename Call> void Wait(Call &&call); // returns when the UI thread has run it

    Reporter &m_target;
    QObject *m_context;
};
