#include "transfer/tunnel.h"

#include "base/paths.h"
#include "transfer/port.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>
#include <QThread>

#include <signal.h>

namespace {

constexpr int kGracePeriodMs = 2000;

QString PidFilePath()
{
    return AppPaths::RuntimeDir() + QStringLiteral("/tunnel.pid");
}

// The pid file: the pid on the first line, then the started argument list, NUL-separated.
struct PidRecord {
    pid_t pid = 0;
    QList<QByteArray> argv;
};

bool ReadPidFile(PidRecord *record)
{
    QFile file(PidFilePath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    const qsizetype newline = content.indexOf('\n');
    if (newline <= 0)
        return false;
    bool ok = false;
    record->pid = static_cast<pid_t>(content.left(newline).toLongLong(&ok));
    record->argv = content.mid(newline + 1).split('\0');
    return ok && record->pid > 0 && !record->argv.isEmpty() && !record->argv.first().isEmpty();
}

QList<QByteArray> CommandLineOf(pid_t pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray content = file.readAll();
    if (content.endsWith('\0'))
        content.chop(1);
    if (content.isEmpty())
        return {};   // a zombie has no command line
    return content.split('\0');
}

// The process is still the tunnel that was started: its command line ends with the arguments given,
// and the program name is among what comes before them (argv[0] may be a resolved path, or an
// interpreter running a wrapper script of that name).
bool IsOurTunnel(const PidRecord &record)
{
    const QList<QByteArray> running = CommandLineOf(record.pid);
    const qsizetype argc = record.argv.size() - 1;
    if (running.size() < argc + 1 || running.mid(running.size() - argc) != record.argv.mid(1))
        return false;
    const QString program = QFileInfo(QFile::decodeName(record.argv.first())).fileName();
    for (qsizetype i = 0; i < running.size() - argc; ++i)
        if (QFileInfo(QFile::decodeName(running.at(i))).fileName() == program)
            return true;
    return false;
}

bool Alive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text.at(close + 2) != 'Z' && text.at(close + 2) != 'X';
}

bool WaitForEnd(pid_t pid, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (Alive(pid)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

} // namespace

TunnelHandle FindTunnelWindow()
{
    PidRecord record;
    if (!ReadPidFile(&record))
        return {};
    if (!IsOurTunnel(record)) {
        // Ended, or the pid now belongs to another process: the file is stale.
        QFile::remove(PidFilePath());
        return {};
    }
    return TunnelHandle{record.pid};
}

void CloseTunnel(TunnelHandle handle)
{
    if (!handle)
        return;
    PidRecord record;
    // Only the tunnel the pid file still names is ended; a handle from an earlier look-up whose
    // process has gone (and whose pid may have been reused) is left alone.
    if (!ReadPidFile(&record) || record.pid != handle.pid || !IsOurTunnel(record))
        return;
    ::kill(handle.pid, SIGTERM);
    if (!WaitForEnd(handle.pid, kGracePeriodMs)) {
        ::kill(handle.pid, SIGKILL);
        WaitForEnd(handle.pid, kGracePeriodMs);
    }
    QFile::remove(PidFilePath());
}

void StartTunnel(const QString &tunnelCommand, const QString &portText)
{
    // The port goes into the command only as a checked number, and the command is split into
    // arguments here and started without a shell.
    int port = 0;
    if (!ParsePortText(portText, &port))
        return;
    QString command = tunnelCommand;
    command.replace(QStringLiteral("{port}"), QString::number(port));
    QStringList args = QProcess::splitCommand(command);
    if (args.isEmpty())
        return;
    const QString program = args.takeFirst();

    QProcess process;
    process.setProgram(program);
    process.setArguments(args);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setWorkingDirectory(QDir::homePath());
    qint64 pid = 0;
    if (!process.startDetached(&pid) || pid <= 0)
        return;

    QByteArray record = QByteArray::number(pid) + '\n' + QFile::encodeName(program);
    for (const QString &arg : std::as_const(args))
        record += '\0' + arg.toUtf8();
    const QString folder = AppPaths::RuntimeDir();
    if (QDir().mkpath(folder))
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QSaveFile file(PidFilePath());
    if (file.open(QIODevice::WriteOnly)) {
        file.write(record);
        file.commit();
    }
}
