#include "cli/commands.h"

#include <QTextStream>

#include <cstdio>

int RunInfoCommand(const QStringList &)
{
    QTextStream(stderr) << "not available in this build\n";
    return ExitStopped;
}
