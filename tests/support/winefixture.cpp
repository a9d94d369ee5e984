/*
 * Builds PE executables in memory that carry a version resource, and writes a prefix folder with
 * system.reg and further files. VersionBlock nests the key/value blocks, ResourceSection places
 * them behind a fixed chain of directories, and PeFile wraps that section in headers and a section
 * table. Put16 and Put32 write little-endian values into bytes that already exist, so every buffer
 * is sized before it is filled.
 */
#include "support/winefixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>

// Nothing is appended: data must already hold offset + 2 bytes, just as Put32 needs offset + 4.
void Put16(QByteArray &data, qsizetype offset, quint16 value)
{
    qToLittleEndian<quint16>(value, data.data() + offset);
}

void Put32(QByteArray &data, qsizetype offset, quint32 value)
{
    qToLittleEndian<quint32>(value, data.data() + offset);
}

namespace {

// Appends zero bytes up to the next multiple of 4, so size 10 becomes 12, and a size already
// divisible by 4 stays as it is.
void Pad4(QByteArray &data)
{
    while (data.size() % 4)
        data.append('\0');
}

// Each UTF-16 unit is written low byte first, followed by a two-byte terminator, so "ab" becomes
// 61 00 62 00 00 00.
QByteArray Utf16z(const QString &text)
{
    QByteArray bytes;
    for (QChar c : text) {
        bytes.append(char(c.unicode() & 0xff));
        bytes.append(char(c.unicode() >> 8));
    }
    return bytes.append(2, '\0');
}

// One block: length, value length (characters for text, else bytes), type, key, value, children.
QByteArray Block(const QString &key, const QByteArray &value, quint16 valueLength, quint16 type,
                 const QList<QByteArray> &children = {})
{
    // The 6 header bytes start as zeros and are filled last, so the length covers key, padding,
    // value and all children; key "A" gives 6 + 4 = 10 bytes, padded to 12.
    QByteArray block(6, '\0');
    block += Utf16z(key);
    Pad4(block);
    block += value;
    // Padding goes before each child and not after the last one, so the recorded length ends at
    // the last child's final byte.
    for (const QByteArray &child : children) {
        Pad4(block);
        block += child;
    }
    Put16(block, 0, quint16(block.size()));
    Put16(block, 2, valueLength);
    Put16(block, 4, type);
    return block;
}

QByteArray TextBlock(const QString &key, const QString &text)
{
    // The value length counts characters including the terminator: "1.0" gives 4, although its
    // value takes 8 bytes.
    return Block(key, Utf16z(text), quint16(text.size() + 1), 1);
}

// The resource section: three directory levels, one data entry, then the version block.
QByteArray ResourceSection(const QByteArray &version, quint32 sectionRva)
{
    // The first 0x58 bytes hold three 0x18-byte directories at 0x00, 0x18 and 0x30, plus the
    // 16-byte data entry at 0x48; the version block follows at 0x58.
    QByteArray section(0x58, '\0');
    auto directory = [&section](qsizetype at, quint32 name, quint32 target) {
        Put16(section, at + 14, 1); // one numbered entry
        Put32(section, at + 16, name);
        Put32(section, at + 20, target);
    };
    // The first two targets carry the top bit and point at the next directory; the third points
    // plainly at the data entry.
    directory(0x00, 16, 0x80000000u | 0x18);
    directory(0x18, 1, 0x80000000u | 0x30);
    directory(0x30, 0x0409, 0x48);
    // The data entry holds an address, not a file offset: with sectionRva 0x1000 it is 0x1058.
    Put32(section, 0x48, sectionRva + 0x58);
    Put32(section, 0x4C, quint32(version.size()));
    return section + version;
}

QByteArray PeFile(const QByteArray &resourceSection, PeKind kind)
{
    constexpr quint32 kSectionRva = 0x1000;
    const bool plus = kind == PeKind::Pe32Plus;
    // The section table starts at 0x40 + 24 + 240 = 0x148 for Pe32Plus, or at 0x40 + 24 + 224 =
    // 0x138 otherwise.
    const quint16 optionalSize = plus ? 240 : 224;
    const qsizetype ntOffset = 0x40;
    const qsizetype optionalOffset = ntOffset + 24;
    const qsizetype sectionTable = optionalOffset + optionalSize;
    const bool hasSection = !resourceSection.isEmpty();

    // The header area is zeroed up to PeLayout::kResourceData, where the section's raw data begins
    // once it is appended.
    QByteArray file(PeLayout::kResourceData, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    Put32(file, PeLayout::kNtHeaderOffset, ntOffset);
    file.replace(ntOffset, 4, QByteArray("PE\0\0", 4));
    Put16(file, ntOffset + 4, plus ? 0x8664 : 0x14c);
    Put16(file, ntOffset + 6, hasSection ? 1 : 0);
    Put16(file, ntOffset + 20, optionalSize);
    Put16(file, ntOffset + 22, 0x0102);

    Put16(file, optionalOffset, plus ? 0x20b : 0x10b);
    Put32(file, optionalOffset + 32, 0x1000); // section alignment
    Put32(file, optionalOffset + 36, 0x200);  // file alignment
    Put32(file, optionalOffset + 56, kSectionRva + 0x1000);
    Put32(file, optionalOffset + 60, PeLayout::kResourceData);
    Put32(file, optionalOffset + (plus ? 108 : 92), 16);
    // Without resources, only the headers are returned, with a section count of 0 and a zero
    // resource directory entry.
    if (!hasSection)
        return file;

    // Entry 2 of the 8-byte directory entries gets the section's address and its unpadded size.
    const qsizetype resourceDirectory = optionalOffset + (plus ? 112 : 96) + 2 * 8;
    Put32(file, resourceDirectory, kSectionRva);
    Put32(file, resourceDirectory + 4, quint32(resourceSection.size()));

    QByteArray section = resourceSection;
    // Raw data is padded to the 0x200 file alignment set above; the section header records the
    // unpadded size at +8 and the padded size at +16.
    while (section.size() % 0x200)
        section.append('\0');
    file.replace(sectionTable, 8, QByteArray(".rsrc\0\0\0", 8));
    Put32(file, sectionTable + 8, quint32(resourceSection.size()));
    Put32(file, sectionTable + 12, kSectionRva);
    Put32(file, sectionTable + 16, quint32(section.size()));
    Put32(file, sectionTable + 20, PeLayout::kResourceData);
    Put32(file, sectionTable + 36, 0x40000040);
    return file + section;
}

} // namespace

QByteArray VersionBlock(const VersionResource &resource)
{
    // Of these 52 bytes, only the first two 32-bit words are set; the 52 reappears as the root's
    // value length.
    QByteArray fixed(52, '\0');
    Put32(fixed, 0, 0xFEEF04BD);
    Put32(fixed, 4, 0x00010000);

    QList<QByteArray> tables;
    for (const VersionStringTable &table : resource.tables) {
        QList<QByteArray> strings;
        for (const auto &[name, text] : table.strings)
            strings << TextBlock(name, text);
        tables << Block(table.key, {}, 0, 1, strings);
    }
    QByteArray translations;
    // Each pair adds 4 bytes, language then code page; SimpleVersion's single pair gives 4 bytes.
    for (const auto &[language, codePage] : resource.translations) {
        translations.append(4, '\0');
        Put16(translations, translations.size() - 4, language);
        Put16(translations, translations.size() - 2, codePage);
    }
    const QByteArray var = Block(QStringLiteral("Translation"), translations, quint16(translations.size()), 0);
    return Block(QStringLiteral("VS_VERSION_INFO"), fixed, 52, 0,
                 {Block(QStringLiteral("StringFileInfo"), {}, 0, 1, tables),
                  Block(QStringLiteral("VarFileInfo"), {}, 0, 1, {var})});
}

QByteArray PeFileWithVersion(const VersionResource &resource, PeKind kind)
{
    // 0x1000 matches kSectionRva in PeFile, so the data entry's address points inside the section
    // placed there.
    return PeFile(ResourceSection(VersionBlock(resource), 0x1000), kind);
}

QByteArray PeFileWithoutResources()
{
    return PeFile({}, PeKind::Pe32);
}

// One translation and one string table keyed to match it, holding a company name and the given
// FileVersion.
VersionResource SimpleVersion(const QString &fileVersion)
{
    return {{{0x0409, 0x04B0}},
            {{QStringLiteral("040904B0"),
              {{QStringLiteral("CompanyName"), QStringLiteral("Apple Inc.")},
               {QStringLiteral("FileVersion"), fileVersion}}}}};
}

bool WriteWinePrefix(const QString &dir, bool win64, const QByteArray &systemReg,
                     const QList<QPair<QString, QByteArray>> &files)
{
    QList<QPair<QString, QByteArray>> all = files;
    // system.reg is written first, so a files entry with the same name replaces it afterwards.
    all.prepend({QStringLiteral("system.reg"),
                 QByteArray("WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=")
                     + (win64 ? "win64" : "win32") + "\n\n" + systemReg});
    for (const auto &[relative, content] : all) {
        const QString path = dir + QLatin1Char('/') + relative;
        QFile file(path);
        // Parent folders are created for each file; the first failure returns false, and files
        // already written stay on disk.
        if (!QDir().mkpath(QFileInfo(path).path()) || !file.open(QIODevice::WriteOnly)
            || file.write(content) != content.size())
            return false;
    }
    return true;
}
