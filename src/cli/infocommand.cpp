#include "cli/clireporter.h"
#include "cli/commands.h"

#include "uploadlist/plistinfo.h"

#include <QTextStream>

#include <cstdio>

namespace {

// One pair a line: a tab, a line break or a backslash inside a text is written as \t, \n, \r, \\;
// any other control character as TerminalSafeText writes it, so the file cannot steer the terminal.
QString Escaped(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            out += TerminalSafeText(QString(c));
        }
    }
    return out;
}

} // namespace

int RunInfoCommand(const QStringList &args)
{
    if (args.size() != 1 || !IsIpaPath(args.first())) {
        QTextStream(stderr) << "Usage: brelo-upload --info FILE.ipa\n";
        return ExitUsage;
    }
    const PackageInfo info = ReadPackageInfo(args.first());
    if (!info.ok()) {
        QTextStream(stderr) << TerminalSafeText(info.message, true) << '\n';
        return ExitStopped;
    }
    QTextStream out(stdout);
    for (const PlistPair &pair : info.pairs)
        out << Escaped(pair.key) << '\t' << Escaped(pair.value) << '\n';
    return ExitOk;
}
