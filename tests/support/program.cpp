#include "support/program.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

ProgramRun RunBreloUpload(const QStringList &args, const QByteArray &input, int timeoutMs)
{
    QProcess program;
    program.start(QStringLiteral(BRELO_EXECUTABLE), args);
    ProgramRun result;
    if (!program.waitForStarted(10000))
        return result;
    program.write(input);
    program.closeWriteChannel();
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
