#include "app/ui/startup.h"

#include "app/cmdline.h"
#include "base/paths.h"
#include "app/singleinstance.h"
#include "app/ui/mainwindow.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

#include <cstdio>

static void InitAppResources()
{
    Q_INIT_RESOURCE(app);
}

namespace {
// How long a second copy looks for the running copy's hand-over point (it may still be setting up).
constexpr int kFindRunningCopyMs = 5000;

// The lock file names the process that holds it; its stale test compares that name with the
// program of the recorded pid, so it must be the executable's own file name.
QString ExecutableName(const char *argv0)
{
    const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!target.isEmpty())
        return QFileInfo(target).fileName();
    return QFileInfo(QFile::decodeName(argv0)).fileName();
}
} // namespace

int RunGui(int argc, char **argv)
{
    QCoreApplication::setApplicationName(ExecutableName(argv[0]));
    const QString runtimeDir = AppPaths::RuntimeDir();
    InstanceLock lock(runtimeDir);

    if (!lock.TryBecomeFirst()) {
        // A second copy: no window, nothing shown; hand the parameters over and end.
        QCoreApplication app(argc, argv);
        const QStringList params = AbsoluteParams(QCoreApplication::arguments().mid(1), QDir::currentPath());
        const QString text = BuildCommandLine(QCoreApplication::applicationFilePath(), params);
        SingleInstance::SendHandOver(SingleInstance::ServerPath(runtimeDir), text, kFindRunningCopyMs);
        return 0;
    }

    QApplication app(argc, argv);
    InitAppResources();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/app/brelo-upload.svg")));

    TBreloForm window(QCoreApplication::arguments().mid(1));
    QObject::connect(&window, &TBreloForm::formClosed, &app, &QCoreApplication::quit);

    HandOverServer server;
    QObject::connect(&server, &HandOverServer::handOverReceived, &window, &TBreloForm::ReceiveHandOver,
                     Qt::DirectConnection);
    window.show();
    if (lock.HoldsLock() && server.Listen(SingleInstance::ServerPath(runtimeDir))
        && qEnvironmentVariableIsSet("BRELO_TRACE_UPLOAD_LIST")) {
        std::fprintf(stdout, "ready\n");
        std::fflush(stdout);
    }
    return app.exec();
}
