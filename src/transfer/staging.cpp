#include "transfer/staging.h"

#include "report/reporter.h"
#include "base/ziparchive.h"
#include "transfer/actionstaging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <vector>

#include <fcntl.h>

namespace {

const QString kPayload = QStringLiteral("Payload/");
const QString kApplications = QStringLiteral("/Applications/");
const QString kMacResourceFork = QStringLiteral("_MACOSX");
const QString kFinderInfo = QStringLiteral(".DS_Store");
const QString kAppFolderMark = QStringLiteral(".app/");

// The first "Payload/" in name replaced by with. The result is built at its exact size: a bundle of
// many files keeps one such path per file for the whole upload.
QString ReplaceFirstPayload(const QString &name, const QString &with)
{
    const qsizetype at = name.indexOf(kPayload);
    if (at < 0)
        return name;
    const QStringView view(name);
    return view.left(at) + with + view.mid(at + kPayload.size());
}

QString WithoutFirstPayload(const QString &name)
{
    return ReplaceFirstPayload(name, QString());
}

QString UnpackFailedText(const QString &ipaPath)
{
    return QStringLiteral("Ошибка при распаковке ") + QFileInfo(ipaPath).fileName()
           + QStringLiteral(", файл будет пропущен");
}

QString UnsafeNameText(const QString &name)
{
    return QStringLiteral("Небезопасное имя в архиве, пропущено: ") + name;
}

// A name without its trailing "/", for comparing folder and link names.
QString Trimmed(const QString &name)
{
    QString result = name;
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result;
}

// true when a proper leading part of the name is one of the links.
bool BelowLink(const QString &name, const QSet<QString> &links)
{
    if (links.isEmpty())
        return false;
    const QString trimmed = Trimmed(name);
    for (qsizetype at = trimmed.indexOf(QLatin1Char('/')); at >= 0; at = trimmed.indexOf(QLatin1Char('/'), at + 1))
        if (links.contains(Trimmed(trimmed.left(at))))
            return true;
    return false;
}

// The folders below /Applications/ that hold devicePath (not devicePath itself), parents first.
QStringList FoldersHolding(const QString &devicePath)
{
    QStringList folders;
    if (!devicePath.startsWith(kApplications))
        return folders;
    const QStringList parts = devicePath.mid(kApplications.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // a folder's path ends in "/", so its last part is itself; a file's last part is the file
    QString folder = kApplications;
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        folder += parts.at(i) + QLatin1Char('/');
        folders << folder;
    }
    return folders;
}

// The names in a folder, hidden ones and links included.
QStringList EntriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

} // namespace

QString IpaDevicePath(const QString &name)
{
    return ReplaceFirstPayload(name, kApplications);
}

IpaEntryMapping MapIpaEntry(const QString &name)
{
    IpaEntryMapping mapping;
    mapping.newName = name;
    if (name.endsWith(QLatin1Char('/'))) {
        if (name != kPayload && name.contains(kPayload) && !name.contains(kMacResourceFork)) {
            mapping.listed = IpaEntryMapping::Listed::Folder;
            mapping.devicePath = IpaDevicePath(name);
        }
        mapping.newName = WithoutFirstPayload(name);
    } else if (name.contains(kPayload) && !name.contains(kFinderInfo) && !name.contains(kMacResourceFork)) {
        mapping.listed = IpaEntryMapping::Listed::File;
        mapping.devicePath = IpaDevicePath(name);
        mapping.newName = WithoutFirstPayload(name);
    }
    return mapping;
}

QString BundleNameOf(const QString &name)
{
    const qsizetype slash = name.indexOf(QLatin1Char('/'));
    const QString first = name.left(slash);
    if (slash <= 0 || !first.endsWith(QLatin1String(".app")) || first.size() == 4)
        return {};
    return first.chopped(4);
}

QString AppNameFromEntry(const QString &name)
{
    if (!name.contains(kAppFolderMark))
        return {};
    static const QRegularExpression pattern(QStringLiteral("(.*)\\.app"), QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(name);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool IsUnsafeIpaEntryName(const QString &name)
{
    if (name.isEmpty() || ZipArchive::IsEscapingName(name))
        return true;
    const IpaEntryMapping mapping = MapIpaEntry(name);
    // Taking "Payload/" out can make a name absolute ("Payload//etc/x") and putting "/Applications/"
    // in can make a ".." part ("..Payload/x").
    if (ZipArchive::IsEscapingName(mapping.newName))
        return true;
    if (mapping.listed == IpaEntryMapping::Listed::Nothing)
        return false;
    // A listed path must stay below /Applications/ on the device: a "Payload/" in the middle of a
    // name ("x/Payload/a") would give a path relative to the login folder.
    return !mapping.devicePath.startsWith(kApplications)
           || mapping.devicePath.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

namespace {

// The first look at the archive: which entries are never extracted (links, unsafe names, anything
// below a link; nothing may be written below one either), and the folders it lists itself.
std::vector<bool> UnsafeEntries(const ZipArchive &zip, QSet<QString> *listedFolders)
{
    const qint64 count = zip.NumEntries();
    QSet<QString> links;
    for (qint64 i = 0; i < count; ++i) {
        if (zip.IsSymlink(i)) {
            const QString name = zip.EntryName(i);
            links << Trimmed(name) << Trimmed(MapIpaEntry(name).newName);
        }
    }
    std::vector<bool> unsafe(size_t(count), false);
    for (qint64 i = 0; i < count; ++i) {
        const QString name = zip.EntryName(i);
        const IpaEntryMapping mapping = MapIpaEntry(name);
        unsafe[size_t(i)] = zip.IsSymlink(i) || IsUnsafeIpaEntryName(name) || BelowLink(name, links)
                            || BelowLink(mapping.newName, links);
        if (!unsafe[size_t(i)] && mapping.listed == IpaEntryMapping::Listed::Folder)
            *listedFolders << mapping.devicePath;
    }
    return unsafe;
}

// The device's folder list as one package adds to it. Many tools store no folder entries, and some
// store a folder after what lies in it; the device still needs every folder before what goes into
// it. A stored folder added early this way is not listed a second time where the archive has it.
class FolderList {
public:
    FolderList(QStringList &folders, QSet<QString> listedFolders)
        : m_folders(folders), m_known(folders.cbegin(), folders.cend()), m_listed(std::move(listedFolders))
    {}

    // The folders that hold devicePath, those not yet listed.
    void AddHolding(const QString &devicePath)
    {
        for (const QString &folder : FoldersHolding(devicePath)) {
            if (m_known.contains(folder))
                continue;
            m_folders << folder;
            m_known << folder;
            if (m_listed.contains(folder))
                m_addedEarly << folder;
        }
    }
    // A folder the archive lists, with what holds it.
    void AddListed(const QString &devicePath)
    {
        AddHolding(devicePath);
        if (!m_addedEarly.remove(devicePath))
            m_folders << devicePath;
        m_known << devicePath;
    }

private:
    QStringList &m_folders;
    QSet<QString> m_known;
    const QSet<QString> m_listed;
    QSet<QString> m_addedEarly;
};

// Maps every entry to its staging name and device path and fills the lists; unsafe entries are
// left out and reported. Returns the bundle's name: Payload/NAME.app/ itself, never a plug-in or
// nested app inside it.
QString ListEntries(ZipArchive &zip, const std::vector<bool> &unsafe, QSet<QString> listedFolders,
                    const QString &stagingDir, StagingLists &lists, Reporter &reporter)
{
    FolderList folders(lists.RemoteFolders, std::move(listedFolders));
    QString appName;
    for (qint64 i = 0; i < zip.NumEntries(); ++i) {
        const QString name = zip.EntryName(i);
        if (unsafe[size_t(i)]) {
            zip.SetLeftOut(i, true);
            reporter.AddLogLine(UnsafeNameText(name));
            reporter.AddErrorLine(UnsafeNameText(name), SeveritySerious);
            continue;
        }
        const IpaEntryMapping mapping = MapIpaEntry(name);
        if (mapping.listed == IpaEntryMapping::Listed::Folder) {
            folders.AddListed(mapping.devicePath);
        } else if (mapping.listed == IpaEntryMapping::Listed::File) {
            folders.AddHolding(mapping.devicePath);
            lists.RemoteFiles << mapping.devicePath;
            lists.LocalFiles << stagingDir + QLatin1Char('/') + mapping.newName;
        }
        zip.SetEntryName(i, mapping.newName);
        if (appName.isEmpty())
            appName = mapping.listed == IpaEntryMapping::Listed::Nothing ? AppNameFromEntry(mapping.newName)
                                                                         : BundleNameOf(mapping.newName);
    }
    return appName;
}

// A failed extraction takes away at once what it wrote: the whole folder when it was made for it,
// otherwise the names that were not there before.
void RemoveFailedExtraction(const QString &stagingDir, bool stagingExisted, const QStringList &namesBefore)
{
    if (!stagingExisted) {
        DeleteFolderTree(stagingDir);
        return;
    }
    for (const QString &name : EntriesOf(stagingDir))
        if (!namesBefore.contains(name))
            DeleteFolderTree(stagingDir + QLatin1Char('/') + name);
}

} // namespace

QString UnpackIpa(const QString &ipaPath, const QString &stagingDir, StagingLists &lists, Reporter &reporter,
                  const std::atomic_bool *cancel)
{
    const QString failText = UnpackFailedText(ipaPath);
    ZipArchive zip;
    if (!zip.OpenZip(ipaPath)) {
        reporter.AddLogLine(failText);
        reporter.AddErrorLine(failText, SeveritySerious);
        return {};
    }
    QSet<QString> listedFolders;
    const std::vector<bool> unsafe = UnsafeEntries(zip, &listedFolders);

    const qsizetype foldersBefore = lists.RemoteFolders.size();
    const qsizetype filesBefore = lists.RemoteFiles.size();
    const qsizetype localsBefore = lists.LocalFiles.size();
    QString appName = ListEntries(zip, unsafe, std::move(listedFolders), stagingDir, lists, reporter);

    const bool stagingExisted = QFileInfo(stagingDir).isDir();
    const QStringList namesBefore = stagingExisted ? EntriesOf(stagingDir) : QStringList();
    const bool extracted = QDir().mkpath(stagingDir)
                           && zip.Unzip(
                               stagingDir, [&reporter](int percent) { reporter.ShowUnzipProgress(percent); }, cancel);
    if (!extracted) {
        RemoveFailedExtraction(stagingDir, stagingExisted, namesBefore);
        // A skipped package leaves nothing behind in the lists: the job would otherwise make its
        // folders and set modes on files it never uploads.
        lists.RemoteFolders.resize(foldersBefore);
        lists.RemoteFiles.resize(filesBefore);
        lists.LocalFiles.resize(localsBefore);
        // A cancel is the user's wish, not a failure of the package.
        if (cancel && cancel->load())
            return {};
        reporter.AddLogLine(failText);
        reporter.AddErrorLine(failText, SeverityMinor);
        return {};
    }
    return appName;
}

int DeleteFolderTree(const QString &folder)
{
    QString path = folder;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path.isEmpty())
        return 0;
    const QFileInfo info(path);
    const UniqueFd parent(
        ::open(QFile::encodeName(info.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent)
        return errno == ENOENT ? 0 : errno;
    errno = 0;
    if (RemoveTreeAt(parent.get(), QFile::encodeName(info.fileName())))
        return 0;
    return errno != 0 ? errno : EIO;
}
