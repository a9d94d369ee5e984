#pragma once

#include "report/transferplan.h"
#include "transfer/connection.h"
#include "transfer/ssh/commandchannel.h"
#include "transfer/ssh/sftpclient.h"
#include "transfer/staging.h"
#include "transfer/workthread.h"

#include <QString>
#include <QStringList>

class Reporter;

// The upload job: every package of the upload list onto the device (IPA bundles by SFTP into
// /Applications/, DEB files to /etc/ and installed with dpkg; on a rootless device below /var/jb and
// /var/tmp/), then each uploaded bundle registered with the device's icon cache. Runs on the calling
// thread; reports only through the reporter.
class UploadJob {
public:
    // cancel: once cancelled, the job stops at its next step without reporting any further failure
    // (the window is closing), and the call under way ends at once.
    UploadJob(ActionInputs inputs, Reporter &reporter, const CancelToken *cancel = nullptr);
    ~UploadJob();
    UploadJob(const UploadJob &) = delete;
    UploadJob &operator=(const UploadJob &) = delete;

    ActionOutcome Run();

private:
    bool Cancelled() const;
    ActionOutcome StopCancelled();
    bool StagePackages();
    QString DebRemotePath(const QString &fileName) const;
    TransferPlan MakePlan() const;
    // Once the device's layout is known: every device path moved to where that layout keeps it.
    // false: nothing moved (the layout staging assumes).
    bool MoveToLayout(const DeviceLayout &layout);
    bool FilePhase(DeviceConnection &connection, const Endpoint &endpoint);
    // The steps of the file phase; each returns false when the job has stopped.
    bool OpenSftp(DeviceConnection &connection, const Endpoint &endpoint, TransferPlan &plan);
    bool CreateFolders();
    bool UploadPlannedFiles(const TransferPlan &plan, QList<bool> &packageUploaded);
    bool SetModes();
    void RegisterIcons(DeviceConnection &connection, const QList<bool> &packageUploaded);
    bool DebPhase(DeviceConnection &connection, const Endpoint &endpoint);
    void InstallDeb(const QString &remotePath, const DeviceConnection &connection);
    // Keeps why the first failure of each kind happened, for the error details at the end.
    enum class FailureKind { Folder, Upload, Mode, Install };
    void NoteCause(FailureKind kind, const QString &cause);

    ActionInputs m_inputs;
    QString m_stagingDir; // this run's own folder below m_inputs.stagingDir
    int m_unpackedCount = 0;
    Reporter &m_reporter;
    CancelToken m_neverCancelled;
    const CancelToken *m_cancel;

    SftpClient m_sftp;
    SshClient m_ssh;

    // the working lists: RemoteFolders, RemoteFiles, LocalFiles (staging and DEB files) and
    // DebPackages; emptied at the start of every run
    StagingLists m_lists;
    QStringList m_debPackages;
    struct PackageNode {
        QString fileName;
        QString localFolder;
        QString bundlePath; // an IPA's bundle on the device, without a trailing "/"; empty for a DEB
    };
    QList<PackageNode> m_packages;
    QList<FailureKind> m_causeKinds;
    QStringList m_causes;
};
