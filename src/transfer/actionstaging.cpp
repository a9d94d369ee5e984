#include "transfer/actionstaging.h"

#include "base/errnotext.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFolderAttempts = 8;

UniqueFd OpenFolderAt(int dirFd, const char *name)
{
    return UniqueFd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool SameFolder(int fd, dev_t dev, ino_t ino)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// The names in the folder (without "." and ".."), read through a descriptor of its own.
bool ListFolder(int dirFd, QList<QByteArray> &names)
{
    const int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0)
        return false;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return false;
    }
    // The stream is this function's own: readdir is safe on it whatever other threads do.
    while (const dirent *entry = ::readdir(dir)) { // NOLINT(concurrency-mt-unsafe)
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names << QByteArray(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

// Removes what the folder holds that is not a folder; the first folder found comes back in *folder.
// false when something could not be removed.
bool RemoveFilesIn(int dirFd, QByteArray *folder)
{
    QList<QByteArray> names;
    if (!ListFolder(dirFd, names))
        return false;
    folder->clear();
    for (const QByteArray &name : std::as_const(names)) {
        if (::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT)
            continue;
        if (errno != EISDIR && errno != EPERM)
            return false;
        if (folder->isEmpty())
            *folder = name;
    }
    return true;
}

struct TreeLevel {
    QByteArray name;
    dev_t parentDev;
    ino_t parentIno;
};

enum class TreeStep { Again, Done, Failed };

// Into folder below current: current becomes it. A folder that has gone meanwhile is no failure.
TreeStep StepDown(UniqueFd &current, const QByteArray &folder, std::vector<TreeLevel> &levels)
{
    struct stat here {};
    if (::fstat(current.get(), &here) != 0)
        return TreeStep::Failed;
    UniqueFd below = OpenFolderAt(current.get(), folder.constData());
    if (!below)
        return errno == ENOENT ? TreeStep::Again : TreeStep::Failed;
    levels.push_back({folder, here.st_dev, here.st_ino});
    current = std::move(below);
    return TreeStep::Again;
}

// current is empty: up to its parent, which must be the folder it was entered from, and remove it
// there. At the top the tree's own name is removed in topFd, and the walk is done.
TreeStep StepUp(int topFd, UniqueFd &current, std::vector<TreeLevel> &levels)
{
    const TreeLevel level = levels.back();
    levels.pop_back();
    if (levels.empty()) {
        current.reset();
        const bool removed = ::unlinkat(topFd, level.name.constData(), AT_REMOVEDIR) == 0 || errno == ENOENT;
        return removed ? TreeStep::Done : TreeStep::Failed;
    }
    UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent || !SameFolder(parent.get(), level.parentDev, level.parentIno))
        return TreeStep::Failed;
    current = std::move(parent);
    if (::unlinkat(current.get(), level.name.constData(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return TreeStep::Failed;
    return TreeStep::Again;
}

} // namespace

bool RemoveTreeAt(int dirFd, const QByteArray &name)
{
    if (name.isEmpty() || name == "." || name == ".." || name.contains('/'))
        return false;
    if (::unlinkat(dirFd, name.constData(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;

    // Down one folder at a time, keeping only the folder at hand open; every level remembers its
    // name and its parent's identity, and the way back up through ".." must meet that parent again.
    std::vector<TreeLevel> levels;
    struct stat top {};
    if (::fstat(dirFd, &top) != 0)
        return false;
    UniqueFd current = OpenFolderAt(dirFd, name.constData());
    if (!current)
        return errno == ENOENT;
    levels.push_back({name, top.st_dev, top.st_ino});
    for (;;) {
        QByteArray folder;
        if (!RemoveFilesIn(current.get(), &folder))
            return false;
        const TreeStep step = folder.isEmpty() ? StepUp(dirFd, current, levels) : StepDown(current, folder, levels);
        if (step != TreeStep::Again)
            return step == TreeStep::Done;
    }
}

ActionStaging::ActionStaging(QString root) : m_root(std::move(root))
{
    while (m_root.size() > 1 && m_root.endsWith(QLatin1Char('/')))
        m_root.chop(1);
    if (!OpenRoot())
        return;
    RemoveStaleFolders();
    MakeOwnFolder();
}

ActionStaging::~ActionStaging()
{
    Remove();
}

bool ActionStaging::Fail(const QString &reason)
{
    m_error = QStringLiteral("Не удалось подготовить папку распаковки %1: %2").arg(m_root, reason);
    m_folder.reset();
    m_path.clear();
    return false;
}

bool ActionStaging::OpenRoot()
{
    if (m_root.isEmpty())
        return Fail(ErrnoText(ENOENT));
    // The cache folder above may well be a link (a home folder on another disk); the root may not.
    std::error_code error;
    std::filesystem::create_directories(
        std::filesystem::path(QFile::encodeName(QFileInfo(m_root).absolutePath()).toStdString()), error);
    if (error)
        return Fail(ErrnoText(error.value()));
    const QByteArray local = QFile::encodeName(m_root);
    if (::mkdir(local.constData(), 0700) != 0 && errno != EEXIST)
        return Fail(ErrnoText(errno));
    UniqueFd fd(::open(local.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        const int code = errno;
        struct stat st {};
        if (::lstat(local.constData(), &st) == 0 && S_ISLNK(st.st_mode))
            return Fail(QStringLiteral("на её месте символическая ссылка"));
        if (code == ENOTDIR)
            return Fail(QStringLiteral("на её месте не папка"));
        return Fail(ErrnoText(code));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Fail(ErrnoText(errno));
    if (st.st_uid != ::geteuid())
        return Fail(QStringLiteral("она принадлежит другому пользователю"));
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return Fail(QStringLiteral("в неё могут писать другие пользователи"));
    m_rootFd = std::move(fd);
    return true;
}

void ActionStaging::RemoveStaleFolders()
{
    QList<QByteArray> names;
    if (!ListFolder(m_rootFd.get(), names))
        return;
    for (const QByteArray &name : std::as_const(names)) {
        if (!OwnerAlive(QFile::decodeName(name)))
            RemoveTreeAt(m_rootFd.get(), name);
    }
}

bool ActionStaging::MakeOwnFolder()
{
    const QString owner = OwnerTag(::getpid());
    for (int attempt = 0; attempt < kFolderAttempts; ++attempt) {
        const QString name =
            owner + QLatin1Char('-')
            + QString::number(QRandomGenerator::system()->generate(), 16).rightJustified(8, QLatin1Char('0'));
        const QByteArray local = QFile::encodeName(name);
        if (::mkdirat(m_rootFd.get(), local.constData(), 0700) != 0) {
            const int code = errno;
            if (code == EEXIST)
                continue;
            // Another action's end removed the empty root between our open and now: open it anew.
            if (code == ENOENT) {
                if (OpenRoot())
                    continue;
                return false;
            }
            return Fail(ErrnoText(code));
        }
        UniqueFd folder = OpenFolderAt(m_rootFd.get(), local.constData());
        if (!folder)
            return Fail(ErrnoText(errno));
        m_folder = std::move(folder);
        m_name = local;
        m_path = m_root + QLatin1Char('/') + name;
        return true;
    }
    return Fail(ErrnoText(EEXIST));
}

void ActionStaging::Remove()
{
    m_folder.reset();
    if (m_rootFd && !m_name.isEmpty())
        RemoveTreeAt(m_rootFd.get(), m_name);
    m_name.clear();
    if (m_rootFd) {
        // Only an empty root goes (another action may be using it); a link put there meanwhile is no
        // folder and stays.
        ::rmdir(QFile::encodeName(m_root).constData());
        m_rootFd.reset();
    }
}

QString ActionStaging::OwnerTag(qint64 pid)
{
    return QStringLiteral("%1-%2").arg(pid).arg(ProcessStartTime(pid));
}

bool ActionStaging::OwnerAlive(const QString &folderName)
{
    static const QRegularExpression pattern(QStringLiteral("^([0-9]{1,10})-([0-9]{1,20})-[0-9a-f]+$"));
    const QRegularExpressionMatch match = pattern.match(folderName);
    if (!match.hasMatch())
        return false;
    bool ok = false;
    const qint64 pid = match.captured(1).toLongLong(&ok);
    if (!ok || pid <= 0 || pid > 0x7fffffff)
        return false;
    const quint64 recorded = match.captured(2).toULongLong(&ok);
    if (!ok)
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    const quint64 now = ProcessStartTime(pid);
    return recorded == 0 || now == 0 || recorded == now;
}

quint64 ActionStaging::ProcessStartTime(qint64 pid)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/stat";
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[1024];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    const QByteArray stat(buffer, got);
    // "pid (name) state ppid ...": the name may hold anything, so count from its last ")"; the
    // start time is field 22, the 20th after the name.
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    if (fields.size() < 20)
        return 0;
    bool ok = false;
    const quint64 start = fields.at(19).toULongLong(&ok);
    return ok ? start : 0;
}
