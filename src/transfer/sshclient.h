#pragma once

#include <QList>
#include <QStringList>
#include <QString>

#include <functional>
#include <memory>

// The two device clients. Each owns its own SSH session; every call blocks until done and reports
// success by a status of 1 (or a channel number of 0 or more for OpenSessionChannel). Nothing throws.
// LastErrorText() says what failed and why; it never holds the password.

class SshTransport {
public:
    SshTransport();
    virtual ~SshTransport();
    SshTransport(const SshTransport &) = delete;
    SshTransport &operator=(const SshTransport &) = delete;

    // TCP and the SSH handshake, then the host-key check against the remembered key for host:port.
    // A client still connected from an abandoned action starts afresh.
    int Connect(const QString &host, int port);
    // true when the last Connect failed because the host key differs from the remembered one.
    bool HostKeyChanged() const;
    int AuthenticatePw(const QString &login, const QString &password);
    void Disconnect();
    QString LastErrorText() const;

    // Safe from any thread: makes the call under way (and every later one) fail at once.
    // Connect clears it.
    void Interrupt();

protected:
    // Releases what a derived client built on the session (channels) before the session goes.
    virtual void CloseChannels() {}

    friend class SftpEngine;
    struct Session;
    std::unique_ptr<Session> m_session;
};

class SftpClient : public SshTransport {
public:
    SftpClient();
    ~SftpClient() override;

    int InitializeSftp();
    int CreateDir(const QString &remotePath);
    // Replaces the remote file only once the new content is complete (temporary name + rename).
    int UploadFileByName(const QString &remotePath, const QString &localPath);
    int SetPermissions(const QString &remotePath, bool isHandle, int mode);

    // Percent done of the file being uploaded (in UploadFiles: of the item between its onStart and
    // onDone); called on the calling thread, only when the value changes.
    std::function<void(int percent)> OnPercentDone;

    // The whole batch of uploads at once, so that an engine keeping many requests in flight can
    // replace the per-file calls. onStart(i) before item i, onDone(i, ok) after it.
    struct UploadItem {
        QString remotePath;
        QString localPath;
    };
    // The callbacks come in item order (onStart(0), onDone(0), onStart(1), ...) although later
    // items may already be on the wire. A failed item leaves the old remote file as it was.
    virtual void UploadFiles(const QList<UploadItem> &items,
                             const std::function<void(int index)> &onStart,
                             const std::function<void(int index, bool ok)> &onDone);

    // Batches with many requests in flight; onDone(i, ok) in list order. CreateDirs sends a folder
    // only after a parent folder earlier in the list was answered.
    virtual void CreateDirs(const QStringList &remotePaths, const std::function<void(int index, bool ok)> &onDone);
    virtual void SetPermissionsAll(const QStringList &remotePaths, int mode,
                                   const std::function<void(int index, bool ok)> &onDone);

protected:
    void CloseChannels() override;

private:
    friend class SftpEngine;
    bool SftpUsable(const QString &operation);

    struct Sftp;
    std::unique_ptr<Sftp> m_sftp;
};

class SshClient : public SshTransport {
public:
    SshClient();
    ~SshClient() override;

    int OpenSessionChannel();
    int SendReqExec(int channel, const QString &commandLine);
    int ChannelReadAndPoll(int channel, int timeoutMs);
    int ChannelSendClose(int channel);
    int ChannelReceiveToClose(int channel);
    // Everything received on the channel (standard output and standard error), as UTF-8 with invalid
    // bytes replaced. The charset argument is accepted for the callers' sake; output is always UTF-8.
    QString GetReceivedText(int channel, const QString &charset = QStringLiteral("ansi"));

protected:
    void CloseChannels() override;

private:
    struct Channels;
    std::unique_ptr<Channels> m_channels;
};
