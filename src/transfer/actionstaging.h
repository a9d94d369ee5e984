#pragma once

#include "base/regularfile.h"

#include <QByteArray>
#include <QString>

// The staging folder of one action. Several actions may run at once (a window and command-line
// runs), so each stages into a folder of its own below the staging root (the cache folder's
// "unpacked"), named after its owner: "<pid>-<start time of that process>-<random>". The folder goes
// when the object goes, at every end of the action. Folders whose owner is no longer running (a
// crashed run) are removed when the next action starts; a folder of a live owner is never touched.
//
// The staging root is created when missing and opened without following links; it must be a real
// folder of this user that no one else may write to. A link planted at its path stops the action
// with ErrorText(); nothing is ever written through it.
class ActionStaging {
public:
    explicit ActionStaging(QString root);
    ~ActionStaging();
    ActionStaging(const ActionStaging &) = delete;
    ActionStaging &operator=(const ActionStaging &) = delete;

    // false when no folder could be made; ErrorText() then says why (Russian, with the path).
    bool Ok() const { return m_folder.valid(); }
    const QString &ErrorText() const { return m_error; }
    // The action's own folder, without a trailing "/"; empty when !Ok().
    const QString &Path() const { return m_path; }

    // Removes the action's folder with everything in it, then the staging root when no other action
    // uses it any more. Safe to call more than once.
    void Remove();

    // The owner part of a folder name for the process pid: "<pid>-<start time>".
    static QString OwnerTag(qint64 pid);
    // true when the folder name's owner is running: the pid is alive and, when its start time can be
    // read, started at the recorded time (a reused pid does not keep a dead run's folder).
    static bool OwnerAlive(const QString &folderName);
    // The start time of process pid in clock ticks after boot (/proc/PID/stat), 0 when unknown.
    static quint64 ProcessStartTime(qint64 pid);

private:
    bool Fail(const QString &reason);
    bool OpenRoot();
    void RemoveStaleFolders();
    bool MakeOwnFolder();

    QString m_root;
    UniqueFd m_rootFd;
    UniqueFd m_folder;
    QByteArray m_name;
    QString m_path;
    QString m_error;
};

// Removes the entry name of the folder dirFd with everything below it. Links are removed, never
// followed; it works through descriptors (no path is resolved twice) and holds a fixed number of
// them whatever the depth, so trees deeper than the longest path go too. true when the entry is gone
// (also when it was not there).
bool RemoveTreeAt(int dirFd, const QByteArray &name);
