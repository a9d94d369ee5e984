#include "transfer/uploadjob.h"

#include "base/packagekind.h"
#include "report/reporter.h"
#include "transfer/actionstaging.h"
#include "transfer/actionsteps.h"
#include "transfer/devicecommand.h"

namespace {

// Staging and the DEB files take the older layout's paths; MoveToLayout moves them once the
// device's own layout is known.
const DeviceLayout kStagingLayout = DeviceLayout::Rootful();
constexpr int kUploadMode = 0755;
constexpr int kOutputWaitMs = 10000;
// uicache rebuilds part of the device's icon cache and may take a while.
constexpr int kUicacheWaitMs = 120000;
constexpr int kLookupWaitMs = 15000;

QString FileNameOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

// The folder part with its trailing "/", empty for a bare name.
QString FolderOf(const QString &path)
{
    return path.left(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

UploadJob::UploadJob(ActionInputs inputs, Reporter &reporter, const CancelToken *cancel)
    : m_inputs(std::move(inputs)), m_reporter(reporter), m_cancel(cancel ? cancel : &m_neverCancelled)
{
    m_sftp.SetCancelToken(m_cancel);
    m_ssh.SetCancelToken(m_cancel);
}

UploadJob::~UploadJob() = default;

bool UploadJob::Cancelled() const
{
    return m_cancel->IsCancelled();
}

ActionOutcome UploadJob::StopCancelled()
{
    return StopCancelledAction({&m_sftp, &m_ssh}, m_stagingDir);
}

ActionOutcome UploadJob::Run()
{
    if (m_inputs.uploadList.isEmpty() || m_inputs.uploadList.first().isEmpty()) {
        m_reporter.ShowMessage(QStringLiteral("Выберите хотя бы один файл!"));
        return ActionOutcome::Stopped;
    }
    m_reporter.ClearUploadErrors();

    // A folder of this action's own below the staging root, gone at every end of the action.
    ActionStaging staging(m_inputs.stagingDir);
    if (!staging.Ok()) {
        m_reporter.ShowMessage(staging.ErrorText());
        return ActionOutcome::Stopped;
    }
    m_stagingDir = staging.Path();
    m_unpackedCount = 0;

    DeviceConnection connection(m_inputs.connection, m_reporter, m_stagingDir, m_cancel);
    if (!connection.ProbeDevice() || Cancelled())
        return Cancelled() ? StopCancelled() : ActionOutcome::Stopped;

    m_reporter.MarkBusy();
    m_reporter.SwitchTab(1);
    m_reporter.ResetLog();
    m_lists = StagingLists();
    m_debPackages.clear();
    m_packages.clear();
    m_causeKinds.clear();
    m_causes.clear();
    m_reporter.ClearTree();

    if (!StagePackages())
        return StopCancelled();

    const bool nothing = m_lists.LocalFiles.isEmpty();
    if (nothing) {
        m_reporter.AddLogLine(QStringLiteral("Нечего закачивать :-("));
    } else {
        const Endpoint endpoint = connection.DeviceEndpoint();
        if (!FilePhase(connection, endpoint))
            return Cancelled() ? StopCancelled() : ActionOutcome::Stopped;
        if (!m_debPackages.isEmpty() && !DebPhase(connection, endpoint))
            return Cancelled() ? StopCancelled() : ActionOutcome::Stopped;
    }

    m_reporter.AddLogLine(QStringLiteral("- - -"));
    m_reporter.AddLogLine(QStringLiteral("Выполнено!"));
    connection.CloseTunnelAtEnd();
    m_reporter.RestoreActionButtons();
    // The error lines name what failed; the details say why.
    if (!m_causes.isEmpty())
        m_reporter.ShowErrorDetails(m_causes.join(QStringLiteral("\r\n")));
    m_reporter.ShowUploadErrors();
    return nothing ? ActionOutcome::NothingUploaded : ActionOutcome::Completed;
}

// false: cancelled.
bool UploadJob::StagePackages()
{
    for (const QString &path : std::as_const(m_inputs.uploadList)) {
        if (Cancelled())
            return false;
        const PackageKind kind = KindOf(path);
        const QString fileName = FileNameOf(path);
        if (kind == PackageKind::Ipa) {
            m_reporter.AddLogLine(QStringLiteral("Распаковка: ") + fileName);
            // each IPA in a folder of its own: two bundles of one name never mix their files
            const QString packageDir = m_stagingDir + QLatin1Char('/') + QString::number(++m_unpackedCount);
            const QString appName = UnpackIpa(path, packageDir, m_lists, m_reporter, &m_cancel->Flag());
            if (Cancelled())
                return false;
            if (appName.isEmpty())
                continue;
            m_reporter.AddLogLine(QStringLiteral("Распакован успешно: ") + fileName);
            const QString folder = packageDir + QLatin1Char('/') + appName + QStringLiteral(".app/");
            m_reporter.AddPackageNode(fileName, folder);
            m_packages.append({fileName, folder, kStagingLayout.applicationsFolder + appName + QStringLiteral(".app")});
        } else if (kind == PackageKind::Deb) {
            const QString remotePath = DebRemotePath(fileName);
            m_lists.RemoteFiles << remotePath;
            m_debPackages << remotePath;
            m_lists.LocalFiles << path;
            const QString folder = FolderOf(path);
            m_reporter.AddPackageNode(fileName, folder);
            m_packages.append({fileName, folder, {}});
        }
    }
    return true;
}

// Two DEB files of one name from different folders would share one device path, and the second
// upload would replace the first before it is installed, so the first package would never be.
// Later ones get a number before the extension: "tweak.deb", "tweak-2.deb", ...
QString UploadJob::DebRemotePath(const QString &fileName) const
{
    const QString &folder = kStagingLayout.debFolder;
    QString candidate = folder + fileName;
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const QString base = dot > 0 ? fileName.left(dot) : fileName;
    const QString ext = dot > 0 ? fileName.mid(dot) : QString();
    for (int n = 2; m_debPackages.contains(candidate); ++n)
        candidate = folder + base + QLatin1Char('-') + QString::number(n) + ext;
    return candidate;
}

// One plan: the tree draws it, and the job uploads exactly its file nodes, in the tree's pre-order.
TransferPlan UploadJob::MakePlan() const
{
    QList<TransferPackageNode> nodes;
    for (const PackageNode &package : std::as_const(m_packages))
        nodes.append({package.fileName, package.localFolder, {}});
    return MakeTransferPlan(nodes, TPaths{m_lists.LocalFiles, m_lists.RemoteFiles, m_debPackages});
}

bool UploadJob::MoveToLayout(const DeviceLayout &layout)
{
    if (layout.applicationsFolder == kStagingLayout.applicationsFolder && layout.debFolder == kStagingLayout.debFolder)
        return false;
    const QString &apps = kStagingLayout.applicationsFolder;
    const QString &debs = kStagingLayout.debFolder;
    for (QString &path : m_lists.RemoteFolders)
        path = RelocatedPath(path, apps, layout.applicationsFolder);
    for (QString &path : m_lists.RemoteFiles)
        path = RelocatedPath(RelocatedPath(path, apps, layout.applicationsFolder), debs, layout.debFolder);
    for (QString &path : m_debPackages)
        path = RelocatedPath(path, debs, layout.debFolder);
    for (PackageNode &package : m_packages)
        package.bundlePath = RelocatedPath(package.bundlePath, apps, layout.applicationsFolder);
    return true;
}

// The SFTP phase: folders, files, modes, icons. false: the job has stopped (AbortAction ran, or
// cancelled).
bool UploadJob::FilePhase(DeviceConnection &connection, const Endpoint &endpoint)
{
    TransferPlan plan = MakePlan();
    m_reporter.AddFileNodes(plan);
    m_reporter.ExpandTree();

    m_reporter.AddLogLine(QStringLiteral("- - -"));
    QList<bool> packageUploaded;
    if (!OpenSftp(connection, endpoint, plan) || !CreateFolders() || !UploadPlannedFiles(plan, packageUploaded)
        || !SetModes())
        return false;
    RegisterIcons(connection, packageUploaded);
    if (Cancelled())
        return false;

    m_sftp.Disconnect();
    m_reporter.AddLogLine(QStringLiteral("Закачка файлов завершена. Соединение закрыто."));
    DeleteFolderTree(m_stagingDir);
    return true;
}

bool UploadJob::OpenSftp(DeviceConnection &connection, const Endpoint &endpoint, TransferPlan &plan)
{
    if (!connection.ConnectWithRetries(m_sftp, ConnectionLabel::Sftp, endpoint) || Cancelled())
        return false;
    if (!connection.LoginAsRoot(m_sftp) || Cancelled())
        return false;
    if (!connection.PrepareSftp(m_sftp) || Cancelled())
        return false;
    // The tree shows where the files really go: on another layout it is filled again before it is
    // first shown (when the uploads start).
    if (MoveToLayout(connection.Access().layout)) {
        plan = MakePlan();
        m_reporter.ClearTree();
        for (const PackageNode &package : std::as_const(m_packages))
            m_reporter.AddPackageNode(package.fileName, package.localFolder);
        m_reporter.AddFileNodes(plan);
        m_reporter.ExpandTree();
    }
    if (m_sftp.InitializeSftp() != 1) {
        if (!Cancelled())
            connection.AbortAction(QString(), QString(), SeverityMinor, &m_sftp);
        return false;
    }
    return true;
}

bool UploadJob::CreateFolders()
{
    if (!m_lists.RemoteFolders.isEmpty())
        m_reporter.AddLogLine(QStringLiteral("Создание директорий..."));
    // The folders and the modes go as batches with many requests in flight; the answers still come
    // in list order, so the lines are those of one call after the other.
    QStringList existingFolders;
    m_sftp.CreateDirs(m_lists.RemoteFolders, [this, &existingFolders](int index, bool ok) {
        if (!ok)
            existingFolders << m_lists.RemoteFolders.at(index);
        if (!ok && !Cancelled()) {
            LogError(m_reporter,
                     QStringLiteral("Ошибка при создании или уже существует: ") + m_lists.RemoteFolders.at(index),
                     SeveritySerious);
            NoteCause(FailureKind::Folder, m_sftp.LastErrorText());
        }
    });
    if (Cancelled())
        return false;
    // A folder made just now is empty; one that was there may hold the hidden temporary files of an
    // earlier upload whose connection was lost.
    m_sftp.RemoveStrayTemporaries(existingFolders);
    return !Cancelled();
}

bool UploadJob::UploadPlannedFiles(const TransferPlan &plan, QList<bool> &packageUploaded)
{
    QList<SftpClient::UploadItem> items;
    QList<int> fileIndexOfItem;
    QList<int> packageOfItem;
    for (qsizetype p = 0; p < plan.packages.size(); ++p) {
        for (const TransferFileNode &file : plan.packages.at(p).files) {
            items.append({file.remotePath, file.localPath});
            fileIndexOfItem.append(file.fileIndex);
            packageOfItem.append(static_cast<int>(p));
        }
    }
    packageUploaded = QList<bool>(plan.packages.size(), false);

    m_reporter.AddLogLine(QStringLiteral("Закачивание файлов..."));
    if (m_lists.LocalFiles.size() > m_debPackages.size())
        m_reporter.SwitchTab(0);
    m_sftp.OnPercentDone = [this](int percent) {
        if (!Cancelled())
            m_reporter.ShowUploadProgress(percent);
    };
    m_sftp.UploadFiles(
        items,
        [&](int index) {
            if (!Cancelled())
                m_reporter.SetCurrentUploadNode(fileIndexOfItem.at(index));
        },
        [&](int index, bool ok) {
            if (Cancelled())
                return;
            if (ok) {
                m_reporter.DeleteFileNode(fileIndexOfItem.at(index));
                packageUploaded[packageOfItem.at(index)] = true;
            } else {
                LogError(m_reporter, QStringLiteral("Ошибка при закачке: ") + items.at(index).remotePath,
                         SeverityCritical);
                NoteCause(FailureKind::Upload, m_sftp.LastErrorText());
            }
        });
    m_sftp.OnPercentDone = nullptr;
    if (Cancelled())
        return false;
    m_reporter.SetCurrentUploadNode(-1);
    m_reporter.ClearTree();
    m_reporter.SwitchTab(1);
    return true;
}

bool UploadJob::SetModes()
{
    if (!m_lists.RemoteFiles.isEmpty())
        m_reporter.AddLogLine(QStringLiteral("Выставление необходимых прав доступа..."));
    m_sftp.SetPermissionsAll(m_lists.RemoteFiles, kUploadMode, [this](int index, bool ok) {
        if (!ok && !Cancelled()) {
            LogError(m_reporter, QStringLiteral("Ошибка при выставлении прав: ") + m_lists.RemoteFiles.at(index),
                     SeveritySerious);
            NoteCause(FailureKind::Mode, m_sftp.LastErrorText());
        }
    });
    return !Cancelled();
}

// A bundle copied into the apps folder shows on the home screen only once the device's icon cache
// has it. A device without uicache (older jailbreaks registered apps themselves) is left alone.
void UploadJob::RegisterIcons(DeviceConnection &connection, const QList<bool> &packageUploaded)
{
    QStringList bundles;
    for (qsizetype p = 0; p < m_packages.size() && p < packageUploaded.size(); ++p)
        if (packageUploaded.at(p) && !m_packages.at(p).bundlePath.isEmpty())
            bundles << m_packages.at(p).bundlePath;
    if (bundles.isEmpty())
        return;
    const DeviceLayout &layout = connection.Access().layout;
    QString uicache = layout.uicache;
    QString output;
    int status = -1;
    if (!layout.rootless) {
        if (m_sftp.RunCommand(UicacheLookupCommandLine(), {}, kLookupWaitMs, &output, &status) != 1)
            return;
        uicache = SplitOutputLines(output).value(0).trimmed();
        if (!uicache.startsWith(QLatin1Char('/')))
            return;
        uicache = ShellQuote(uicache);
    }
    for (const QString &bundle : std::as_const(bundles)) {
        if (Cancelled())
            return;
        m_reporter.AddLogLine(QStringLiteral("Регистрация иконки: ") + bundle);
        QByteArray input = connection.RootCommandInput();
        const int ran = m_sftp.RunCommand(connection.RootCommandLine(UicacheCommandLine(uicache, bundle)), input,
                                          kUicacheWaitMs, &output, &status);
        std::fill(input.begin(), input.end(), '\0');
        if (Cancelled())
            return;
        if (ran == 1 && status == 0)
            continue;
        const QString said = ran == 1 ? SplitOutputLines(output).join(QLatin1Char(' ')).trimmed()
                                      : m_sftp.LastErrorText();
        QString text = QStringLiteral("Ошибка при регистрации иконки: ") + bundle;
        if (ran == 1)
            text += QStringLiteral(" (код %1)").arg(status);
        if (!said.isEmpty())
            text += QStringLiteral(": ") + said;
        LogError(m_reporter, text, SeveritySerious);
    }
}

void UploadJob::NoteCause(FailureKind kind, const QString &cause)
{
    if (m_causeKinds.contains(kind) || cause.isEmpty())
        return;
    m_causeKinds.append(kind);
    m_causes.append(cause);
}

// The SSH phase: one install command per DEB. false: the job has stopped.
bool UploadJob::DebPhase(DeviceConnection &connection, const Endpoint &endpoint)
{
    m_reporter.SwitchTab(1);
    m_reporter.AddLogLine(QStringLiteral("- - -"));
    if (!connection.ConnectWithRetries(m_ssh, ConnectionLabel::Ssh, endpoint) || Cancelled())
        return false;
    if (!connection.LoginAsRoot(m_ssh) || Cancelled())
        return false;
    m_reporter.AddLogLine(QStringLiteral("Установка deb файлов..."));
    for (const QString &remotePath : std::as_const(m_debPackages)) {
        InstallDeb(remotePath, connection);
        if (Cancelled())
            return false;
    }
    m_reporter.AddLogLine(QStringLiteral("- - -"));
    m_reporter.AddLogLine(QStringLiteral("Установка deb файлов завершена. Соединение закрыто."));
    m_ssh.Disconnect();
    return true;
}

void UploadJob::InstallDeb(const QString &remotePath, const DeviceConnection &connection)
{
    const int channel = m_ssh.OpenSessionChannel();
    if (Cancelled())
        return;
    if (channel < 0) {
        LogError(m_reporter, QStringLiteral("Ошибка при открытии SSH сессии"), SeverityCritical);
        return;
    }
    m_reporter.AddLogLine(QStringLiteral("- - -"));
    m_reporter.AddLogLine(QStringLiteral("Установка: ") + remotePath);
    m_reporter.AddLogLine(QStringLiteral("- - -"));

    ExecSteps exec(m_ssh, channel, m_reporter, *m_cancel);
    QByteArray input = connection.RootCommandInput();
    const bool started = exec.Start(
        connection.RootCommandLine(InstallCommandLine(remotePath, connection.Access().layout.dpkg)),
        QStringLiteral("Ошибка при установке deb файла"), input);
    std::fill(input.begin(), input.end(), '\0');
    if (!started)
        return;
    if (!exec.ReadAndPoll(kOutputWaitMs) || !exec.SendClose() || !exec.ReceiveToClose())
        return;
    exec.LogOutput();
    // A step failed (the command's overall limit, its silence, a broken read or close): dpkg may not
    // have finished, and the details say why.
    NoteCause(FailureKind::Install, exec.FailureCause());
    if (const int status = exec.ExitStatus(); status > 0) {
        LogError(m_reporter, QStringLiteral("Ошибка при установке: %1 (код %2)").arg(remotePath).arg(status),
                 SeverityCritical);
        // dpkg says why in its last lines.
        const QStringList lines = SplitOutputLines(m_ssh.GetReceivedText(channel));
        NoteCause(FailureKind::Install,
                  QStringLiteral("dpkg -i %1 завершился с кодом %2:\r\n").arg(remotePath).arg(status)
                      + lines.mid(std::max<qsizetype>(lines.size() - 5, 0)).join(QStringLiteral("\r\n")));
    }
}
