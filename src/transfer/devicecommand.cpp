/*
 * Builds the shell command lines the program runs on the device and reads back what they print.
 * Any path or text taken from outside goes through ShellQuote before it joins a command.
 * DeviceLayout's two constructors supply the folders and tool paths that callers pass to the
 * builders. The lookup commands print one path per line, and SplitOutputLines and
 * SftpServerFromLookup read them back. The sudo wrappers go with SudoInput, which becomes the
 * command's first input line.
 */
#include "transfer/devicecommand.h"

QString ShellQuote(const QString &text)
{
    QString quoted = text;
    // Each quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
    // it'\''s, and the result is 'it'\''s'.
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString InstallCommandLine(const QString &remoteDebPath, const QString &dpkg)
{
    // A path starting with "-" would be read as an option by dpkg and rm.
    const QString path = remoteDebPath.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + remoteDebPath
                                                                    : remoteDebPath;
    const QString quoted = ShellQuote(path);
    // s keeps dpkg's status before rm replaces $?, so the exit status is dpkg's whatever rm does;
    // for -x.deb the path used is ./-x.deb.
    return dpkg + QStringLiteral(" -i ") + quoted + QStringLiteral(" 2>&1; s=$?; rm -f ") + quoted
           + QStringLiteral("; exit $s");
}

QStringList SplitOutputLines(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        // For "a\r\nb" the break at index 1 gives "a", the LF at index 2 is skipped, and start
        // becomes 3; "b" is added after the loop. "a\n\n" gives "a" and "".
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            lines << text.mid(start, i - start);
            // A CR LF pair counts as one break, so no empty line appears between them.
            if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
        ++i;
    }
    // Only text after the last break is added, so a break at the very end opens no extra line, and
    // empty text gives no lines.
    if (start < n)
        lines << text.mid(start);
    return lines;
}

DeviceLayout DeviceLayout::Rootful()
{
    // The fields are, in declaration order: rootless, applicationsFolder, debFolder, dpkg, uicache
    // and companionCommandLine; the bare tool names are looked up in the device's PATH.
    return {false,
            QStringLiteral("/Applications/"),
            QStringLiteral("/etc/"),
            QStringLiteral("dpkg"),
            QStringLiteral("uicache"),
            QStringLiteral("/Applications/Brelo.app/Brelo justinit")};
}

DeviceLayout DeviceLayout::Rootless()
{
    // Every path here is absolute under /var/jb, so nothing depends on PATH containing the
    // rootless tool folders.
    return {true,
            QStringLiteral("/var/jb/Applications/"),
            QStringLiteral("/var/tmp/"),
            QStringLiteral("/var/jb/usr/bin/dpkg"),
            QStringLiteral("/var/jb/usr/bin/uicache"),
            QStringLiteral("/var/jb/Applications/Brelo.app/Brelo justinit")};
}

QString LayoutProbeCommandLine()
{
    // test -d exits 0 only when /var/jb exists and is a folder.
    return QStringLiteral("test -d /var/jb");
}

QString UicacheLookupCommandLine()
{
    // The || true makes the exit status 0 even when uicache is absent, so absence shows as empty
    // output rather than as a failed command.
    return QStringLiteral("command -v uicache || true");
}

QString UicacheCommandLine(const QString &uicache, const QString &bundlePath)
{
    return uicache + QStringLiteral(" -p ") + ShellQuote(bundlePath) + QStringLiteral(" 2>&1");
}

QString SftpServerLookupCommandLine()
{
    QString configs;
    for (const char *config : {"/etc/ssh/sshd_config", "/var/jb/etc/ssh/sshd_config"})
        configs += QLatin1Char(' ') + ShellQuote(QString::fromLatin1(config));
    QString places;
    for (const char *place :
         {"/var/jb/usr/libexec/sftp-server", "/usr/libexec/sftp-server", "/usr/lib/openssh/sftp-server"})
        places += QLatin1Char(' ') + ShellQuote(QString::fromLatin1(place));
    // sshd's keywords are case-insensitive; "internal-sftp" and other non-paths fail the -x test.
    return QStringLiteral("for c in") + configs
           + QStringLiteral(
               "; do [ -r \"$c\" ] || continue; while read -r k n p r; do case \"$k\" in "
               "[Ss][Uu][Bb][Ss][Yy][Ss][Tt][Ee][Mm]) [ \"$n\" = sftp ] && [ -f \"$p\" ] && "
               "[ -x \"$p\" ] && echo \"$p\";; esac; done < \"$c\"; done; for p in")
           + places + QStringLiteral("; do [ -f \"$p\" ] && [ -x \"$p\" ] && echo \"$p\"; done; true");
}

QString SftpServerFromLookup(const QString &output)
{
    for (const QString &line : SplitOutputLines(output)) {
        // Surrounding spaces are trimmed; empty lines and any line not starting with / (such as an
        // error message) are skipped.
        QString path = line.trimmed();
        if (path.startsWith(QLatin1Char('/')))
            return path;
    }
    return {};
}

QString SudoCommandLine(const QString &commandLine)
{
    // sh -c runs the whole commandLine as one root shell, so pipes and ; inside it also run as
    // root.
    return QStringLiteral("sudo -k -S -p '' sh -c ") + ShellQuote(commandLine);
}

QString SudoCheckCommandLine()
{
    return QStringLiteral("sudo -k -S -p '' true");
}

QByteArray SudoInput(const QString &password)
{
    // The line feed ends the password line that sudo -S reads from its input.
    return password.toUtf8() + '\n';
}

QString RelocatedPath(const QString &path, const QString &from, const QString &to)
{
    // This is a plain prefix test: from /Applications/ and to /var/jb/Applications/ turn
    // /Applications/X.app into /var/jb/Applications/X.app.
    return path.startsWith(from) ? to + path.mid(from.size()) : path;
}
