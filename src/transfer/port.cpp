/*
 * Checks a typed port: digits only, at most five of them, then 1 to 65535, storing the number on
 * success.
 */
#include "transfer/port.h"

bool ParsePortText(const QString &text, int *port)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    const int number = text.toInt();
    if (number < 1 || number > 65535)
        return false;
    if (port)
        *port = number;
    return true;
}
