#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

// Builds Windows program files that hold nothing but a version resource, and Wine prefixes around
// them, for the tests of the iTunes look-up.

struct VersionStringTable {
    QString key;                            // "041904E3"
    QList<QPair<QString, QString>> strings; // name, text
};

struct VersionResource {
    QList<QPair<quint16, quint16>> translations; // language, code page
    QList<VersionStringTable> tables;
};

enum class PeKind { Pe32, Pe32Plus };

// Fixed places in the built file, for tests that damage it.
namespace PeLayout {
constexpr qsizetype kNtHeaderOffset = 0x3C;                    // the DOS header's pointer to "PE\0\0"
constexpr qsizetype kSectionCount = 0x46;                      // 16 bits
constexpr qsizetype kResourceData = 0x200;                     // file offset of the resource section
constexpr qsizetype kTypeDirectoryCounts = kResourceData + 12; // named, then numbered entries
constexpr qsizetype kDataEntrySize = kResourceData + 0x48 + 4;
constexpr qsizetype kVersionBlock = kResourceData + 0x58;
} // namespace PeLayout

// Little-endian numbers written into a built file.
void Put16(QByteArray &data, qsizetype offset, quint16 value);
void Put32(QByteArray &data, qsizetype offset, quint32 value);

// A PE file with one resource section: type 16, name 1, language 0x0409, the version block.
QByteArray PeFileWithVersion(const VersionResource &resource, PeKind kind = PeKind::Pe32);
// A PE file with no sections and no resources.
QByteArray PeFileWithoutResources();

// The version block alone: VS_VERSION_INFO with its fixed part, StringFileInfo and VarFileInfo.
QByteArray VersionBlock(const VersionResource &resource);

// A version resource with one translation (0x0409, 0x04B0) and its FileVersion.
VersionResource SimpleVersion(const QString &fileVersion);

// Writes a Wine prefix into `dir`: system.reg with `systemReg` as its text after the header
// ("#arch=win64" when `win64`), and `files` (prefix-relative path, content) with their folders.
bool WriteWinePrefix(const QString &dir, bool win64, const QByteArray &systemReg,
                     const QList<QPair<QString, QByteArray>> &files = {});
