/*
 * Builds the program's per-user folder paths from the XDG variables, with folders below home as
 * the fallback, and prepares the runtime folder. Each getter reads the environment again on every
 * call, so a changed variable takes effect at once.
 */
#include "base/paths.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace {
const QString kAppFolder = QStringLiteral("brelo-upload");

// An XDG variable counts only when it holds an absolute path.
QString XdgBase(const char *variable, const QString &fallbackBelowHome)
{
    const QString value = qEnvironmentVariable(variable);
    // A relative value is ignored; e.g. XDG_CONFIG_HOME=config gives $HOME/.config.
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return QDir::cleanPath(value);
    return QDir::homePath() + QLatin1Char('/') + fallbackBelowHome;
}
} // namespace

namespace AppPaths {

QString ConfigDir()
{
    return XdgBase("XDG_CONFIG_HOME", QStringLiteral(".config")) + QLatin1Char('/') + kAppFolder;
}

QString SettingsFile()
{
    return ConfigDir() + QStringLiteral("/settings.ini");
}

QString DataDir()
{
    return XdgBase("XDG_DATA_HOME", QStringLiteral(".local/share")) + QLatin1Char('/') + kAppFolder;
}

QString CacheDir()
{
    return XdgBase("XDG_CACHE_HOME", QStringLiteral(".cache")) + QLatin1Char('/') + kAppFolder;
}

QString StagingDir()
{
    return CacheDir() + QStringLiteral("/unpacked");
}

QString RuntimeDir()
{
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime))
        return QDir::cleanPath(runtime) + QLatin1Char('/') + kAppFolder;
    // The numeric user id gives each user sharing /tmp a folder of their own.
    return QStringLiteral("/tmp/brelo-upload-%1").arg(getuid());
}

bool PrepareRuntimeDir(const QString &runtimeDir)
{
    if (!QDir().mkpath(runtimeDir))
        return false;
    const QByteArray path = QFile::encodeName(runtimeDir);
    struct stat st {};
    // lstat, so a link in the folder's place is refused; mkpath succeeds on a folder that already
    // exists, whatever its owner.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    // Only a folder with any group or other bit set is changed.
    if ((st.st_mode & 0077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

} // namespace AppPaths
