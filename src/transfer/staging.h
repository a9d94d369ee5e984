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
// empty text when the package is to be skipped; a skipped package leaves the lists as they were, and
// a failed extraction takes away at once what it wrote (stagingDir too when this call made it).
// Reports through the reporter's AddLogLine, AddErrorLine and ShowUnzipProgress.
QString UnpackIpa(const QString &ipaPath, const QString &stagingDir, StagingLists &lists, Reporter &reporter,
                  const std::atomic_bool *cancel = nullptr);

// Removes the folder and everything below it; never follows links (RemoveTreeAt). 0 on success, also
// when nothing is there or the path is empty.
int DeleteFolderTree(const QString &folder);

// How one entry of an IPA is listed and renamed. Names use "/" between their parts; a folder's name
// ends in "/". The tests on names are exact and case-sensitive.
struct IpaEntryMapping {
    enum class Listed { Nothing, Folder, File };
    Listed listed = Listed::Nothing;
    QString devicePath; // where the entry goes on the device; only for a listed entry
    QString newName;    // the name it is extracted under, relative to the staging folder
};
IpaEntryMapping MapIpaEntry(const QString &name);
// The first "Payload/" becomes "/Applications/".
QString IpaDevicePath(const QString &name);
// The bundle an extracted name (with "Payload/" taken out) lies in: its first path part when that
// ends in ".app", without the ".app"; else empty. "X.app/PlugIns/W.appex/a" gives "X".
QString BundleNameOf(const QString &name);
// The app name that an entry's name gives: everything before its last ".app" (any letter case),
// or an empty text when the name holds no ".app/".
QString AppNameFromEntry(const QString &name);
// true for an entry that is neither extracted nor listed: an empty or absolute name, a ".." part
// (also once "Payload/" is taken out or "/Applications/" put in), or a listed entry whose device
// path would not lie below /Applications/.
bool IsUnsafeIpaEntryName(const QString &name);
