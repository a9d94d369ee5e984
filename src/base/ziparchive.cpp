/*
 * Reads a zip archive through libzip and extracts its entries below a folder. OpenZip accepts only
 * a regular, non-empty file and copies each entry's name, folder flag, declared size and link flag
 * into m_entries, which every later call consults by index; names can be changed and entries left
 * out before extraction. ReadEntry loads one entry into memory, while ExtractEntry and Unzip write
 * through a Writer that checks each entry's byte count against its declared size. Each failure
 * stores its text through Fail and returns false.
 */
#include "base/ziparchive.h"

#include "base/errnotext.h"
#include "base/regularfile.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One read and one write call per MiB: few system calls for large files, and memory stays flat.
constexpr qint64 kBufferSize = 1 << 20;

using Fd = UniqueFd;

// The parts of a name that lead somewhere: empty and "." parts are dropped.
QStringList PathParts(const QString &name)
{
    QStringList parts;
    // E.g. "a//./b/" gives a and b; ".." is kept here, since Write refuses such names before this
    // is called.
    for (const QString &part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        if (part != QLatin1String("."))
            parts << part;
    return parts;
}

} // namespace

// Writes entries below one root folder. Every folder below the root is opened with O_NOFOLLOW and
// every file is created anew with O_EXCL | O_NOFOLLOW, so nothing is ever written through a link,
// whatever already lies in the root.
class ZipArchive::Writer {
public:
    // The progress function is held by reference, so what the caller passes must outlive the
    // Writer.
    Writer(ZipArchive &archive, const ProgressFn &progress, const std::atomic_bool *cancel)
        : m_archive(archive), m_progress(progress), m_cancel(cancel)
    {}

    bool Open(const QString &root)
    {
        // The root itself is opened with links followed; only the folders below it are refused as
        // links.
        m_root = Fd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_root.valid())
            return m_archive.Fail(root + QStringLiteral(": ") + ErrnoText(errno));
        return true;
    }

    void SetTotal(quint64 total) { m_total = total; }

    bool Write(qint64 index)
    {
        const Entry &entry = m_archive.m_entries.at(index);
        if (entry.symlink)
            return m_archive.Fail(QStringLiteral("symbolic link not extracted: ") + entry.name);
        // Checked on the entry's current name, which SetEntryName may have changed since the
        // archive was opened.
        if (IsEscapingName(entry.name))
            return m_archive.Fail(QStringLiteral("name leaves the target folder: ") + entry.name);
        const QStringList parts = PathParts(entry.name);
        if (entry.folder)
            return DirFd(parts, parts.size(), entry.name) >= 0;
        if (parts.isEmpty())
            return m_archive.Fail(QStringLiteral("file entry without a name (#%1)").arg(index));
        const int parent = DirFd(parts, parts.size() - 1, entry.name);
        if (parent < 0)
            return false;
        // E.g. "Payload/App.app/Info.plist" opens Payload/App.app below the root and writes
        // Info.plist there.
        return WriteFile(index, parent, QFile::encodeName(parts.last()));
    }

    // Relaxed ordering is enough: the flag carries no data, only a request to stop.
    bool Cancelled() const { return m_cancel && m_cancel->load(std::memory_order_relaxed); }

    void Report()
    {
        if (!m_progress)
            return;
        // E.g. 3 MiB written of 8 MiB gives 37; a zero total counts as done. The callback runs
        // only when the whole percent changes, so at most about 101 times per run.
        const int percent = m_total == 0 ? 100 : int(std::min<quint64>(100, m_done * 100 / m_total));
        if (percent != m_lastPercent) {
            m_lastPercent = percent;
            m_progress(percent);
        }
    }

private:
    // The folder of the first count parts, created where missing; -1 (with the error set) when it
    // cannot be made or a part is not a real folder.
    int DirFd(const QStringList &parts, qsizetype count, const QString &entryName)
    {
        if (count == 0)
            return m_root.get();
        const QStringList wanted = parts.mid(0, count);
        // Consecutive entries in one folder reuse its descriptor instead of walking the path
        // again; only one folder is cached.
        if (m_cachedDir.valid() && wanted == m_cachedParts)
            return m_cachedDir.get();
        Fd current;
        int at = m_root.get();
        for (const QString &part : wanted) {
            const QByteArray local = QFile::encodeName(part);
            // EEXIST is accepted for a folder made by an earlier entry or already there; the
            // openat below then refuses a link or a non-folder of that name.
            if (::mkdirat(at, local.constData(), 0755) != 0 && errno != EEXIST) {
                m_archive.Fail(entryName + QStringLiteral(": ") + ErrnoText(errno));
                return -1;
            }
            Fd next(::openat(at, local.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                m_archive.Fail(entryName + QStringLiteral(": ") + part + QStringLiteral(": ") + ErrnoText(errno));
                return -1;
            }
            // Moving in the next level closes the one above it, so the walk holds at most two
            // descriptors of its own.
            current = std::move(next);
            at = current.get();
        }
        m_cachedDir = std::move(current);
        m_cachedParts = wanted;
        return m_cachedDir.get();
    }

    bool WriteFile(qint64 index, int parent, const QByteArray &leaf)
    {
        const Entry &entry = m_archive.m_entries.at(index);
        // A file (or link) of that name is replaced, never written into.
        if (::unlinkat(parent, leaf.constData(), 0) != 0 && errno != ENOENT && errno != EISDIR)
            return m_archive.Fail(entry.name + QStringLiteral(": ") + ErrnoText(errno));
        // O_EXCL with O_NOFOLLOW also fails on anything placed there after the unlink, so only a
        // file this call created is written.
        Fd out(::openat(parent, leaf.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out.valid())
            return m_archive.Fail(entry.name + QStringLiteral(": ") + ErrnoText(errno));
        // The libzip index equals the m_entries index, since OpenZip filled the list in the
        // archive's order.
        handles::ZipFile in(zip_fopen_index(m_archive.m_zip.get(), zip_uint64_t(index), 0));
        if (!in)
            return m_archive.Fail(entry.name + QStringLiteral(": ")
                                  + QString::fromUtf8(zip_strerror(m_archive.m_zip.get())));
        if (m_buffer.empty())
            m_buffer.resize(kBufferSize);
        quint64 written = 0;
        for (;;) {
            if (Cancelled())
                return m_archive.Fail(QStringLiteral("cancelled"));
            const zip_int64_t got = zip_fread(in.get(), m_buffer.data(), m_buffer.size());
            if (got < 0)
                return m_archive.Fail(entry.name + QStringLiteral(": ")
                                      + QString::fromUtf8(zip_file_strerror(in.get())));
            if (got == 0)
                break;
            written += quint64(got);
            // Stops on the first read past the declared size, before writing it, so an entry
            // cannot write more than Unzip's total counted.
            if (written > entry.size)
                return m_archive.Fail(entry.name + QStringLiteral(": more data than the archive declares"));
            const char *p = m_buffer.data();
            zip_int64_t left = got;
            while (left > 0) {
                const ssize_t n = ::write(out.get(), p, size_t(left));
                if (n < 0) {
                    // An interrupted write is retried with the same pointer and count; a short
                    // write advances by what was taken.
                    if (errno == EINTR)
                        continue;
                    return m_archive.Fail(entry.name + QStringLiteral(": ") + ErrnoText(errno));
                }
                p += n;
                left -= n;
            }
            m_done += quint64(got);
            Report();
        }
        if (written != entry.size)
            return m_archive.Fail(entry.name + QStringLiteral(": less data than the archive declares"));
        // A failing close can be the first report of a full disk.
        if (::close(out.release()) != 0)
            return m_archive.Fail(entry.name + QStringLiteral(": ") + ErrnoText(errno));
        return true;
    }

    ZipArchive &m_archive;
    const ProgressFn &m_progress;
    const std::atomic_bool *m_cancel;
    Fd m_root;
    Fd m_cachedDir;
    QStringList m_cachedParts;
    std::vector<char> m_buffer;
    quint64 m_total = 0;
    quint64 m_done = 0;
    int m_lastPercent = -1;
};

ZipArchive::ZipArchive() = default;
ZipArchive::~ZipArchive() = default;

// Always false, so callers can end with return Fail(...).
bool ZipArchive::Fail(const QString &text)
{
    m_lastError = text;
    return false;
}

bool ZipArchive::OpenZip(const QString &path)
{
    // Drops any earlier archive and error first, so a failed open leaves the object with no
    // archive.
    Close();
    m_lastError.clear();
    // Only a regular file is read: a FIFO or device named like a package would block or worse.
    QString why;
    UniqueFd fd = OpenRegularFile(path, &why);
    if (!fd)
        return Fail(path + QStringLiteral(": ") + why);
    // libzip takes an empty file for an empty archive; a package file that holds nothing is damaged.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Fail(path + QStringLiteral(": ") + ErrnoText(errno));
    if (st.st_size == 0)
        return Fail(path + QStringLiteral(": empty file"));
    // fdopen takes over the descriptor, so fd gives it up only after fdopen succeeds and still
    // closes it on failure.
    FILE *file = ::fdopen(fd.get(), "rb");
    if (!file)
        return Fail(path + QStringLiteral(": ") + ErrnoText(errno));
    fd.release();
    zip_error_t error;
    zip_error_init(&error);
    // Length -1 reads to the end of the file.
    zip_source_t *source = zip_source_filep_create(file, 0, -1, &error);
    if (!source) {
        std::fclose(file);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return Fail(path + QStringLiteral(": ") + text);
    }
    // On success the archive owns the source; on failure the source is freed here, which also
    // closes file.
    handles::Zip zip(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!zip) {
        zip_source_free(source);
        const QString text = QString::fromUtf8(zip_error_strerror(&error));
        zip_error_fini(&error);
        return Fail(path + QStringLiteral(": ") + text);
    }
    zip_error_fini(&error);
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0)
        return Fail(path + QStringLiteral(": ") + QString::fromUtf8(zip_strerror(zip.get())));
    QList<Entry> entries;
    entries.reserve(count);
    for (zip_int64_t i = 0; i < count; ++i) {
        Entry entry;
        // A name libzip cannot give leaves the entry nameless, which Write refuses for a file.
        if (const char *name = zip_get_name(zip.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS))
            entry.name = QString::fromUtf8(name);
        entry.folder = entry.name.endsWith(QLatin1Char('/'));
        zip_stat_t entryStat;
        zip_stat_init(&entryStat);
        if (zip_stat_index(zip.get(), zip_uint64_t(i), 0, &entryStat) == 0 && (entryStat.valid & ZIP_STAT_SIZE))
            entry.size = entryStat.size;
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // Only Unix and macOS entries carry a file mode, in the upper 16 bits; e.g. 0xA1FF0000
        // holds mode 0120777, a link. Entries made elsewhere never count as links.
        if (zip_file_get_external_attributes(zip.get(), zip_uint64_t(i), 0, &opsys, &attributes) == 0
            && (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X))
            entry.symlink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
        entries << entry;
    }
    // Stored only once every entry is read, so a failure midway leaves the object closed.
    m_zip = std::move(zip);
    m_entries = std::move(entries);
    return true;
}

void ZipArchive::Close()
{
    m_zip.reset();
    m_entries.clear();
}

QString ZipArchive::EntryName(qint64 index) const
{
    // An index out of range gives an empty or false value instead of a failure.
    return ValidIndex(index) ? m_entries.at(index).name : QString();
}

void ZipArchive::SetEntryName(qint64 index, const QString &name)
{
    if (ValidIndex(index))
        m_entries[index].name = name;
}

bool ZipArchive::IsFolder(qint64 index) const
{
    return ValidIndex(index) && m_entries.at(index).folder;
}

bool ZipArchive::IsSymlink(qint64 index) const
{
    return ValidIndex(index) && m_entries.at(index).symlink;
}

quint64 ZipArchive::UncompressedSize(qint64 index) const
{
    return ValidIndex(index) ? m_entries.at(index).size : 0;
}

void ZipArchive::SetLeftOut(qint64 index, bool leftOut)
{
    if (ValidIndex(index))
        m_entries[index].leftOut = leftOut;
}

bool ZipArchive::IsEscapingName(const QString &name)
{
    if (name.startsWith(QLatin1Char('/')))
        return true;
    const QStringList parts = name.split(QLatin1Char('/'));
    // Only a whole ".." part counts: "a..b" passes and "a/../b" fails; a backslash is no separator
    // here.
    return parts.contains(QStringLiteral(".."));
}

bool ZipArchive::ReadEntry(qint64 index, QByteArray &content, qint64 maxBytes)
{
    content.clear();
    if (!m_zip || !ValidIndex(index))
        return Fail(QStringLiteral("no such entry"));
    const Entry &entry = m_entries.at(index);
    // Checked on the declared size before any memory is allocated.
    if (entry.size > quint64(maxBytes))
        return Fail(entry.name + QStringLiteral(": too large"));
    handles::ZipFile in(zip_fopen_index(m_zip.get(), zip_uint64_t(index), 0));
    if (!in)
        return Fail(entry.name + QStringLiteral(": ") + QString::fromUtf8(zip_strerror(m_zip.get())));
    content.resize(qsizetype(entry.size));
    qint64 filled = 0;
    for (;;) {
        if (filled == content.size()) {
            // Read one byte past the declared size to catch an entry longer than it claims.
            char extra = 0;
            const zip_int64_t got = zip_fread(in.get(), &extra, 1);
            if (got < 0)
                return Fail(entry.name + QStringLiteral(": ") + QString::fromUtf8(zip_file_strerror(in.get())));
            if (got > 0)
                return Fail(entry.name + QStringLiteral(": more data than the archive declares"));
            break;
        }
        const zip_int64_t got = zip_fread(in.get(), content.data() + filled, zip_uint64_t(content.size() - filled));
        if (got < 0)
            return Fail(entry.name + QStringLiteral(": ") + QString::fromUtf8(zip_file_strerror(in.get())));
        // Zero before the buffer is full means the entry ended early.
        if (got == 0)
            return Fail(entry.name + QStringLiteral(": less data than the archive declares"));
        filled += got;
    }
    return true;
}

bool ZipArchive::ExtractEntry(qint64 index, const QString &folder)
{
    if (!m_zip || !ValidIndex(index))
        return Fail(QStringLiteral("no such entry"));
    const ProgressFn none;
    Writer writer(*this, none, nullptr);
    return writer.Open(folder) && writer.Write(index);
}

bool ZipArchive::Unzip(const QString &folder, const ProgressFn &progress, const std::atomic_bool *cancel)
{
    if (!m_zip)
        return Fail(QStringLiteral("no archive open"));
    Writer writer(*this, progress, cancel);
    if (!writer.Open(folder))
        return false;
    quint64 total = 0;
    // Declared sizes of files not left out; folder entries add nothing.
    for (const Entry &entry : std::as_const(m_entries))
        if (!entry.leftOut && !entry.folder)
            total += entry.size;
    writer.SetTotal(total);
    // A non-empty total reports 0 at the start; the Report after the loop then gives 100 for a
    // zero total, which skips this one.
    if (total > 0)
        writer.Report();
    for (qint64 i = 0; i < m_entries.size(); ++i) {
        // Cancel is checked between entries as well as between reads inside a file.
        if (writer.Cancelled())
            return Fail(QStringLiteral("cancelled"));
        // A left-out entry is skipped without any check, even when its name would escape.
        if (m_entries.at(i).leftOut)
            continue;
        if (!writer.Write(i))
            return false;
    }
    writer.Report();
    return true;
}

QString ZipEntry::FileName() const
{
    // ZipEntry forwards each call to its archive with its index, so the archive must outlive it.
    return m_archive->EntryName(m_index);
}
void ZipEntry::SetFileName(const QString &name)
{
    m_archive->SetEntryName(m_index, name);
}
bool ZipEntry::IsFolder() const
{
    return m_archive->IsFolder(m_index);
}
bool ZipEntry::IsSymlink() const
{
    return m_archive->IsSymlink(m_index);
}
quint64 ZipEntry::UncompressedSize() const
{
    return m_archive->UncompressedSize(m_index);
}
bool ZipEntry::Extract(const QString &folder)
{
    return m_archive->ExtractEntry(m_index, folder);
}
