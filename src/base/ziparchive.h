#pragma once

#include "base/handles.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>

class ZipArchive;

// A light view of one entry of an open ZipArchive, valid while the archive stays open.
class ZipEntry {
public:
    ZipEntry(ZipArchive *archive, qint64 index) : m_archive(archive), m_index(index) {}

    qint64 Index() const { return m_index; }
    // The entry's current name: its path in the archive with "/" between the parts (a folder's name
    // ends in "/"), or the name given by SetFileName.
    QString FileName() const;
    // The name the entry is extracted under, relative to the target folder; the archive file on disk
    // is not changed.
    void SetFileName(const QString &name);
    bool IsFolder() const;
    bool IsSymlink() const;
    quint64 UncompressedSize() const;
    // Writes this entry alone into folder under its current name.
    bool Extract(const QString &folder);

private:
    ZipArchive *m_archive;
    qint64 m_index;
};

// A zip reader on libzip. Extraction streams entry by entry through one fixed buffer, so memory use
// does not grow with the archive (zip64 archives of any size work), and it never writes outside the
// target folder: names that are absolute or hold a ".." part are refused, symbolic-link entries are
// never created, and no path below the target folder is followed through a link.
// One instance belongs to one thread at a time.
class ZipArchive {
public:
    // percentDone 0..100 of the uncompressed bytes; called only when the figure changes.
    using ProgressFn = std::function<void(int percentDone)>;

    ZipArchive();
    ~ZipArchive();
    ZipArchive(const ZipArchive &) = delete;
    ZipArchive &operator=(const ZipArchive &) = delete;

    // Opens the archive and reads its directory; replaces any archive opened before. An empty file
    // is no archive.
    bool OpenZip(const QString &path);
    void Close();
    bool IsOpen() const { return bool(m_zip); }
    qint64 NumEntries() const { return m_entries.size(); }
    ZipEntry GetEntryByIndex(qint64 index) { return ZipEntry(this, index); }

    QString EntryName(qint64 index) const;
    void SetEntryName(qint64 index, const QString &name);
    bool IsFolder(qint64 index) const;
    bool IsSymlink(qint64 index) const;
    quint64 UncompressedSize(qint64 index) const;
    // A left-out entry is not written by Unzip.
    void SetLeftOut(qint64 index, bool leftOut);

    // The whole (decompressed) content of an entry, in memory; fails above maxBytes.
    bool ReadEntry(qint64 index, QByteArray &content, qint64 maxBytes);
    bool ExtractEntry(qint64 index, const QString &folder);
    // Writes every entry that is not left out below folder (which must exist), in archive order,
    // under its current name. An entry whose name became empty is the folder itself. A set cancel
    // flag stops it within one buffer's worth of data; that counts as a failure.
    bool Unzip(const QString &folder, const ProgressFn &progress = {}, const std::atomic_bool *cancel = nullptr);

    // What went wrong last, with the entry or path it concerns.
    QString LastError() const { return m_lastError; }

    // true for a name that could leave the folder it is extracted into: absolute, or with a ".." part.
    static bool IsEscapingName(const QString &name);

private:
    struct Entry {
        QString name;
        quint64 size = 0;
        bool folder = false;
        bool symlink = false;
        bool leftOut = false;
    };
    class Writer;

    bool Fail(const QString &text);
    bool ValidIndex(qint64 index) const { return index >= 0 && index < m_entries.size(); }

    handles::Zip m_zip;
    QList<Entry> m_entries;
    QString m_lastError;
};
