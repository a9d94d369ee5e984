/*
 * Finds and removes leftover temporary upload files in device folders in four batches through
 * SftpEngine::RunRequests: open every folder, read the open folders round by round until each says
 * it has no more entries, close the handles, then remove each entry whose name IsTemporaryName
 * accepts. A phase runs only while the earlier ones left the stream whole. The result lists only
 * the paths whose remove was answered with success.
 */
#include "transfer/ssh/sftpstray.h"

#include <vector>

namespace {
const QByteArray kSuffix = QByteArrayLiteral(".brelo-part");
const QByteArray kHashedPrefix = QByteArrayLiteral(".brelo-part-");
// The length of a SHA-1 digest in hexadecimal, which TemporaryName uses for long names.
constexpr qsizetype kHashDigits = 40;
// A server that never says "end of folder" is not read forever.
constexpr int kMaxReadRounds = 10000;

bool IsHexDigits(const QByteArray &text)
{
    // Only lowercase digits pass, as toHex writes them.
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return !text.isEmpty();
}
} // namespace

bool IsTemporaryName(const QByteArray &name)
{
    if (name.startsWith(kHashedPrefix) && name.size() == kHashedPrefix.size() + kHashDigits
        && IsHexDigits(name.mid(kHashedPrefix.size())))
        return true;
    // The size check asks for at least one character between the leading dot and the suffix:
    // ".a.brelo-part" (13 bytes) passes, ".brelo-part" alone does not.
    return name.size() > kSuffix.size() + 1 && name.startsWith('.') && name.endsWith(kSuffix);
}

QList<QByteArray> RemoveStrayTemporaries(SftpEngine &engine, const QList<QByteArray> &folders)
{
    const int count = static_cast<int>(folders.size());
    std::vector<QByteArray> handles(static_cast<size_t>(count));
    QList<QByteArray> found;
    bool ok = engine.RunRequests(
        count, [&](int i) { return engine.OpenDir(folders.at(i)); }, {},
        [&](int i, const sftp::Reply &reply) {
            // A folder that cannot be opened keeps an empty handle and is left out of reading and
            // closing.
            if (reply.type == SSH_FXP_HANDLE)
                handles[static_cast<size_t>(i)] = reply.data;
        },
        [](int) {});

    // Every open folder is read once per round until it says it has no more entries.
    QList<int> reading;
    for (int i = 0; i < count; ++i)
        if (!handles[static_cast<size_t>(i)].isEmpty())
            reading << i;
    // A separate copy is kept because reading shrinks round by round, and every opened folder must
    // still be closed.
    QList<int> opened = reading;
    for (int round = 0; ok && !reading.isEmpty() && round < kMaxReadRounds; ++round) {
        QList<int> more;
        ok = engine.RunRequests(
            static_cast<int>(reading.size()),
            [&](int k) { return engine.ReadDir(handles[static_cast<size_t>(reading.at(k))]); }, {},
            [&](int k, const sftp::Reply &reply) {
                QList<QByteArray> names;
                if (!sftp::NamesOf(reply, &names))
                    return; // end of the folder, or it cannot be read
                QByteArray folder = folders.at(reading.at(k));
                if (!folder.endsWith('/'))
                    folder += '/';
                for (const QByteArray &name : std::as_const(names))
                    if (IsTemporaryName(name))
                        found << folder + name;
                // Only a folder that returned names is read again in the next round.
                more << reading.at(k);
            },
            [](int) {});
        reading = more;
    }
    // If the stream broke while reading or closing, nothing is removed and the result is empty.
    if (ok)
        ok = engine.RunRequests(
            static_cast<int>(opened.size()),
            [&](int k) { return engine.Close(handles[static_cast<size_t>(opened.at(k))]); }, {},
            [](int, const sftp::Reply &) {}, [](int) {});

    QList<QByteArray> removed;
    if (ok)
        engine.RunRequests(
            static_cast<int>(found.size()), [&](int i) { return engine.Remove(found.at(i)); }, {},
            [&](int i, const sftp::Reply &reply) {
                // A failed remove is passed over, and the path is left out of the result.
                if (reply.IsOk())
                    removed << found.at(i);
            },
            [](int) {});
    return removed;
}
