#pragma once

#include <QLocale>
#include <QString>

// The size text of the upload list: 0 gives "-"; above 1 GiB "#.## Гб", above 1 MiB "#.## Мб",
// above 1 KiB "#.## Кб", anything else (1 to 1024, or below 0) "#.## байт". "#.##" is the number
// rounded to at most two decimals without trailing zeros, without a thousands separator, with the
// locale's decimal separator. Each limit belongs to the lower unit.
QString FormatSize(qint64 size, const QLocale &locale = QLocale());
