/*
 * Reads the "FileVersion" text out of a Windows program file, taking the file a small piece at a
 * time. PeReader checks the DOS and NT headers and keeps the section table and the resource
 * directory's address. It then walks the resource tree by type, name and language down to one data
 * entry and reads that block. ParseBlock, Child and Find walk the nested version blocks inside
 * those bytes, and QueryFileVersion picks the string table named by the first translation that has
 * one. Every file read goes through PeReader::Read, and every block offset is clamped to its
 * parent, so bad input ends in empty text.
 */
#include "envcheck/versioninfo.h"

#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QtEndian>

#include <algorithm>
#include <optional>

namespace {

constexpr quint32 kVersionResourceType = 16; // RT_VERSION
constexpr quint32 kVersionInfoId = 1;        // VS_VERSION_INFO
// Both bits have the same value but different meanings: in an entry's target it marks a
// subdirectory, and in its name it marks a named entry rather than an ID.
constexpr quint32 kSubdirectoryBit = 0x80000000u;
constexpr quint32 kNamedEntryBit = 0x80000000u;
// A version block's length is a 16-bit field, so the resource never needs more than this.
constexpr quint32 kMaxVersionResource = 0x10000;
constexpr quint16 kTextValue = 1;

// The caller must keep offset + 2 (offset + 4 for U32) inside data, because these helpers read
// without checking.
quint16 U16(const QByteArray &data, qsizetype offset)
{
    return qFromLittleEndian<quint16>(data.constData() + offset);
}

quint32 U32(const QByteArray &data, qsizetype offset)
{
    return qFromLittleEndian<quint32>(data.constData() + offset);
}

// Rounds up to the next multiple of 4: 5 gives 8, and 8 stays 8.
qsizetype Align4(qsizetype offset)
{
    return (offset + 3) & ~qsizetype(3);
}

// The parts of a PE file that lead to its version resource.
class PeReader {
public:
    // The size is taken once, and a size of -1 from QFile makes every Read fail.
    explicit PeReader(QFile &file) : m_file(file), m_size(file.size()) {}

    std::optional<QByteArray> VersionResource();

private:
    struct Section {
        quint32 virtualAddress;
        quint32 rawSize;
        quint32 rawOffset;
    };
    struct DirectoryEntry {
        quint32 name;
        quint32 target;
    };

    bool ReadHeaders();
    std::optional<QByteArray> Read(quint64 offset, quint64 length);
    std::optional<QByteArray> ReadRva(quint64 rva, quint64 length);
    std::optional<QList<DirectoryEntry>> ReadDirectory(quint32 offset);

    QFile &m_file;
    qint64 m_size;
    // The section table and the resource address are filled by ReadHeaders, so ReadRva and
    // ReadDirectory give nothing useful until it has returned true.
    QList<Section> m_sections;
    quint32 m_resourceRva = 0;
};

// Exactly `length` bytes at `offset`, or nothing when the file is shorter.
std::optional<QByteArray> PeReader::Read(quint64 offset, quint64 length)
{
    // The test is written as length > size - offset rather than offset + length > size, so a huge
    // length read from the file cannot wrap around. The seek only runs once the range is known to
    // lie in the file.
    if (m_size < 0 || offset > quint64(m_size) || length > quint64(m_size) - offset || !m_file.seek(qint64(offset)))
        return std::nullopt;
    QByteArray data = m_file.read(qint64(length));
    if (quint64(data.size()) != length)
        return std::nullopt;
    return data;
}

// Bytes at a relative virtual address; the whole range must lie in one section's data in the file.
std::optional<QByteArray> PeReader::ReadRva(quint64 rva, quint64 length)
{
    // Sections are tried in table order, and the first one whose file data holds the whole range
    // wins. For example, with a section at address 0x2000 and 0x400 raw bytes, address 0x2100 with
    // length 0x10 reads at rawOffset + 0x100. A range that runs past a section's raw size is not
    // read from it.
    for (const Section &section : m_sections) {
        if (rva < section.virtualAddress)
            continue;
        const quint64 inSection = rva - section.virtualAddress;
        if (inSection + length <= section.rawSize)
            return Read(quint64(section.rawOffset) + inSection, length);
    }
    return std::nullopt;
}

bool PeReader::ReadHeaders()
{
    const std::optional<QByteArray> dos = Read(0, 64);
    if (!dos || !dos->startsWith("MZ"))
        return false;
    // The 32-bit value at 0x3C of the DOS header gives where the "PE" signature starts. The 24
    // bytes read there hold the section count at 6 and the size of the following header at 20.
    const quint64 ntOffset = U32(*dos, 0x3C);
    const std::optional<QByteArray> nt = Read(ntOffset, 24);
    if (!nt || !nt->startsWith(QByteArray("PE\0\0", 4)))
        return false;
    const quint16 sectionCount = U16(*nt, 6);
    const quint16 optionalSize = U16(*nt, 20);
    const std::optional<QByteArray> optional = Read(ntOffset + 24, optionalSize);
    // At least two bytes are needed for the magic value that the switch below reads.
    if (!optional || optionalSize < 2)
        return false;

    // Where the data directories start and where their count is, for PE32 and PE32+.
    qsizetype countOffset = 0;
    qsizetype directoriesOffset = 0;
    switch (U16(*optional, 0)) {
    case 0x10b:
        countOffset = 92;
        directoriesOffset = 96;
        break;
    case 0x20b:
        countOffset = 108;
        directoriesOffset = 112;
        break;
    default:
        return false;
    }
    // The resource directory is data directory 2, and each directory is 8 bytes, address then
    // size. For PE32 it lies at 96 + 16 = 112, so the header must be at least 120 bytes long and
    // declare at least 3 directories.
    const qsizetype resourceEntry = directoriesOffset + qsizetype(2) * 8;
    if (optionalSize < resourceEntry + 8 || U32(*optional, countOffset) < 3)
        return false;
    m_resourceRva = U32(*optional, resourceEntry);
    // A zero address or a zero size both mean the file has no resources.
    if (m_resourceRva == 0 || U32(*optional, resourceEntry + 4) == 0)
        return false;

    // The section table follows directly after that header, with 40 bytes per section. A file too
    // short for the declared count fails here instead of yielding a partial table.
    const std::optional<QByteArray> table = Read(ntOffset + 24 + optionalSize, quint64(sectionCount) * 40);
    if (!table)
        return false;
    for (qsizetype at = 0; at < table->size(); at += 40)
        m_sections.append({U32(*table, at + 12), U32(*table, at + 16), U32(*table, at + 20)});
    return true;
}

// The entries of the resource directory `offset` bytes into the resource data.
std::optional<QList<PeReader::DirectoryEntry>> PeReader::ReadDirectory(quint32 offset)
{
    // Offsets in directory entries count from the start of the resource directory, so each one is
    // added to m_resourceRva.
    const quint64 rva = quint64(m_resourceRva) + offset;
    const std::optional<QByteArray> header = ReadRva(rva, 16);
    if (!header)
        return std::nullopt;
    // Named entries and ID entries are counted together, and each takes 8 bytes after the 16-byte
    // header. Even the largest count stays below about 1 MB, and it must still fit inside one
    // section.
    const quint64 count = quint64(U16(*header, 12)) + U16(*header, 14);
    const std::optional<QByteArray> raw = ReadRva(rva + 16, count * 8);
    if (!raw)
        return std::nullopt;
    QList<DirectoryEntry> entries;
    for (qsizetype at = 0; at < raw->size(); at += 8)
        entries.append({U32(*raw, at), U32(*raw, at + 4)});
    return entries;
}

// Resource type 16, then name 1 (else the first name), then the first language: the block that
// Windows hands to its version calls.
std::optional<QByteArray> PeReader::VersionResource()
{
    if (!ReadHeaders())
        return std::nullopt;

    const auto types = ReadDirectory(0);
    if (!types)
        return std::nullopt;
    // Only an entry that leads to a subdirectory can go further; a leaf at the type level is
    // passed over.
    const auto type = std::find_if(types->cbegin(), types->cend(), [](const DirectoryEntry &e) {
        return e.name == kVersionResourceType && (e.target & kSubdirectoryBit);
    });
    if (type == types->cend())
        return std::nullopt;

    const auto names = ReadDirectory(type->target & ~kSubdirectoryBit);
    if (!names || names->isEmpty())
        return std::nullopt;
    auto name = std::find_if(names->cbegin(), names->cend(), [](const DirectoryEntry &e) {
        return !(e.name & kNamedEntryBit) && e.name == kVersionInfoId;
    });
    // When no entry has ID 1, the first name entry is taken, whatever its name.
    if (name == names->cend())
        name = names->cbegin();
    if (!(name->target & kSubdirectoryBit))
        return std::nullopt;

    const auto languages = ReadDirectory(name->target & ~kSubdirectoryBit);
    // The language level must end in a data entry, not in a further directory.
    if (!languages || languages->isEmpty() || (languages->first().target & kSubdirectoryBit))
        return std::nullopt;
    // A data entry is 16 bytes: an address of the data at 0, which is used as a full RVA at the
    // end, and its size at 4.
    const std::optional<QByteArray> dataEntry = ReadRva(quint64(m_resourceRva) + languages->first().target, 16);
    if (!dataEntry)
        return std::nullopt;
    // The size comes from the file, so it is capped before any read is sized by it.
    const quint32 size = std::min(U32(*dataEntry, 4), kMaxVersionResource);
    if (size == 0)
        return std::nullopt;
    return ReadRva(U32(*dataEntry, 0), size);
}

// One block of a version resource: length, value length, type, zero-ended UTF-16 key, the value and
// the child blocks, each starting on a 4-byte boundary. Offsets are into the resource.
struct VersionBlock {
    // The block's end is begin + length. The value bounds and childrenBegin are clamped to it, so
    // childrenBegin equals end when the block has no room for children.
    qsizetype end = 0;
    QString key;
    qsizetype valueBegin = 0;
    qsizetype valueEnd = 0;
    qsizetype childrenBegin = 0;
};

std::optional<VersionBlock> ParseBlock(const QByteArray &data, qsizetype begin, qsizetype limit)
{
    if (limit - begin < 6)
        return std::nullopt;
    const quint16 length = U16(data, begin);
    // The length must cover the three 16-bit header fields and stay inside the parent; a block
    // that runs past its parent is rejected, not cut short.
    if (length < 6 || length > limit - begin)
        return std::nullopt;
    VersionBlock block;
    block.end = begin + length;
    qsizetype at = begin + 6;
    // A key with no zero unit before the block's end rejects the whole block.
    for (;; at += 2) {
        if (at + 2 > block.end)
            return std::nullopt;
        const quint16 unit = U16(data, at);
        if (unit == 0)
            break;
        block.key += QChar(unit);
    }
    const quint16 valueLength = U16(data, begin + 2);
    // Type 1 counts the value in UTF-16 units, anything else in bytes. For example, a block at
    // offset 0 with key "FileVersion" (11 units) has its zero unit at 28; 30 rounds up to 32, and
    // a text value length of 8 gives bytes 32 to 48.
    const qsizetype valueBytes = U16(data, begin + 4) == kTextValue ? 2 * qsizetype(valueLength) : valueLength;
    block.valueBegin = std::min(Align4(at + 2), block.end);
    block.valueEnd = std::min(block.valueBegin + valueBytes, block.end);
    block.childrenBegin = std::min(Align4(block.valueEnd), block.end);
    return block;
}

// The first child whose key matches, compared without regard to case as the Windows calls do.
std::optional<VersionBlock> Child(const QByteArray &data, const VersionBlock &parent, QStringView key)
{
    // An unparsable child ends the search with nothing, instead of skipping to the next sibling.
    for (qsizetype at = parent.childrenBegin; at < parent.end;) {
        std::optional<VersionBlock> child = ParseBlock(data, at, parent.end);
        if (!child)
            return std::nullopt;
        if (child->key.compare(key, Qt::CaseInsensitive) == 0)
            return child;
        // The next sibling starts at this block's end rounded up to 4; once that reaches the
        // parent's end, the loop stops.
        at = Align4(child->end);
    }
    return std::nullopt;
}

std::optional<VersionBlock> Find(const QByteArray &data, const VersionBlock &root, const QStringList &path)
{
    // An empty path gives the root itself.
    std::optional<VersionBlock> block = root;
    for (const QString &key : path) {
        block = Child(data, *block, key);
        if (!block)
            break;
    }
    return block;
}

QString QueryFileVersion(const QByteArray &resource)
{
    const std::optional<VersionBlock> root = ParseBlock(resource, 0, resource.size());
    if (!root)
        return {};
    const std::optional<VersionBlock> translations = Find(
        resource, *root, {QStringLiteral("VarFileInfo"), QStringLiteral("Translation")});
    if (!translations)
        return {};
    // Each translation is four bytes, language then code page, so the units 0x0409 and 0x04B0 name
    // the table "040904B0". Bytes left over that are shorter than a whole translation are ignored.
    for (qsizetype at = translations->valueBegin; at + 4 <= translations->valueEnd; at += 4) {
        const QString table = QStringLiteral("%1%2")
                                  .arg(U16(resource, at), 4, 16, QLatin1Char('0'))
                                  .arg(U16(resource, at + 2), 4, 16, QLatin1Char('0'))
                                  .toUpper();
        const std::optional<VersionBlock> version = Find(
            resource, *root, {QStringLiteral("StringFileInfo"), table, QStringLiteral("FileVersion")});
        // A translation without its string table or without a "FileVersion" entry moves on to the
        // next one.
        if (!version)
            continue;
        QString text;
        // The text stops at the first zero unit or at the value's end, whichever comes first.
        for (qsizetype p = version->valueBegin; p + 2 <= version->valueEnd && U16(resource, p) != 0; p += 2)
            text += QChar(U16(resource, p));
        return text;
    }
    return {};
}

} // namespace

QString FileVersionText(const QString &path)
{
    // Only a regular file is opened: a pipe or device at the path would block or never end.
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // PeReader holds a reference to file, which outlives the temporary reader here.
    const std::optional<QByteArray> resource = PeReader(file).VersionResource();
    return resource ? QueryFileVersion(*resource) : QString();
}
