/*
 * Dispatches the headless commands. IsCliInvocation decides from the first argument alone, and
 * RunCli builds the Qt core application and hands the remaining arguments to that command's
 * runner.
 */
#include "cli/cli.h"

#include "cli/commands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {
const QStringList kCommands = {QStringLiteral("--help"), QStringLiteral("-h"),
                               QStringLiteral("--info"), QStringLiteral("--upload"),
                               QStringLiteral("--init"), QStringLiteral("--forget-host-key")};
} // namespace

bool IsCliInvocation(const QStringList &args)
{
    return !args.isEmpty() && kCommands.contains(args.first());
}

int RunCli(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Brelo Upload"));
    QStringList args = QCoreApplication::arguments().mid(1);
    // takeFirst needs a non-empty list, so RunCli may only run after IsCliInvocation returned
    // true. Anything not matched below falls through to --init.
    const QString command = args.takeFirst();
    if (command == QLatin1String("--help") || command == QLatin1String("-h")) {
        QTextStream(stdout) << UsageText();
        return ExitOk;
    }
    if (command == QLatin1String("--info"))
        return RunInfoCommand(args);
    if (command == QLatin1String("--forget-host-key"))
        return RunForgetHostKeyCommand(args);
    if (command == QLatin1String("--upload"))
        return RunUploadCommand(args);
    return RunInitCommand(args);
}
