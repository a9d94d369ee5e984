#pragma once

#include "report/reporter.h"

#include <QMutex>
#include <QString>
#include <QStringList>

#include <cstdio>

// Text that came from the device or from file names, made harmless for a terminal: every control
// character but tab (C0, DEL and the C1 range, which some terminals also obey) is written visibly, as
// \n and \r for the line breaks and \xHH or \u00HH for the others, so no escape sequence can set the
// title, recolour or clear the screen. keepLineBreaks: CR LF, LF and CR stay (as LF) so that the
// line structure of a multi-line text is kept.
QString TerminalSafeText(const QString &text, bool keepLineBreaks = false);

// The command-line front end's face of an action, safe to call from the worker thread:
// - every event-log line goes to `out` as one line, at once;
// - every error line goes to `err` as "error[S]: TEXT" (S the severity 0, 1 or 2), message boxes as
//   "message: TEXT" and the error-details text as "details: TEXT", one prefix per line of text;
// - unzip and upload progress go to `err` as one line that rewrites itself, only when `progress` is
//   set (err is a terminal); the line is wiped before any other output;
// - every text goes through TerminalSafeText: a log line stays one line, the other texts keep their
//   line breaks (each line with its prefix).
class CliReporter : public Reporter {
public:
    CliReporter(FILE *out, FILE *err, bool progress);
    ~CliReporter() override;

    // Error lines written since the action's last ClearUploadErrors.
    int ErrorLineCount() const;
    // Wipes a progress line still shown (the program is about to end).
    void FinishProgress();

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
    void AddFileNodes(const TransferPlan &plan) override;
    void ExpandTree() override;
    void SetCurrentUploadNode(int fileIndex) override;
    void ShowUploadProgress(int pctDone) override;
    void DeleteFileNode(int fileIndex) override;

private:
    void WriteLines(FILE *stream, const QString &prefix, const QString &text);
    void ShowProgressLine(const QString &text);
    void WipeProgressLine();

    mutable QMutex m_mutex;
    FILE *m_out;
    FILE *m_err;
    bool m_progress;
    bool m_progressShown = false;
    int m_errorLines = 0;
    QString m_lastLogLine;
    QStringList m_remoteFiles;
    int m_currentFile = -1;
};
