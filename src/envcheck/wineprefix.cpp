/*
 * Reads the text form of a Wine prefix's system.reg and maps Windows drive paths onto the host
 * file system. ReadMachineString scans for a "[key]" line matching the wanted key, then for a
 * value line with the wanted name. It decodes both names and strings with ReadEscaped, and a
 * "#arch=win64" line before the first key turns the wanted key into its Wow6432Node form first.
 * HostPath resolves the drive through dosdevices or drive_c, folds "." and "..", and then walks
 * each component, falling back to a case-insensitive listing of the folder. The prefix folder is
 * the only state kept, and each call reads the disk anew.
 */
#include "envcheck/wineprefix.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <optional>

namespace {

bool IsOctalDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('7');
}

// 0 to 15 for an ASCII hex digit, else -1.
int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Reads a name or string of system.reg from just after its opening character up to the unescaped
// `terminator`, undoing Wine's escapes: \\ \" \] and the like, C escapes, \xHHHH (one to four hex
// digits, one UTF-16 unit) and \ooo (one to three octal digits). *pos ends after the terminator.
std::optional<QString> ReadEscaped(const QString &line, qsizetype *pos, QChar terminator)
{
    QString text;
    qsizetype i = *pos;
    while (i < line.size()) {
        // An escaped terminator never reaches this test, because the escape branch below consumes
        // the character after the backslash.
        const QChar c = line.at(i++);
        if (c == terminator) {
            *pos = i;
            return text;
        }
        // A backslash as the line's last character is kept as it is.
        if (c != QLatin1Char('\\') || i >= line.size()) {
            text += c;
            continue;
        }
        const QChar e = line.at(i++);
        switch (e.unicode()) {
        case 'a':
            text += QChar(7);
            break;
        case 'b':
            text += QChar(8);
            break;
        case 'e':
            text += QChar(27);
            break;
        case 'f':
            text += QChar(12);
            break;
        case 'n':
            text += QChar(10);
            break;
        case 'r':
            text += QChar(13);
            break;
        case 't':
            text += QChar(9);
            break;
        case 'v':
            text += QChar(11);
            break;
        case 'x': {
            char16_t unit = 0;
            int digits = 0;
            // For example, "\x41" gives 'A'. At most four digits are taken, so "\x00410" gives 'A'
            // followed by a literal '0'.
            for (; digits < 4 && i < line.size() && HexValue(line.at(i)) >= 0; ++digits)
                unit = char16_t(unit * 16 + HexValue(line.at(i++)));
            // A "\x" with no hex digit after it gives a plain 'x'.
            text += digits ? QChar(unit) : e;
            break;
        }
        default:
            if (IsOctalDigit(e)) {
                // For example, "\101" is 1*64 + 0*8 + 1 = 65, which is 'A'. Even the largest,
                // "\777" = 511, fits in one UTF-16 unit, and "\8" is not octal, so it gives '8'.
                char16_t unit = char16_t(e.unicode() - '0');
                for (int digits = 1; digits < 3 && i < line.size() && IsOctalDigit(line.at(i)); ++digits)
                    unit = char16_t(unit * 8 + (line.at(i++).unicode() - '0'));
                text += QChar(unit);
            } else {
                text += e;
            }
        }
    }
    // A line with no terminator gives nothing, so a cut-off key header or name never matches.
    return std::nullopt;
}

// "Software\Microsoft" -> "Software\Wow6432Node\Microsoft" for the 32-bit view of a 64-bit prefix.
QString ThirtyTwoBitViewKey(const QString &key)
{
    static const QString software = QStringLiteral("SOFTWARE\\");
    // The prefix test ignores case, and the result keeps the caller's spelling of "SOFTWARE". A
    // key that already has Wow6432Node is returned unchanged, so applying this twice changes
    // nothing.
    if (!key.startsWith(software, Qt::CaseInsensitive)
        || key.mid(software.size()).startsWith(QStringLiteral("Wow6432Node"), Qt::CaseInsensitive))
        return key;
    return key.left(software.size()) + QStringLiteral("Wow6432Node\\") + key.mid(software.size());
}

// The data of one value line when it holds a string (REG_SZ, or REG_EXPAND_SZ left unexpanded).
std::optional<QString> StringData(const QString &line, qsizetype pos)
{
    static const QString expandString = QStringLiteral("str(2):\"");
    // pos points just after the '=' of a line such as "ProgramFolder"="iTunes\\"; data in any
    // other form, such as dword: or hex:, gives nothing.
    if (line.mid(pos, 1) == QLatin1String("\""))
        ++pos;
    else if (QStringView(line).mid(pos).startsWith(expandString))
        pos += expandString.size();
    else
        return std::nullopt;
    return ReadEscaped(line, &pos, QLatin1Char('"'));
}

} // namespace

WinePrefix::WinePrefix(QString dir) : m_dir(std::move(dir))
{}

WinePrefix WinePrefix::FromEnvironment()
{
    const QString fromEnvironment = qEnvironmentVariable("WINEPREFIX");
    // An unset variable and a variable set to empty text both lead to ~/.wine.
    return WinePrefix(fromEnvironment.isEmpty() ? QDir::homePath() + QStringLiteral("/.wine") : fromEnvironment);
}

QString WinePrefix::ReadMachineString(const QString &key, const QString &valueName) const
{
    const QString path = m_dir + QStringLiteral("/system.reg");
    // Only a regular file is opened: a pipe put in its place would block the about box.
    if (!QFileInfo(path).isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};

    // The leading backslash is dropped so that "\SOFTWARE\x" and "SOFTWARE\x" find the same
    // header.
    QString wantedKey = key.startsWith(QLatin1Char('\\')) ? key.mid(1) : key;
    bool headerDone = false;
    bool inWantedKey = false;
    while (!file.atEnd()) {
        // readLine keeps the line ending, so a trailing CR and LF are both cut before the line is
        // parsed.
        QString line = QString::fromUtf8(file.readLine());
        while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // Every '[' line starts a new key and ends the previous one. Text after the closing ']' is
        // ignored, and a header that cannot be closed matches nothing.
        if (line.startsWith(QLatin1Char('['))) {
            headerDone = true;
            qsizetype pos = 1;
            const std::optional<QString> name = ReadEscaped(line, &pos, QLatin1Char(']'));
            inWantedKey = name && name->compare(wantedKey, Qt::CaseInsensitive) == 0;
            continue;
        }
        // Lines before the first key header belong to the file's header.
        if (!headerDone) {
            // The file's header names the prefix's architecture before the first key.
            if (line.trimmed().compare(QStringLiteral("#arch=win64"), Qt::CaseInsensitive) == 0)
                wantedKey = ThirtyTwoBitViewKey(wantedKey);
            continue;
        }
        if (!inWantedKey)
            continue;
        // Value lines start with '@', for the default value with an empty name, or with a quoted
        // name; any other line in the key is skipped.
        std::optional<QString> name;
        qsizetype pos = 0;
        if (line.startsWith(QLatin1Char('@'))) {
            name = QString();
            pos = 1;
        } else if (line.startsWith(QLatin1Char('"'))) {
            pos = 1;
            name = ReadEscaped(line, &pos, QLatin1Char('"'));
        }
        // The name must be followed at once by '='.
        if (!name || line.mid(pos, 1) != QLatin1String("=") || name->compare(valueName, Qt::CaseInsensitive) != 0)
            continue;
        // The first value whose name matches ends the scan even when it holds no string; in that
        // case the result is empty text.
        return StringData(line, pos + 1).value_or(QString());
    }
    return {};
}

bool WinePrefix::IsDriveRootedPath(const QString &windowsPath)
{
    // The code point is checked against 128 because isLetter also accepts non-ASCII letters.
    return windowsPath.size() >= 3 && windowsPath.at(0).unicode() < 128 && windowsPath.at(0).isLetter()
           && windowsPath.at(1) == QLatin1Char(':')
           && (windowsPath.at(2) == QLatin1Char('\\') || windowsPath.at(2) == QLatin1Char('/'));
}

QString WinePrefix::HostPath(const QString &windowsPath) const
{
    if (!IsDriveRootedPath(windowsPath))
        return {};

    // The drive letter is lowered, so "D:\x" looks for dosdevices/d:.
    const QString drive = windowsPath.left(2).toLower();
    QString root = m_dir + QStringLiteral("/dosdevices/") + drive;
    if (!QFileInfo(root).isDir()) {
        root = m_dir + QStringLiteral("/drive_c");
        // The drive_c fallback is only used for drive C:; any other drive that has no dosdevices
        // entry gives empty text.
        if (drive != QLatin1String("c:") || !QFileInfo(root).isDir())
            return {};
    }

    QStringList parts;
    QString rest = windowsPath.mid(3);
    rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // Slashes become backslashes before splitting, and empty parts are skipped. For example,
    // "C:\a\.\..\..\b/c" gives the parts b and c, because a ".." at the drive root is dropped.
    for (const QString &part : rest.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..")) {
            if (!parts.isEmpty())
                parts.removeLast();
        } else if (part != QLatin1String(".")) {
            parts << part;
        }
    }

    QString path = root;
    for (const QString &part : parts) {
        QString next = path + QLatin1Char('/') + part;
        // A name that exists as written is used directly. Otherwise the first entry in the listing
        // that matches without regard to case is taken; with no match, the written name is kept
        // and the parts after it are appended as written.
        if (!QFileInfo::exists(next)) {
            const auto entries = QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                      | QDir::NoDotAndDotDot);
            for (const QString &entry : entries)
                if (entry.compare(part, Qt::CaseInsensitive) == 0) {
                    next = path + QLatin1Char('/') + entry;
                    break;
                }
        }
        path = next;
    }
    // The result may name a file that does not exist.
    return path;
}
