/*
 * Implements --forget-host-key. The single argument is split into host and port, and
 * KnownHosts::Forget removes matching entries from the default known-hosts file; its return count
 * chooses the message and the exit code.
 */
#include "cli/commands.h"

#include "transfer/knownhosts.h"
#include "transfer/port.h"

#include <QTextStream>

#include <cstdio>

namespace {

// HOST, HOST:PORT, [HOST]:PORT or a bare IPv6 address (port 22).
bool ParseAddress(const QString &text, QString *host, int *port)
{
    QString portText;
    if (text.startsWith(QLatin1Char('['))) {
        const qsizetype close = text.indexOf(QStringLiteral("]:"));
        if (close < 0)
            return false;
        *host = text.mid(1, close - 1);
        portText = text.mid(close + 2);
    } else if (text.count(QLatin1Char(':')) == 1) {
        *host = text.section(QLatin1Char(':'), 0, 0);
        portText = text.section(QLatin1Char(':'), 1);
    } else {
        *host = text;
        portText = QStringLiteral("22");
    }
    // An empty host, as from ":22", or one holding a space or comma is refused.
    if (host->isEmpty() || host->contains(QLatin1Char(' ')) || host->contains(QLatin1Char(',')))
        return false;
    return ParsePortText(portText, port);
}

} // namespace

int RunForgetHostKeyCommand(const QStringList &args)
{
    QString host;
    int port = 0;
    if (args.size() != 1 || !ParseAddress(args.first(), &host, &port)) {
        QTextStream(stderr) << "Использование: brelo-upload --forget-host-key ХОСТ[:ПОРТ]\n"
                               "Забывает запомненный ключ SSH-сервера устройства (порт по умолчанию 22).\n";
        return ExitUsage;
    }
    const QString file = KnownHosts::DefaultFilePath();
    const QString address = host + QLatin1Char(':') + QString::number(port);
    QString error;
    const int removed = KnownHosts::Forget(file, host, port, &error);
    // Negative means the file could not be changed. Zero means no entry matched, which still exits
    // with ExitOk.
    if (removed < 0) {
        QTextStream(stderr) << "Ключ " << address << " не забыт: " << error << '\n';
        return ExitStopped;
    }
    if (removed == 0)
        QTextStream(stdout) << "Для " << address << " ключ не был запомнен.\n";
    else
        QTextStream(stdout) << "Ключ " << address << " забыт; при следующем подключении будет запомнен новый.\n";
    return ExitOk;
}
