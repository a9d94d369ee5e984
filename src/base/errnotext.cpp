#include "base/errnotext.h"

#include <cstring>

QString ErrnoText(int error)
{
    char buffer[256] = {};
    // The GNU form: returns either the buffer or a static text of the library.
    const char *text = ::strerror_r(error, buffer, sizeof buffer);
    return QString::fromLocal8Bit(text);
}
