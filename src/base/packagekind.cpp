/*
 * Sorts a path into a package kind by its extension: LowerExtension takes the text from the last
 * dot of the file name and lowers ASCII letters, and KindOf compares the result with two fixed
 * extensions.
 */
#include "base/packagekind.h"

QString LowerExtension(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    // A dot before the last slash belongs to a folder name, as in "a.b/file", so that path has no
    // extension.
    if (dot < 0 || dot < slash)
        return {};
    QString ext = path.mid(dot);
    for (QChar &c : ext) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return ext;
}

PackageKind KindOf(const QString &path)
{
    const QString ext = LowerExtension(path);
    if (ext == QLatin1String(".ipa"))
        return PackageKind::Ipa;
    if (ext == QLatin1String(".deb"))
        return PackageKind::Deb;
    return PackageKind::Other;
}
