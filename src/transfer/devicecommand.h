#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// The command lines the program runs on the device, and the splitting of what they print.

// One argument for a POSIX shell: single-quoted, every embedded quote written as '\'' so that no
// character of the text can end the argument or start another command.
QString ShellQuote(const QString &text);

// The install command for one uploaded DEB: dpkg installs it, then the file is removed whatever
// dpkg's outcome, and the command ends with dpkg's exit status. dpkg's standard error is joined to
// its output so that its complaints are logged. dpkg: the device's dpkg (a name looked up in PATH, or
// a whole path).
QString InstallCommandLine(const QString &remoteDebPath, const QString &dpkg = QStringLiteral("dpkg"));

// Where things lie on the device. A device of an older jailbreak keeps everything in the system
// volume; a current "rootless" one has a sealed system volume and keeps apps and tools below /var/jb.
struct DeviceLayout {
    bool rootless = false;
    QString applicationsFolder; // with its trailing "/"
    QString debFolder;          // where DEB files are uploaded to, with its trailing "/"
    QString dpkg;
    QString uicache; // rootful: only where the device has it (UicacheLookupCommandLine)
    QString companionCommandLine;

    static DeviceLayout Rootful();
    static DeviceLayout Rootless();
};

// Exit status 0 on a rootless device (/var/jb is there), 1 on any other.
QString LayoutProbeCommandLine();
// Prints the path of uicache when the device has it in PATH, nothing otherwise.
QString UicacheLookupCommandLine();
// Registers a bundle with the device's icon cache, so that the app shows on the home screen.
QString UicacheCommandLine(const QString &uicache, const QString &bundlePath);
// Prints the paths of the device's SFTP server, best first: the "Subsystem sftp" program of sshd's
// configuration (/etc/ssh or /var/jb/etc/ssh), then the usual places; only programs that exist.
QString SftpServerLookupCommandLine();
// The first absolute path among the lookup's output lines; empty when there is none.
QString SftpServerFromLookup(const QString &output);

// A command that needs root, for a user who gets root through sudo. The password goes as the first
// line of the command's input (SudoInput), never on the command line; -k makes sudo ask for it even
// when it remembers an earlier one, so the line never reaches the command, and -p '' keeps the
// prompt out of the output.
QString SudoCommandLine(const QString &commandLine);
// Exit status 0 when sudo accepts the password and lets the user run commands as root.
QString SudoCheckCommandLine();
QByteArray SudoInput(const QString &password);

// The path with its leading folder from replaced by to; other paths as they are.
QString RelocatedPath(const QString &path, const QString &from, const QString &to);

// Device output split into lines at CR LF, LF or CR. A line break at the very end opens no further
// line, so empty output gives no line and "a\n" gives one.
QStringList SplitOutputLines(const QString &text);
