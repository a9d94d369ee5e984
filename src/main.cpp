#include "app/secrets.h"
#include "app/ui/startup.h"
#include "cli/cli.h"

#include <QString>
#include <QStringList>

int main(int argc, char **argv)
{
    // The root password lives in this process's memory: no core file may carry it away.
    DisableCoreDumps();
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    if (IsCliInvocation(args))
        return RunCli(argc, argv);
    return RunGui(argc, argv);
}
