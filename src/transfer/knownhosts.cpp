/*
 * Reads, searches and edits a known_hosts file in OpenSSH's format, one line at a time. ReadLines
 * turns the file into Line records through ParseLine, keeping comment and marker lines as raw
 * text. Check and Forget walk those records and test each host pattern with NameMatches against
 * EntryName(host, port). Remember only appends and reads no existing entries, so a key can be
 * stored twice; Check stops at the first exact match. Forget rewrites the whole file and keeps
 * unmatched lines as they were, apart from any CR before their line feed.
 */
#include "transfer/knownhosts.h"

#include "base/paths.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMessageAuthenticationCode>
#include <QSaveFile>

namespace {

// One line of the file split into its fields; marker lines (@revoked, @cert-authority) and comments
// are kept as they are but never match.
struct Line {
    // The line without its line end; Forget writes it back unchanged.
    QByteArray text;
    QList<QByteArray> names; // host patterns of the first field
    QByteArray keyType;
    QByteArray keyBase64;
    // false for empty lines, comments, markers and lines with fewer than three fields; only lines
    // with true are matched or rewritten.
    bool isKey = false;
};

Line ParseLine(const QByteArray &raw)
{
    Line line;
    line.text = raw;
    const QByteArray trimmed = raw.trimmed();
    if (trimmed.isEmpty() || trimmed.startsWith('#') || trimmed.startsWith('@'))
        return line;
    // simplified turns runs of spaces and tabs into single spaces, so the split gives clean
    // fields; fields after the third, such as a trailing comment, are ignored.
    const QList<QByteArray> fields = trimmed.simplified().split(' ');
    if (fields.size() < 3)
        return line;
    line.names = fields.at(0).split(',');
    line.keyType = fields.at(1);
    line.keyBase64 = fields.at(2);
    line.isKey = true;
    return line;
}

// A plain name compares without regard to case; a hashed one ("|1|salt|hash") by its HMAC-SHA1.
bool NameMatches(const QByteArray &pattern, const QByteArray &name)
{
    // The hashed form is |1|, then the base64 salt, |, and the base64 HMAC-SHA1 of the name keyed
    // with that salt; any other number of parts never matches.
    if (pattern.startsWith("|1|")) {
        const QList<QByteArray> parts = pattern.mid(3).split('|');
        if (parts.size() != 2)
            return false;
        const QByteArray salt = QByteArray::fromBase64(parts.at(0));
        const QByteArray hash = QByteArray::fromBase64(parts.at(1));
        return QMessageAuthenticationCode::hash(name, salt, QCryptographicHash::Sha1) == hash;
    }
    return pattern.compare(name, Qt::CaseInsensitive) == 0;
}

bool ReadLines(const QString &filePath, QList<Line> *lines, QString *error)
{
    QFile file(filePath);
    // A missing file is not an error: there are no lines, so Check gives Unknown and Forget
    // removes nothing.
    if (!file.exists())
        return true;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("не удалось прочитать %1: %2").arg(filePath, file.errorString());
        return false;
    }
    QByteArray content = file.readAll();
    // Dropping the final line feed keeps it from adding an empty last line: "a\nb\n" splits into
    // two lines, and a file holding only a line feed gives none.
    if (content.endsWith('\n'))
        content.chop(1);
    if (content.isEmpty())
        return true;
    for (const QByteArray &raw : content.split('\n'))
        lines->append(ParseLine(raw.endsWith('\r') ? raw.chopped(1) : raw));
    return true;
}

} // namespace

namespace KnownHosts {

QString DefaultFilePath()
{
    return AppPaths::DataDir() + QStringLiteral("/known_hosts");
}

QString EntryName(const QString &host, int port)
{
    // EntryName("dev", 2222) gives [dev]:2222, and EntryName("dev", 22) gives dev.
    if (port == 22)
        return host;
    return QLatin1Char('[') + host + QStringLiteral("]:") + QString::number(port);
}

QString Sha256Fingerprint(const QByteArray &keyBlob)
{
    const QByteArray digest = QCryptographicHash::hash(keyBlob, QCryptographicHash::Sha256);
    // The trailing = padding is omitted.
    return QStringLiteral("SHA256:")
           + QString::fromLatin1(digest.toBase64(QByteArray::Base64Encoding | QByteArray::OmitTrailingEquals));
}

Lookup Check(const QString &filePath, const QString &host, int port, const QString &keyType, const QByteArray &keyBlob)
{
    Lookup lookup;
    QList<Line> lines;
    if (!ReadLines(filePath, &lines, &lookup.error)) {
        lookup.result = Lookup::Unreadable;
        return lookup;
    }
    const QByteArray name = EntryName(host, port).toUtf8();
    const QByteArray type = keyType.toUtf8();
    // The first exact match returns Match at once, even after an earlier line held another key for
    // the address. Only the first differing line is recorded as Mismatch, with line = i + 1 being
    // 1-based. When no line names the address, the result stays Unknown.
    for (int i = 0; i < lines.size(); ++i) {
        const Line &line = lines.at(i);
        if (!line.isKey)
            continue;
        bool named = false;
        for (const QByteArray &pattern : line.names)
            named = named || NameMatches(pattern, name);
        if (!named)
            continue;
        const QByteArray blob = QByteArray::fromBase64(line.keyBase64);
        // Both type and key must be equal: the same blob stored under another type counts as a
        // Mismatch.
        if (line.keyType == type && blob == keyBlob) {
            lookup.result = Lookup::Match;
            return lookup;
        }
        if (lookup.result != Lookup::Mismatch) {
            lookup.result = Lookup::Mismatch;
            lookup.line = i + 1;
            lookup.storedType = QString::fromUtf8(line.keyType);
            lookup.storedBlob = blob;
        }
    }
    return lookup;
}

bool Remember(const QString &filePath, const QString &host, int port, const QString &keyType, const QByteArray &keyBlob,
              QString *error)
{
    const QString folder = QFileInfo(filePath).absolutePath();
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder)) {
        if (error)
            *error = QStringLiteral("не удалось создать папку %1").arg(folder);
        return false;
    }
    QFile file(filePath);
    const bool existed = file.exists();
    // ReadWrite is needed so that the last byte can be read back; with Append, writes still go to
    // the end.
    if (!file.open(QIODevice::ReadWrite | QIODevice::Append)) {
        if (error)
            *error = QStringLiteral("не удалось записать %1: %2").arg(filePath, file.errorString());
        return false;
    }
    // Only a newly created file is restricted to owner read and write; an existing file keeps its
    // mode.
    if (!existed)
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QByteArray entry;
    // A hand-edited file may lack its last line feed.
    if (file.size() > 0) {
        // If the file's last byte is not a line feed, one is put first so that the new entry
        // starts its own line.
        file.seek(file.size() - 1);
        if (file.read(1) != "\n")
            entry += '\n';
    }
    entry += EntryName(host, port).toUtf8() + ' ' + keyType.toUtf8() + ' ' + keyBlob.toBase64() + '\n';
    if (file.write(entry) != entry.size() || !file.flush()) {
        if (error)
            *error = QStringLiteral("не удалось записать %1: %2").arg(filePath, file.errorString());
        return false;
    }
    return true;
}

int Forget(const QString &filePath, const QString &host, int port, QString *error)
{
    QList<Line> lines;
    if (!ReadLines(filePath, &lines, error))
        return -1;
    const QByteArray name = EntryName(host, port).toUtf8();
    int removed = 0;
    QByteArray content;
    for (const Line &line : std::as_const(lines)) {
        if (!line.isKey) {
            content += line.text + '\n';
            continue;
        }
        QList<QByteArray> kept;
        for (const QByteArray &pattern : line.names)
            if (!NameMatches(pattern, name))
                kept << pattern;
        if (kept.size() == line.names.size()) {
            content += line.text + '\n';
        } else {
            // Lines are counted, not patterns: a line with two patterns matching the name counts
            // once.
            ++removed;
            // A line that names other addresses as well keeps them.
            if (!kept.isEmpty())
                content += kept.join(',') + ' ' + line.keyType + ' ' + line.keyBase64 + '\n';
        }
    }
    // When nothing matched, including when the file is missing, the file is left untouched.
    if (removed == 0)
        return 0;
    // QSaveFile writes to a separate file and replaces the target only on commit, so a failed
    // write leaves the old content in place.
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        if (error)
            *error = QStringLiteral("не удалось записать %1: %2").arg(filePath, file.errorString());
        return -1;
    }
    // The rewritten file is restricted to owner read and write, like a new one in Remember.
    QFile::setPermissions(filePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return removed;
}

} // namespace KnownHosts
