#pragma once

#include <QString>
#include <QStringList>

// Severity of an error line in the upload-errors window.
enum ErrorSeverity : int {
    SeverityMinor = 0,
    SeveritySerious = 1,
    SeverityCritical = 2,
};

// The job's lists handed to the transfer tree fill. A value type, so it can cross threads.
struct TPaths {
    QStringList LocalFiles;
    QStringList RemoteFiles;
    QStringList DebPackages;
};

struct TransferPlan;

// Everything an action shows to the user goes through this interface. The main window implements it
// for the GUI (calls from the worker thread arrive on the UI thread in order), the command-line front
// end for a terminal, tests to record what happened.
//
// Transfer-tree file nodes are named by their index in TPaths::LocalFiles: with the fill rule each
// listed file stands under exactly one package node, so the index identifies the node.
class Reporter {
public:
    virtual ~Reporter() = default;

    // event log
    virtual void AddLogLine(const QString &text) = 0;
    virtual void ResetLog() = 0;
    virtual void ShowUnzipProgress(int percentDone) = 0;

    // upload-errors window and error-details dialog
    virtual void ClearUploadErrors() = 0;
    virtual void AddErrorLine(const QString &text, int severity) = 0;
    virtual void ShowUploadErrors() = 0;
    // Returns only after the user closed the dialog.
    virtual void ShowErrorDetails(const QString &text) = 0;
    // A plain modal message box with the application title; returns after it was closed.
    virtual void ShowMessage(const QString &text) = 0;
    // A yes/no question, "no" the default; true for "yes". A front end that cannot ask says no.
    virtual bool AskQuestion(const QString &text)
    {
        (void)text;
        return false;
    }

    // main window
    virtual void SwitchTab(int index) = 0; // 0 transfer tree, 1 event log
    virtual void MarkBusy() = 0;           // the pressed action button shows "Работаю..."
    virtual void RestoreActionButtons() = 0;

    // transfer tree
    virtual void ClearTree() = 0;
    virtual void AddPackageNode(const QString &fileName, const QString &localFolder) = 0;
    // The files of each package node, as the job's plan holds them (the nodes in the order added).
    virtual void AddFileNodes(const TransferPlan &plan) = 0;
    virtual void ExpandTree() = 0;
    virtual void SetCurrentUploadNode(int fileIndex) = 0; // -1: none
    virtual void ShowUploadProgress(int pctDone) = 0;
    virtual void DeleteFileNode(int fileIndex) = 0;
};
