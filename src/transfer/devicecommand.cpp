#include "transfer/devicecommand.h"

QString ShellQuote(const QString &text)
{
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString InstallCommandLine(const QString &remoteDebPath)
{
    // A path starting with "-" would be read as an option by dpkg and rm.
    const QString path = remoteDebPath.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + remoteDebPath
                                                                    : remoteDebPath;
    const QString quoted = ShellQuote(path);
    return QStringLiteral("dpkg -i ") + quoted + QStringLiteral(" 2>&1; s=$?; rm -f ") + quoted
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
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            lines << text.mid(start, i - start);
            if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
                ++i;
            start = i + 1;
        }
        ++i;
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}
