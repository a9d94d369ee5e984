#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

// One entry of a zip file written by a test, stored in the order given.
struct ZipEntrySpec {
    enum class Kind { Folder, File, Symlink };

    Kind kind = Kind::File;
    QString name;         // stored as given; a folder's name gets a trailing "/" when it lacks one
    QByteArray data;      // a file's content, or a link's target
    bool compress = true; // deflate; false stores the bytes as they are
    int unixMode = -1;    // permission bits (e.g. 0755); -1: 0644 for files, 0755 for folders

    static ZipEntrySpec Folder(const QString &name);
    static ZipEntrySpec File(const QString &name, const QByteArray &data = {});
    static ZipEntrySpec Symlink(const QString &name, const QByteArray &target);
};

// Writes a zip archive at path (replacing any file there) with the entries in the given order. Every
// entry carries Unix attributes, so a Symlink entry is a symbolic link to tools that honour them.
// Returns false (after a qWarning with libzip's text) when the archive could not be written.
[[nodiscard]] bool WriteZip(const QString &path, const QList<ZipEntrySpec> &entries);
