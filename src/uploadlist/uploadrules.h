#pragma once

#include "base/packagekind.h"

#include <QString>
#include <QStringList>

// The dropping road's type test: ".ipa" or ".deb" in any letter case.
bool IsPackageFileName(const QString &path);

// The size of the file at path (links followed), 0 for an entry that is not a regular file, -1 when
// nothing is there.
qint64 FileSizeOf(const QString &path);

// Sum of the sizes of the listed files; a file that is not there adds nothing.
qint64 TotalSizeOf(const QStringList &paths);
