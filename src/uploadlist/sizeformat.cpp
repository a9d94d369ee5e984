/*
 * Formats a byte count as short text in 1024-based units, with at most two decimals in the given
 * locale and trailing zeros dropped.
 */
#include "uploadlist/sizeformat.h"

namespace {
constexpr qint64 kKilo = 1024;
constexpr qint64 kMega = 1024 * kKilo;
constexpr qint64 kGiga = 1024 * kMega;

QString UpToTwoDecimals(double value, QLocale locale)
{
    // Group separators are left off, so 1023 bytes print without one.
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = locale.toString(value, 'f', 2);
    const QString point = locale.decimalPoint();
    if (text.contains(point)) {
        const QString zero = locale.zeroDigit();
        // Trailing zeros and then a bare decimal point are removed: 1.50 becomes 1.5, and 2.00
        // becomes 2.
        while (text.endsWith(zero))
            text.chop(zero.size());
        if (text.endsWith(point))
            text.chop(point.size());
    }
    return text;
}
} // namespace

QString FormatSize(qint64 size, const QLocale &locale)
{
    // A size of zero shows as a dash rather than 0 bytes.
    if (size == 0)
        return QStringLiteral("-");
    // Each comparison is strict, so exactly 1024 shows in bytes, while 1536 shows as 1.5 in the
    // kilobyte unit.
    if (size > kGiga)
        return UpToTwoDecimals(double(size) / double(kGiga), locale) + QStringLiteral(" Гб");
    if (size > kMega)
        return UpToTwoDecimals(double(size) / double(kMega), locale) + QStringLiteral(" Мб");
    if (size > kKilo)
        return UpToTwoDecimals(double(size) / double(kKilo), locale) + QStringLiteral(" Кб");
    return UpToTwoDecimals(double(size), locale) + QStringLiteral(" байт");
}
