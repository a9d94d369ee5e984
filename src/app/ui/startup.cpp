#include "app/ui/startup.h"

#include <QApplication>
#include <QWidget>

int RunGui(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.show();
    return app.exec();
}
