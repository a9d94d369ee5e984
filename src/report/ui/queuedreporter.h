#pragma once

#include "report/reporter.h"

#include <QObject>

// Hands every call made on any thread to a Reporter that lives on the UI thread (the main window),
// in the order the calls were made. ShowErrorDetails and ShowMessage return only after the UI has
// closed the dialog.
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
    void SwitchTab(int index) override;
    void MarkBusy() override;
    void RestoreActionButtons() override;
    void ClearTree() override;
    void AddPackageNode(const QString &fileName, const QString &localFolder) override;
    void AddFileNodes(const TPaths &paths) override;
    void ExpandTree() override;
    void SetCurrentUploadNode(int fileIndex) override;
    void ShowUploadProgress(int pctDone) override;
    void DeleteFileNode(int fileIndex) override;

private:
    Reporter &m_target;
    QObject *m_context;
};
