#pragma once

#include <QStringList>

// true when the arguments (without the program path) ask for a headless command.
bool IsCliInvocation(const QStringList &args);
// Runs the headless command; returns the process exit code.
int RunCli(int argc, char **argv);
