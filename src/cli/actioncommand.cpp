#include "cli/commands.h"

#include <QTextStream>

#include <cstdio>

int RunUploadCommand(const QStringList &)
{
    QTextStream(stderr) << "not available in this build\n";
    return ExitStopped;
}

int RunInitCommand(const QStringList &)
{
    QTextStream(stderr) << "not available in this build\n";
    return ExitStopped;
}

QString UsageText()
{
    return QStringLiteral("Usage: brelo-upload [FILE...]\n");
}
