/*
 * Runs the program at BRELO_EXECUTABLE in two ways and inspects running processes. RunBreloUpload
 * drives it through QProcess with a timeout and keeps its output in memory. RunBreloUploadMeasured
 * spawns it directly with posix_spawn, sends its output to files, and waits on a process
 * descriptor under a guard time. It then reaps the program with wait4 to obtain its peak resident
 * size. ProcessesWith scans /proc for command lines that contain a given text.
 */
#include "support/program.h"

#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

ProgramRun RunBreloUpload(const QStringList &args, const QByteArray &input, int timeoutMs)
{
    QProcess program;
    program.start(QStringLiteral(BRELO_EXECUTABLE), args);
    ProgramRun result;
    // The program gets 10 s to start; if it does not, the result keeps exitCode -1 and empty
    // outputs.
    if (!program.waitForStarted(10000))
        return result;
    program.write(input);
    program.closeWriteChannel();
    // On timeout the program is killed and then waited for, so it is reaped before QProcess goes
    // away; whatever it had printed is dropped.
    if (!program.waitForFinished(timeoutMs)) {
        program.kill();
        program.waitForFinished();
        return result;
    }
    result.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    result.out = QString::fromUtf8(program.readAllStandardOutput());
    result.err = QString::fromUtf8(program.readAllStandardError());
    return result;
}

MeasuredRun RunBreloUploadMeasured(const QStringList &args, const QString &folder, const QByteArray &input, int guardMs)
{
    MeasuredRun run;
    const QByteArray outPath = QFile::encodeName(folder + QStringLiteral("/stdout"));
    const QByteArray errPath = QFile::encodeName(folder + QStringLiteral("/stderr"));
    int inputPipe[2];
    // O_CLOEXEC keeps the write end out of the child; only the read end reaches it, duplicated as
    // fd 0, so closing the write end here gives the child end-of-file.
    if (::pipe2(inputPipe, O_CLOEXEC) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inputPipe[0], 0);
    // Both output files are created or truncated with mode 0600 in the child, before the program
    // starts.
    posix_spawn_file_actions_addopen(&actions, 1, outPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv points into the buffers of argBytes, so argBytes must outlive the posix_spawn call;
    // argv[0] is the executable path itself.
    QList<QByteArray> argBytes{QByteArrayLiteral(BRELO_EXECUTABLE)};
    for (const QString &arg : args)
        argBytes << arg.toUtf8();
    std::vector<char *> argv;
    for (QByteArray &arg : argBytes)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno; any nonzero value leaves run
    // at its defaults.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The input fits the pipe, and the read end is still open here: the write neither blocks nor
    // meets a closed pipe.
    if (spawned == 0 && !input.isEmpty() && ::write(inputPipe[1], input.constData(), size_t(input.size())) < 0)
        qWarning("the program's input could not be written: %s", std::strerror(errno));
    ::close(inputPipe[1]);
    ::close(inputPipe[0]);
    // Both pipe ends are already closed on this early return, so no descriptor stays open.
    if (spawned != 0)
        return run;

    // Wait for its end on a process descriptor; past the guard it is stopped (and the run fails).
    const int pidFd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidFd >= 0) {
        pollfd wait{pidFd, POLLIN, 0};
        int ready = 0;
        // poll is retried when a signal interrupts it; a result of 0 means guardMs passed without
        // the program ending.
        while ((ready = poll(&wait, 1, guardMs)) < 0 && errno == EINTR) {
        }
        ::close(pidFd);
        // A program killed here still gets reaped by wait4, and WIFEXITED is then false, so ended
        // stays false and exitCode is -1.
        if (ready == 0)
            ::kill(pid, SIGKILL);
    }
    int status = 0;
    rusage usage{};
    // wait4 is retried on EINTR; on Linux, ru_maxrss is reported in KiB, which is what peakKb
    // holds.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.ended = WIFEXITED(status);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKb = usage.ru_maxrss;
    // The files are read only after the child has been reaped, so they hold everything it wrote.
    run.out = ReadAll(QFile::decodeName(outPath));
    run.err = ReadAll(QFile::decodeName(errPath));
    return run;
}

// Entries in /proc that are not processes have no cmdline file and fail to open, as do processes
// that end during the walk. Replacing the NUL separators turns "a\0b\0" into "a b ", so a text
// with blanks can match across arguments. The calling process also counts if its own command line
// holds the text.
int ProcessesWith(const QByteArray &text)
{
    int count = 0;
    QDirIterator proc(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (proc.hasNext()) {
        QFile cmdline(proc.next() + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().replace('\0', ' ').contains(text))
            ++count;
    }
    return count;
}
