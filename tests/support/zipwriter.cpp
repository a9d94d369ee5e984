/*
 * Writes test zip archives through libzip. The three ZipEntrySpec factories fill in kind, name,
 * data and the compression flag; WriteZip then adds each spec in list order, chooses deflate or
 * store for each non-folder entry, and stamps Unix type and mode bits from UnixAttributes into the
 * entry's external attributes. Any libzip failure goes through Fail, which warns and discards the
 * half-built archive, so a failed call writes no archive.
 */
#include "support/zipwriter.h"

#include <QFile>
#include <QtGlobal>

#include <zip.h>

#include <sys/stat.h>

ZipEntrySpec ZipEntrySpec::Folder(const QString &name)
{
    ZipEntrySpec e;
    e.kind = Kind::Folder;
    // A name such as "a/b" becomes "a/b/", while "a/b/" is kept as it is, so no double slash is
    // stored.
    e.name = name.endsWith(QLatin1Char('/')) ? name : name + QLatin1Char('/');
    return e;
}

ZipEntrySpec ZipEntrySpec::File(const QString &name, const QByteArray &data)
{
    ZipEntrySpec e;
    e.kind = Kind::File;
    e.name = name;
    e.data = data;
    return e;
}

ZipEntrySpec ZipEntrySpec::Symlink(const QString &name, const QByteArray &target)
{
    ZipEntrySpec e;
    e.kind = Kind::Symlink;
    e.name = name;
    e.data = target;
    // The link target is stored as plain bytes, overriding the deflate default that File entries
    // keep.
    e.compress = false;
    return e;
}

namespace {

bool Fail(zip_t *archive, const QString &what)
{
    // With a null archive the libzip text is empty and there is nothing to discard.
    qWarning("WriteZip: %s: %s", qPrintable(what), archive ? zip_strerror(archive) : "");
    // zip_discard frees the handle without writing, so callers must return straight after Fail and
    // never touch the archive again.
    if (archive)
        zip_discard(archive);
    return false;
}

zip_uint32_t UnixAttributes(const ZipEntrySpec &entry)
{
    zip_uint32_t type = S_IFREG;
    zip_uint32_t mode = 0644;
    if (entry.kind == ZipEntrySpec::Kind::Folder) {
        type = S_IFDIR;
        mode = 0755;
    } else if (entry.kind == ZipEntrySpec::Kind::Symlink) {
        type = S_IFLNK;
        mode = 0777;
    }
    // The 07777 mask keeps the permission, setuid, setgid and sticky bits, so a value like 0100755
    // cannot change the file type.
    if (entry.unixMode >= 0)
        mode = zip_uint32_t(entry.unixMode) & 07777;
    // The type and mode go into the upper 16 bits, where Unix tools read them: a default file is
    // (0100000 | 0644) << 16, a folder (040000 | 0755) << 16, a link (0120000 | 0777) << 16.
    return (type | mode) << 16;
}

} // namespace

bool WriteZip(const QString &path, const QList<ZipEntrySpec> &entries)
{
    // A failed remove is ignored; ZIP_TRUNCATE below still starts the archive empty.
    QFile::remove(path);
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) {
        qWarning("WriteZip: cannot create %s (libzip error %d)", qPrintable(path), error);
        return false;
    }
    for (const ZipEntrySpec &entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        zip_int64_t index = -1;
        if (entry.kind == ZipEntrySpec::Kind::Folder) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
        } else {
            // The data lives in the caller's list until zip_close below, so no copy is needed.
            zip_source_t *source = zip_source_buffer(archive, entry.data.constData(), zip_uint64_t(entry.data.size()),
                                                     0);
            if (!source)
                return Fail(archive, entry.name);
            index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8);
            if (index < 0) {
                // When zip_file_add fails the source still belongs to the caller and must be freed
                // here; once added, libzip owns it.
                zip_source_free(source);
                return Fail(archive, entry.name);
            }
            if (zip_set_file_compression(archive, zip_uint64_t(index), entry.compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                         0)
                < 0)
                return Fail(archive, entry.name);
        }
        // Reached with a negative index only from zip_dir_add, since the file branch has already
        // returned on its own failures.
        if (index < 0)
            return Fail(archive, entry.name);
        if (zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, UnixAttributes(entry))
            < 0)
            return Fail(archive, entry.name);
    }
    // zip_close is where libzip actually writes the file; when it fails the archive stays open, so
    // Fail discards it.
    if (zip_close(archive) < 0)
        return Fail(archive, QStringLiteral("close ") + path);
    return true;
}
