#include "uploadlist/uploadrules.h"

#include <QFile>

#include <sys/stat.h>

QString LowerExtension(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot < slash)
        return {};
    QString ext = path.mid(dot);
    for (QChar &c : ext) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return ext;
}

bool IsPackageFileName(const QString &path)
{
    const QString ext = LowerExtension(path);
    return ext == QLatin1String(".ipa") || ext == QLatin1String(".deb");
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
        if (size > 0)
            total += size;
    }
    return total;
}
