#pragma once

#include <QString>
#include <QStringList>

// The command lines the program runs on the device, and the splitting of what they print.

// One argument for a POSIX shell: single-quoted, every embedded quote written as '\'' so that no
// character of the text can end the argument or start another command.
QString ShellQuote(const QString &text);

// The install command for one uploaded DEB: dpkg installs it, then the file is removed whatever
// dpkg's outcome, and the command ends with dpkg's exit status. dpkg's standard error is joined to
// its output so that its complaints are logged.
QString InstallCommandLine(const QString &remoteDebPath);

// Device output split into lines at CR LF, LF or CR. A line break at the very end opens no further
// line, so empty output gives no line and "a\n" gives one.
QStringList SplitOutputLines(const QString &text);
