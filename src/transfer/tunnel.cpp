#include "transfer/tunnel.h"

#include "base/paths.h"
#include "transfer/actionstaging.h"
#include "transfer/port.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr int kGracePeriodMs = 2000;
// What of the tunnel's output is kept for the error details.
constexpr qint64 kOutputTailBytes = 4096;
constexpr int kOutputTailLines = 5;
// coreutils' helper behind "stdbuf -oL": preloaded, it makes the program's standard output
// line-buffered. iproxy prints its "No connected device found" there with printf, which a file would
// otherwise hold back in a buffer for as long as the tunnel runs.
const char *const kLineBufferLibrary = "/usr/libexec/coreutils/libstdbuf.so";

// The runtime folder, or an empty text when it is not this user's own private folder.
QString PrivateRuntimeDir()
{
    const QString folder = AppPaths::RuntimeDir();
    return AppPaths::PrepareRuntimeDir(folder) ? folder : QString();
}

const QString kPidPrefix = QStringLiteral("tunnel-");
const QString kPidSuffix = QStringLiteral(".pid");
const QString kOutputSuffix = QStringLiteral(".log");

// The owner tag of this copy: "<pid>-<start time>", so that a reused pid is not taken for it.
QString ThisCopy()
{
    return ActionStaging::OwnerTag(::getpid());
}

QString PidFilePath(const QString &folder, const QString &owner)
{
    return folder + QLatin1Char('/') + kPidPrefix + owner + kPidSuffix;
}

QString OutputFilePath(const QString &folder, const QString &owner)
{
    return folder + QLatin1Char('/') + kPidPrefix + owner + kOutputSuffix;
}

// The owner tag a pid file's name carries, or an empty text for any other name.
QString OwnerOfPidFile(const QString &fileName)
{
    static const QRegularExpression pattern(QStringLiteral("^tunnel-([0-9]{1,10}-[0-9]{1,20})\\.pid$"));
    const QRegularExpressionMatch match = pattern.match(fileName);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool OwnerRunning(const QString &owner)
{
    // Same tag as a staging folder's owner part; the folder's random part is not needed here.
    return ActionStaging::OwnerAlive(owner + QStringLiteral("-0"));
}

// A pid file: the tunnel's pid, the owner tag and the port on the first three lines, then the
// started argument list, NUL-separated. The owner is the one its file name carries.
struct PidRecord {
    QString owner;
    pid_t pid = 0;
    int port = 0;
    QList<QByteArray> argv;
};

bool ReadPidFile(const QString &folder, const QString &owner, PidRecord *record)
{
    QFile file(PidFilePath(folder, owner));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray content = file.readAll();
    QList<QByteArray> head;
    qsizetype from = 0;
    for (int line = 0; line < 3; ++line) {
        const qsizetype newline = content.indexOf('\n', from);
        if (newline < 0)
            return false;
        head << content.mid(from, newline - from);
        from = newline + 1;
    }
    bool pidOk = false;
    bool portOk = false;
    record->owner = owner;
    record->pid = static_cast<pid_t>(head.at(0).toLongLong(&pidOk));
    record->port = head.at(2).toInt(&portOk);
    record->argv = content.mid(from).split('\0');
    return pidOk && portOk && record->pid > 0 && !record->argv.isEmpty() && !record->argv.first().isEmpty();
}

// Writes (or replaces, atomically) the pid file of the record's owner.
bool WritePidFile(const QString &folder, const PidRecord &record)
{
    QSaveFile file(PidFilePath(folder, record.owner));
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(QByteArray::number(record.pid) + '\n' + record.owner.toUtf8() + '\n' + QByteArray::number(record.port)
               + '\n' + record.argv.join('\0'));
    return file.commit();
}

// The owner tags of every pid file in the folder.
QStringList PidFileOwners(const QString &folder)
{
    QStringList owners;
    const QStringList names = QDir(folder).entryList({kPidPrefix + QLatin1Char('*') + kPidSuffix}, QDir::Files);
    for (const QString &name : names) {
        const QString owner = OwnerOfPidFile(name);
        if (!owner.isEmpty())
            owners << owner;
    }
    return owners;
}

void RemoveRecordFiles(const QString &folder, const QString &owner, bool withOutput)
{
    QFile::remove(PidFilePath(folder, owner));
    if (withOutput)
        QFile::remove(OutputFilePath(folder, owner));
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
        return {}; // a zombie has no command line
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

// The program's path as exec wants it: a name without "/" is looked up in PATH. Empty when there is
// no such executable file.
QByteArray ExecutablePath(const QString &program)
{
    const QString path = program.contains(QLatin1Char('/')) ? QFileInfo(program).absoluteFilePath()
                                                            : QStandardPaths::findExecutable(program);
    const QFileInfo info(path);
    if (path.isEmpty() || !info.isFile() || !info.isExecutable())
        return {};
    return QFile::encodeName(path);
}

// This process's environment, with the tunnel's standard output made line-buffered when the helper
// for that is there.
QList<QByteArray> TunnelEnvironment()
{
    QList<QByteArray> env;
    QByteArray preload;
    for (char **entry = environ; entry && *entry; ++entry) {
        const QByteArray variable(*entry);
        if (variable.startsWith("LD_PRELOAD="))
            preload = variable.mid(11);
        else if (!variable.startsWith("_STDBUF_O="))
            env << variable;
    }
    if (::access(kLineBufferLibrary, R_OK) == 0) {
        env << QByteArray("_STDBUF_O=L");
        preload = preload.isEmpty() ? QByteArray(kLineBufferLibrary) : kLineBufferLibrary + QByteArray(":") + preload;
    }
    if (!preload.isEmpty())
        env << "LD_PRELOAD=" + preload;
    return env;
}

std::vector<char *> NullTerminated(QList<QByteArray> &list)
{
    std::vector<char *> pointers;
    pointers.reserve(size_t(list.size()) + 1);
    for (QByteArray &item : list)
        pointers.push_back(item.data());
    pointers.push_back(nullptr);
    return pointers;
}

ssize_t ReadFully(int fd, void *buffer, size_t size)
{
    ssize_t got = 0;
    while (size_t(got) < size) {
        const ssize_t n = ::read(fd, static_cast<char *>(buffer) + got, size - size_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

// Starts the program detached: in a session of its own and not a child of this process, so that it
// outlives the program and leaves no zombie. Standard input is /dev/null, both output streams go to
// outputFd. The program starts with an empty signal mask and the default actions for INT, TERM and
// HUP: the command line blocks those in the thread that starts the tunnel, and a blocked mask would
// survive fork and exec. Only async-signal-safe calls run between fork and exec. Returns the pid, or
// 0 when the program could not be started.
// The descriptors the tunnel's process starts with: its input, its output (both streams) and the
// pipe on which a failed exec reports its errno.
struct TunnelFds {
    int input;
    int output;
    int execError;
};

// In the tunnel's own process, after the second fork: only async-signal-safe calls. It starts with
// no signal blocked and the stop signals at their defaults, whatever the starting thread had, so
// that TERM ends it.
[[noreturn]] void ExecTunnel(const char *path, char *const *args, char *const *envp, TunnelFds fds,
                             const char *workingDir)
{
    sigset_t none;
    sigemptyset(&none);
    // The forked process has one thread; pthread_sigmask is not async-signal-safe, sigprocmask is.
    sigprocmask(SIG_SETMASK, &none, nullptr); // NOLINT(concurrency-mt-unsafe)
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &byDefault, nullptr);
    ::dup2(fds.input, STDIN_FILENO);
    ::dup2(fds.output, STDOUT_FILENO);
    ::dup2(fds.output, STDERR_FILENO);
    if (workingDir && ::chdir(workingDir) != 0) {
        // started in the folder it was given instead
    }
    ::execve(path, args, envp);
    const int error = errno;
    if (::write(fds.execError, &error, sizeof error) < 0) {
        // nobody to tell
    }
    ::_exit(127);
}

pid_t SpawnDetached(const QByteArray &path, QList<QByteArray> argv, QList<QByteArray> env, int outputFd,
                    const QByteArray &workingDir)
{
    std::vector<char *> args = NullTerminated(argv);
    std::vector<char *> envp = NullTerminated(env);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return 0;
    int pidPipe[2] = {-1, -1};
    int execPipe[2] = {-1, -1};
    if (::pipe2(pidPipe, O_CLOEXEC) != 0) {
        ::close(input);
        return 0;
    }
    if (::pipe2(execPipe, O_CLOEXEC) != 0) {
        ::close(input);
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return 0;
    }

    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        const pid_t tunnel = ::fork();
        if (tunnel == 0)
            ExecTunnel(path.constData(), args.data(), envp.data(), {input, outputFd, execPipe[1]},
                       workingDir.isEmpty() ? nullptr : workingDir.constData());
        if (::write(pidPipe[1], &tunnel, sizeof tunnel) < 0) {
            // the starting side then sees no pid
        }
        ::_exit(0);
    }
    ::close(input);
    ::close(pidPipe[1]);
    ::close(execPipe[1]);
    pid_t tunnel = -1;
    if (middle > 0) {
        if (ReadFully(pidPipe[0], &tunnel, sizeof tunnel) != sizeof tunnel)
            tunnel = -1;
        int error = 0;
        // End of file: exec succeeded (the pipe closed with it); an errno: it failed.
        if (ReadFully(execPipe[0], &error, sizeof error) > 0)
            tunnel = -1;
        while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pidPipe[0]);
    ::close(execPipe[0]);
    return tunnel > 0 ? tunnel : 0;
}

} // namespace

TunnelHandle FindTunnelWindow(TunnelLookup lookup)
{
    const QString folder = PrivateRuntimeDir();
    if (folder.isEmpty())
        return {};
    const QString self = ThisCopy();
    PidRecord record;
    if (ReadPidFile(folder, self, &record) && IsOurTunnel(record))
        return TunnelHandle{record.pid};
    // Ended, or the pid now belongs to another process: the file is stale. The output stays for
    // the error details.
    RemoveRecordFiles(folder, self, false);
    if (lookup == TunnelLookup::Own)
        return {};

    const QStringList owners = PidFileOwners(folder);
    for (const QString &owner : owners) {
        if (owner == self || OwnerRunning(owner) || !ReadPidFile(folder, owner, &record))
            continue;
        if (!IsOurTunnel(record)) {
            RemoveRecordFiles(folder, owner, true);
            continue;
        }
        // Taken over by renaming its pid file to this copy's name: of several copies trying at once,
        // exactly one succeeds.
        if (::rename(QFile::encodeName(PidFilePath(folder, owner)).constData(),
                     QFile::encodeName(PidFilePath(folder, self)).constData())
            != 0)
            continue;
        if (::rename(QFile::encodeName(OutputFilePath(folder, owner)).constData(),
                     QFile::encodeName(OutputFilePath(folder, self)).constData())
            != 0) {
            // it printed nothing that was kept
        }
        record.owner = self;
        WritePidFile(folder, record);
        return TunnelHandle{record.pid};
    }
    return {};
}

void CloseTunnel(TunnelHandle handle)
{
    if (!handle)
        return;
    const QString folder = PrivateRuntimeDir();
    if (folder.isEmpty())
        return;
    const QString self = ThisCopy();
    // Only a tunnel that a pid file of this copy, or of a copy that has ended, still names is ended;
    // a handle from an earlier look-up whose process has gone (and whose pid may have been reused)
    // is left alone, and so is every tunnel of another running copy.
    const QStringList owners = PidFileOwners(folder);
    for (const QString &owner : owners) {
        PidRecord record;
        if (!ReadPidFile(folder, owner, &record) || record.pid != handle.pid || !IsOurTunnel(record))
            continue;
        if (owner != self && OwnerRunning(owner))
            return;
        ::kill(handle.pid, SIGTERM);
        if (!WaitForEnd(handle.pid, kGracePeriodMs)) {
            ::kill(handle.pid, SIGKILL);
            WaitForEnd(handle.pid, kGracePeriodMs);
        }
        RemoveRecordFiles(folder, owner, true);
        return;
    }
}

bool TunnelOfAnotherCopyServes(int port)
{
    const QString folder = PrivateRuntimeDir();
    if (folder.isEmpty())
        return false;
    const QString self = ThisCopy();
    const QStringList owners = PidFileOwners(folder);
    for (const QString &owner : owners) {
        PidRecord record;
        if (owner != self && ReadPidFile(folder, owner, &record) && record.port == port && OwnerRunning(owner)
            && IsOurTunnel(record))
            return true;
    }
    return false;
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
    const QByteArray path = ExecutablePath(program);
    if (path.isEmpty())
        return;
    // Without a private folder for its pid file the tunnel could never be found again: not started.
    const QString folder = PrivateRuntimeDir();
    if (folder.isEmpty())
        return;

    QList<QByteArray> argv{QFile::encodeName(program)};
    for (const QString &arg : std::as_const(args))
        argv << arg.toUtf8();
    const QString self = ThisCopy();
    const QByteArray outputPath = QFile::encodeName(OutputFilePath(folder, self));
    int output = ::open(outputPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (output < 0)
        output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (output < 0)
        return;
    const pid_t pid = SpawnDetached(path, argv, TunnelEnvironment(), output, QFile::encodeName(QDir::homePath()));
    ::close(output);
    if (pid <= 0)
        return;

    WritePidFile(folder, PidRecord{self, pid, port, argv});
}

QString TunnelOutputTail()
{
    const QString folder = PrivateRuntimeDir();
    if (folder.isEmpty())
        return {};
    QFile file(OutputFilePath(folder, ThisCopy()));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const qint64 from = qMax<qint64>(0, file.size() - kOutputTailBytes);
    if (!file.seek(from))
        return {};
    QByteArray bytes = file.read(kOutputTailBytes);
    if (from > 0) {
        // The first line was cut by the size limit.
        const qsizetype newline = bytes.indexOf('\n');
        if (newline >= 0)
            bytes.remove(0, newline + 1);
    }
    QStringList lines;
    const QList<QByteArray> rawLines = bytes.split('\n');
    for (const QByteArray &raw : rawLines) {
        QString line = QString::fromLocal8Bit(raw);
        // Control characters (escape sequences included) never reach a terminal or the details box.
        for (QChar &c : line) {
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                c = QLatin1Char(' ');
        }
        line = line.trimmed();
        if (!line.isEmpty())
            lines << line;
    }
    return lines.mid(qMax<qsizetype>(0, lines.size() - kOutputTailLines)).join(QLatin1Char('\n'));
}
