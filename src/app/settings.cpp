/*
 * Reads and writes single keys in section [Main] of an INI-style file while keeping every other
 * byte. The file bytes are split into Line records, each holding the text and the line break it
 * came with. Locate finds the first [Main], the key's first line in it and the section's last
 * non-blank line. Write then replaces or inserts one Line and joins all lines back together. Read
 * falls back to the key's default when the file or the key is missing, and the password goes
 * through PasswordVault in both directions.
 */
#include "app/settings.h"

#include "app/passwordvault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <optional>

namespace {
const QByteArray kSection = QByteArrayLiteral("Main");
const QByteArray kUtf8Bom = QByteArrayLiteral("\xEF\xBB\xBF");
constexpr qsizetype kMaxValueLength = 2047;

// One line of the file: its bytes without the line break, and the line break as found.
struct Line {
    QByteArray text;
    QByteArray eol;
};

QList<Line> SplitLines(const QByteArray &data)
{
    QList<Line> lines;
    qsizetype start = 0;
    while (start < data.size()) {
        // Lines split at LF, and a CR just before the LF belongs to the break. For example,
        // "a\r\nb" gives {"a","\r\n"} and {"b",""}. Empty data gives no lines at all.
        const qsizetype nl = data.indexOf('\n', start);
        if (nl < 0) {
            lines.append({data.mid(start), {}});
            break;
        }
        qsizetype end = nl;
        // end > start keeps the check inside the current line. For a bare "\r\n" line it gives
        // empty text with a break of "\r\n".
        if (end > start && data.at(end - 1) == '\r')
            --end;
        lines.append({data.mid(start, end - start), data.mid(end, nl + 1 - end)});
        start = nl + 1;
    }
    return lines;
}

QByteArray Trimmed(const QByteArray &text)
{
    qsizetype b = 0;
    qsizetype e = text.size();
    // Only blanks and tabs are trimmed, at both ends.
    while (b < e && (text.at(b) == ' ' || text.at(b) == '\t'))
        ++b;
    while (e > b && (text.at(e - 1) == ' ' || text.at(e - 1) == '\t'))
        --e;
    return text.mid(b, e - b);
}

bool SameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The section name of a "[name]" line; nothing for any other line.
std::optional<QByteArray> SectionName(const QByteArray &lineText)
{
    const QByteArray t = Trimmed(lineText);
    if (!t.startsWith('['))
        return std::nullopt;
    const qsizetype close = t.indexOf(']');
    // When there is no ']', the rest of the line is taken. For example, "[ Main " gives "Main" and
    // "[Main] x" gives "Main".
    return Trimmed(close < 0 ? t.mid(1) : t.mid(1, close - 1));
}

// The line break of the file's first line, so that added lines look like the others.
QByteArray LineBreakOf(const QByteArray &data)
{
    const qsizetype nl = data.indexOf('\n');
    // nl > 0 makes sure there is a byte before the LF. A file without any LF gets LF.
    return nl > 0 && data.at(nl - 1) == '\r' ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

bool KeyOf(const QByteArray &lineText, QByteArray *key, QByteArray *value)
{
    // The split is at the first '=', so a value may itself contain '='.
    const qsizetype eq = lineText.indexOf('=');
    if (eq < 0)
        return false;
    *key = Trimmed(lineText.left(eq));
    *value = Trimmed(lineText.mid(eq + 1));
    return true;
}

// Where section [Main] and a key stand in the lines; -1 when missing.
struct Located {
    qsizetype section = -1;     // the header line of the first [Main]
    qsizetype lastContent = -1; // the last non-blank line of that section (the header when none)
    qsizetype key = -1;         // the first line of the key in that section
    QByteArray value;
};

Located Locate(const QList<Line> &lines, const QByteArray &key)
{
    Located at;
    bool inSection = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QByteArray text = lines.at(i).text;
        // A UTF-8 byte order mark is ignored only for matching; the Line keeps it, so Write writes
        // it back.
        if (i == 0 && text.startsWith(kUtf8Bom))
            text = text.mid(kUtf8Bom.size());
        const std::optional<QByteArray> section = SectionName(text);
        if (section) {
            // Only the first [Main] is searched. The next header ends it, and any later [Main] is
            // never looked at.
            if (inSection)
                break;
            if (SameName(*section, kSection)) {
                inSection = true;
                at.section = at.lastContent = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        // Comment lines count as content as well. New keys go after the last non-blank line, so
        // blank lines before the next section stay after the new key.
        if (!Trimmed(text).isEmpty())
            at.lastContent = i;
        QByteArray k;
        QByteArray v;
        // Only the first matching key line counts. The name is compared without regard to case.
        if (at.key < 0 && KeyOf(text, &k, &v) && SameName(k, key)) {
            at.key = i;
            at.value = v;
        }
    }
    return at;
}

// What the profile functions give for a stored value: surrounding quotes dropped, at most 2047
// characters.
QString ProfileValue(const QByteArray &raw)
{
    QByteArray v = raw;
    // Quotes are dropped only when the same kind opens and closes the value. For example, 'x'
    // gives x, while "x' is kept as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.mid(1, v.size() - 2);
    // The limit counts UTF-16 units of the decoded text.
    return QString::fromUtf8(v).left(kMaxValueLength);
}

enum class ReadResult { Missing, Read, Failed };

ReadResult ReadFile(const QString &path, QByteArray *data)
{
    QFile file(path);
    if (!file.exists())
        return ReadResult::Missing;
    if (!file.open(QIODevice::ReadOnly))
        return ReadResult::Failed;
    *data = file.readAll();
    return file.error() == QFileDevice::NoError ? ReadResult::Read : ReadResult::Failed;
}
} // namespace

Settings::Settings(QString filePath) : m_filePath(std::move(filePath))
{}

QString Settings::Read(const SettingKey &key) const
{
    QByteArray data;
    // Unlike Write, Read treats an unreadable file like a missing one and gives the default.
    if (ReadFile(m_filePath, &data) != ReadResult::Read)
        return QString::fromUtf8(key.defaultValue);
    const Located at = Locate(SplitLines(data), QByteArray(key.key));
    if (at.key < 0)
        return QString::fromUtf8(key.defaultValue);
    return ProfileValue(at.value);
}

bool Settings::Write(const SettingKey &key, const QString &value)
{
    // A line break would end the line early and could plant a key of its own.
    for (QChar c : value) {
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c.isNull())
            return false;
    }
    QByteArray data;
    const ReadResult read = ReadFile(m_filePath, &data);
    if (read == ReadResult::Failed)
        return false; // never replace a file we could not read

    QList<Line> lines = SplitLines(data);
    // The line break of the file's first line is used. An empty or missing file gives LF.
    const QByteArray eol = LineBreakOf(data);
    const QByteArray keyLine = QByteArray(key.key) + '=' + value.toUtf8();
    const Located at = Locate(lines, QByteArray(key.key));
    if (at.key >= 0) {
        // The whole line is replaced, so the key is written in the table's spelling. The old line
        // break is kept.
        lines[at.key].text = keyLine;
    } else if (at.section >= 0) {
        // If the section's last line was also the file's last line, with no break, it gets one, so
        // the new key starts on its own line.
        if (lines.at(at.lastContent).eol.isEmpty())
            lines[at.lastContent].eol = eol;
        lines.insert(at.lastContent + 1, Line{keyLine, eol});
    } else {
        if (!lines.isEmpty() && lines.last().eol.isEmpty())
            lines.last().eol = eol;
        // A missing [Main] is appended at the end, with the key directly under it.
        lines.append(Line{'[' + kSection + ']', eol});
        lines.append(Line{keyLine, eol});
    }

    QByteArray out;
    out.reserve(data.size() + keyLine.size() + 16);
    for (const Line &line : lines)
        out += line.text + line.eol;

    if (!QDir().mkpath(QFileInfo(m_filePath).absolutePath()))
        return false;
    // QSaveFile writes to a temporary file and commit puts it in place. A failure anywhere leaves
    // the old file as it was.
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (read == ReadResult::Missing)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(out);
    return file.commit();
}

QString Settings::ReadPassword(bool *unreadable) const
{
    if (unreadable)
        *unreadable = false;
    // A missing key gives the table default, which has no prefix and is returned as it is.
    QString stored = Read(SettingKeys::rootpass);
    if (!PasswordVault::IsProtected(stored))
        return stored;
    QString plain;
    // The vault uses its default key file, whatever folder this Settings reads.
    if (PasswordVault().Unprotect(stored, &plain))
        return plain;
    if (unreadable)
        *unreadable = true;
    return {};
}

bool Settings::WritePassword(const QString &plainPassword)
{
    QString protectedValue;
    if (!PasswordVault().Protect(plainPassword, &protectedValue))
        return false;
    return Write(SettingKeys::rootpass, protectedValue);
}

bool Settings::ParseDirectConnect(const QString &value)
{
    const QString v = value.trimmed();
    // "True" and "TRUE" also count. For numbers, " -1 " gives true, " 0 " gives false, and "yes"
    // or "0x1" are not numbers in base 10, so they give false.
    if (v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    bool isNumber = false;
    const qlonglong number = v.toLongLong(&isNumber);
    return isNumber && number != 0;
}
