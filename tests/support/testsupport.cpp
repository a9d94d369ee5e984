/*
 * Shared test helpers: file reading, tunnel pid file names, recursive path listing, and RAII
 * objects that override environment variables and restore them on destruction. RecordingReporter
 * turns each Reporter callback into one tagged string, appended under a mutex. Its readers take a
 * copy and filter it by tag.
 */
#include "support/testsupport.h"

#include "base/paths.h"
#include "report/transferplan.h"
#include "transfer/actionstaging.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
// The four variables that ScopedXdgDirs redirects and later restores.
const char *const kXdgVariables[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

QByteArray ReadAll(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened and an empty file both give an empty result.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString TunnelPidFileOf(qint64 ownerPid)
{
    return AppPaths::RuntimeDir() + QStringLiteral("/tunnel-") + ActionStaging::OwnerTag(ownerPid)
           + QStringLiteral(".pid");
}

bool HandTunnelTo(qint64 ownerPid)
{
    // QFile::rename does not overwrite, so this is also false when the owner's pid file already
    // exists.
    return QFile::rename(TunnelPidFileOf(QCoreApplication::applicationPid()), TunnelPidFileOf(ownerPid));
}

QStringList PathsBelow(const QString &root)
{
    QStringList paths;
    const auto filters = QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System;
    // Folders are recursed into unless they are links, so a link to a folder is listed but not
    // followed, and link loops cannot recurse forever.
    for (const QFileInfo &info : QDir(root).entryInfoList(filters)) {
        paths << info.fileName();
        if (info.isDir() && !info.isSymLink())
            for (const QString &below : PathsBelow(info.filePath()))
                paths << info.fileName() + QLatin1Char('/') + below;
    }
    // Sorting at each level still gives one plain sort overall, for example "a", "a-c", "a/b",
    // since '-' comes before '/'.
    paths.sort();
    return paths;
}

// The value is saved before any change; a null saved value makes the destructor unset the
// variable.
ScopedEnvironmentVariable::ScopedEnvironmentVariable(const char *name, const QByteArray &value)
    : m_name(name), m_saved(qgetenv(name))
{
    // Only a null value unsets the variable; an empty but non-null value sets it to empty.
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (m_saved.isNull())
        qunsetenv(m_name.constData());
    else
        qputenv(m_name.constData(), m_saved);
}

ScopedXdgDirs::ScopedXdgDirs()
{
    // Each variable gets its own lower-cased subfolder, for example XDG_CONFIG_HOME becomes
    // <tmp>/xdg_config_home, with owner-only permissions as the XDG runtime folder requires.
    for (const char *name : kXdgVariables) {
        // The old value is saved before it is overwritten; the destructor puts all four back
        // before m_dir is destroyed, because members die after the destructor body.
        m_saved.append({name, qgetenv(name)});
        const QString dir = m_dir.path() + QLatin1Char('/') + QString::fromLatin1(name).toLower();
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv(name, dir.toLocal8Bit());
    }
}

ScopedXdgDirs::~ScopedXdgDirs()
{
    for (const auto &[name, value] : m_saved) {
        if (value.isNull())
            qunsetenv(name.constData());
        else
            qputenv(name.constData(), value);
    }
}

QStringList RecordingReporter::events() const
{
    // The lock is held only while copying, so callers can iterate without blocking reporting
    // threads.
    QMutexLocker lock(&m_mutex);
    return m_events;
}

QStringList RecordingReporter::logLines() const
{
    QStringList lines;
    // The snapshot is taken once, and the 4-character "log:" tag is cut off.
    for (const QString &e : events())
        if (e.startsWith(QLatin1String("log:")))
            lines << e.mid(4);
    return lines;
}

QStringList RecordingReporter::errorLines() const
{
    QStringList lines;
    // Only "err:" is cut, leaving "S:TEXT", for example "2:disk full".
    for (const QString &e : events())
        if (e.startsWith(QLatin1String("err:")))
            lines << e.mid(4);
    return lines;
}

void RecordingReporter::clear()
{
    QMutexLocker lock(&m_mutex);
    m_events.clear();
}

// All recorders funnel through here, so each event is appended whole and in call order across
// threads.
void RecordingReporter::record(const QString &event)
{
    QMutexLocker lock(&m_mutex);
    m_events << event;
}

void RecordingReporter::AddLogLine(const QString &text)
{
    record(QStringLiteral("log:") + text);
}
void RecordingReporter::ResetLog()
{
    record(QStringLiteral("reset"));
}
void RecordingReporter::ShowUnzipProgress(int p)
{
    record(QStringLiteral("unzip:%1").arg(p));
}
void RecordingReporter::ClearUploadErrors()
{
    record(QStringLiteral("errors:clear"));
}
void RecordingReporter::AddErrorLine(const QString &text, int severity)
{
    // For example, severity 2 and "disk full" are recorded as "err:2:disk full".
    record(QStringLiteral("err:%1:").arg(severity) + text);
}
void RecordingReporter::ShowUploadErrors()
{
    record(QStringLiteral("errors:show"));
}
void RecordingReporter::ShowErrorDetails(const QString &text)
{
    record(QStringLiteral("details:") + text);
}
void RecordingReporter::ShowMessage(const QString &text)
{
    record(QStringLiteral("msg:") + text);
}
void RecordingReporter::SwitchTab(int index)
{
    record(QStringLiteral("tab:%1").arg(index));
}
void RecordingReporter::MarkBusy()
{
    record(QStringLiteral("busy"));
}
void RecordingReporter::RestoreActionButtons()
{
    record(QStringLiteral("restore"));
}
void RecordingReporter::ClearTree()
{
    record(QStringLiteral("tree:clear"));
}
void RecordingReporter::AddPackageNode(const QString &fileName, const QString &localFolder)
{
    record(QStringLiteral("tree:package:") + fileName + QLatin1Char('|') + localFolder);
}
bool RecordingReporter::AskQuestion(const QString &text)
{
    record(QStringLiteral("question:") + text);
    // The question is recorded before the answer is read; questionAnswer is atomic, so a test can
    // change it while a worker thread asks.
    return questionAnswer;
}
void RecordingReporter::AddFileNodes(const TransferPlan &plan)
{
    // Only the number of local files is recorded, not their names.
    record(QStringLiteral("tree:files:%1").arg(plan.paths.LocalFiles.size()));
}
void RecordingReporter::ExpandTree()
{
    record(QStringLiteral("tree:expand"));
}
void RecordingReporter::SetCurrentUploadNode(int i)
{
    record(QStringLiteral("tree:current:%1").arg(i));
}
void RecordingReporter::ShowUploadProgress(int p)
{
    record(QStringLiteral("tree:progress:%1").arg(p));
}
void RecordingReporter::DeleteFileNode(int i)
{
    record(QStringLiteral("tree:delete:%1").arg(i));
}
