#pragma once

#include <QString>
#include <QStringList>

#include <atomic>

class Reporter;

// The lists that staging fills for the upload job; RemoteFiles and LocalFiles match index for index.
struct StagingLists {
    QStringList RemoteFolders;
    QStringList RemoteFiles;
    QStringList LocalFiles;
};

// Extracts the IPA into stagingDir (created when missing, never emptied) and appends the device and
// local paths of its bundle to the lists. Returns the app name (bundle folder without ".app"), or an
// empty text when the package is to be skipped; a skipped package leaves the lists as they were.
// Reports through the reporter's AddLogLine, AddErrorLine and ShowUnzipProgress.
QString UnpackIpa(const QString &ipaPath, const QString &stagingDir, StagingLists &lists,
                  Reporter &reporter, const std::atomic_bool *cancel = nullptr);

// Removes the folder and everything below it; never follows links. 0 on success.
int DeleteFolderTree(const QString &folder);
