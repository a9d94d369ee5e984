#pragma once

class QTranslator;

// Starts the window program: single copy, main window, message loop. Returns the exit code.
int RunGui(int argc, char **argv);

// Qt's own Russian texts (qtbase_ru: file dialogs, the edit boxes' context menu, message-box buttons),
// installed into the running application, which owns the translator. nullptr when they are not found.
QTranslator *InstallQtTranslations();
