/*
 * Tells package paths apart by kind and measures files with stat, which follows symbolic links;
 * TotalSizeOf adds FileSizeOf for each listed path.
 */
#include "uploadlist/uploadrules.h"

#include <QFile>

#include <sys/stat.h>

bool IsPackageFileName(const QString &path)
{
    return KindOf(path) != PackageKind::Other;
}

qint64 FileSizeOf(const QString &path)
{
    if (path.isEmpty())
        return -1;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return S_ISREG(st.st_mode) ? qint64(st.st_size) : 0;
}

qint64 TotalSizeOf(const QStringList &paths)
{
    qint64 total = 0;
    for (const QString &path : paths) {
        const qint64 size = FileSizeOf(path);
        // Missing entries (-1) and non-regular entries (0) add nothing.
        if (size > 0)
            total += size;
    }
    return total;
}
