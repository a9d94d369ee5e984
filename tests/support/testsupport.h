#pragma once

#include "report/reporter.h"

#include <QMutex>

#include <atomic>
#include <QStringList>
#include <QTemporaryDir>

// Points every XDG base directory (config, data, cache, runtime) at one temporary folder for the
// lifetime of the object, and restores the old values afterwards.
class ScopedXdgDirs {
public:
    ScopedXdgDirs();
    ~ScopedXdgDirs();
    QString root() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
    QList<QPair<QByteArray, QByteArray>> m_saved;
};

// Sets (or, with a null value, removes) one environment variable for the lifetime of the object.
class ScopedEnvironmentVariable {
public:
    ScopedEnvironmentVariable(const char *name, const QByteArray &value);
    ~ScopedEnvironmentVariable();

private:
    QByteArray m_name;
    QByteArray m_saved;
};

// The whole content of a file; empty when it cannot be read.
QByteArray ReadAll(const QString &path);

// Every path below root, relative, sorted; links are listed, not followed.
QStringList PathsBelow(const QString &root);

// A Reporter that records every call as one text, in order; safe to call from any thread.
//   "log:TEXT", "reset", "unzip:P", "errors:clear", "err:S:TEXT", "errors:show", "details:TEXT",
//   "msg:TEXT", "tab:I", "busy", "restore", "tree:clear", "tree:package:NAME|FOLDER",
//   "tree:files:N" (N = number of local files handed over), "tree:expand", "tree:current:I",
//   "tree:progress:P", "tree:delete:I"
class RecordingReporter : public Reporter {
public:
    QStringList events() const;
    QStringList logLines() const;   // only the AddLogLine texts
    QStringList errorLines() const; // "S:TEXT" of every AddErrorLine
    void clear();

    void AddLogLine(const QString &text) override;
    void ResetLog() override;
    void ShowUnzipProgress(int percentDone) override;
    void ClearUploadErrors() override;
    void AddErrorLine(const QString &text, int severity) override;
    void ShowUploadErrors() override;
    void ShowErrorDetails(const QString &text) override;
    void ShowMessage(const QString &text) override;
    // Recorded as "question:TEXT"; answered with questionAnswer.
    bool AskQuestion(const QString &text) override;
    std::atomic_bool questionAnswer{false};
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
    void record(const QString &event);
    mutable QMutex m_mutex;
    QStringList m_events;
};

// The pid file of the tunnel that the process ownerPid started (in AppPaths::RuntimeDir()).
QString TunnelPidFileOf(qint64 ownerPid);
// Makes the tunnel this process started look as if the process ownerPid had started it (another
// copy of the program, running or ended): its pid file is renamed to that owner's. false when this
// process has no tunnel's pid file.
bool HandTunnelTo(qint64 ownerPid);
