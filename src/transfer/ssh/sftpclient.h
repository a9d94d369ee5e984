#pragma once

#include "transfer/ssh/sftpupload.h"
#include "transfer/ssh/sshsession.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The SFTP client of the device: SFTP version 3 spoken over a session channel by the program's own
// engine, so that many requests can be in flight at once (open, write, close and rename of many files
// overlap) and posix-rename can be used.
class SftpClient : public SshTransport {
public:
    SftpClient();
    ~SftpClient() override;
    SftpClient(const SftpClient &) = delete;
    SftpClient &operator=(const SftpClient &) = delete;

    int InitializeSftp();
    // From now on InitializeSftp runs this command line instead of the "sftp" subsystem and writes
    // firstInput to it first (a user who gets root through sudo: the SFTP server under sudo, the
    // password as its first input line). Kept until the next call; an empty command line goes back
    // to the subsystem.
    void UseServerCommand(const QString &commandLine, const QByteArray &firstInput);
    int CreateDir(const QString &remotePath);
    // Replaces the remote file only once the new content is complete (temporary name + rename).
    int UploadFileByName(const QString &remotePath, const QString &localPath);
    int SetPermissions(const QString &remotePath, bool isHandle, int mode);

    // Percent done of the file being uploaded (in UploadFiles: of the item between its onStart and
    // onDone); called on the calling thread, only when the value changes.
    std::function<void(int percent)> OnPercentDone;

    using UploadItem = SftpUploadItem;
    // The whole batch of uploads at once. The callbacks come in item order (onStart(0), onDone(0),
    // onStart(1), ...) although later items may already be on the wire. A failed item leaves the old
    // remote file as it was.
    virtual void UploadFiles(const QList<UploadItem> &items, const std::function<void(int index)> &onStart,
                             const std::function<void(int index, bool ok)> &onDone);

    // Batches with many requests in flight; onDone(i, ok) in list order. CreateDirs sends a folder
    // only after a parent folder earlier in the list was answered.
    virtual void CreateDirs(const QStringList &remotePaths, const std::function<void(int index, bool ok)> &onDone);
    // Removes the hidden temporary files that an earlier, cut-off upload left in these folders (see
    // sftpstray.h); call it before the uploads start. Reports nothing.
    void RemoveStrayTemporaries(const QStringList &remoteFolders);
    virtual void SetPermissionsAll(const QStringList &remotePaths, int mode,
                                   const std::function<void(int index, bool ok)> &onDone);

protected:
    void CloseChannels() override;

private:
    bool SftpUsable(const QString &operation);
    // Reports every item of a batch that could not start as failed.
    static void FailAll(int count, const std::function<void(int, bool)> &onDone);

    class ChannelStream;
    std::unique_ptr<ChannelStream> m_stream;
    std::unique_ptr<SftpEngine> m_engine;
    QString m_serverCommand;
    QByteArray m_serverInput;
};
