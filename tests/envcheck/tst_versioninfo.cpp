/*
 * Checks FileVersionText, which reads the FileVersion string from a PE program file's version
 * resource and gives empty text when the file, its headers or the resource cannot be used. Most
 * inputs come from PeFileWithVersion, which builds a program around a VersionResource of
 * translations and string tables, and Write saves each one under a new numbered name in one
 * temporary folder per test object. Cases cover which translation's table is chosen, paths that
 * are not programs with a version, a file built by the MinGW tools, every truncated length of a
 * good file, and headers with out-of-range counts, offsets and sizes.
 */
#include "envcheck/versioninfo.h"
#include "support/winefixture.h"

#include <QTemporaryDir>
#include <QtTest>

// Registers VersionResource with the meta-type system so it can be a QTest data column.
Q_DECLARE_METATYPE(VersionResource)

namespace {
// String table keys are the language and code page as eight hex digits: 0x0419 and 0x04E3 give
// 041904E3, matching the first translation in TwoTranslations.
const QString kFirst = QStringLiteral("041904E3");
const QString kSecond = QStringLiteral("040904B0");

// Russian first, without FileVersion; English second, with it.
VersionResource TwoTranslations()
{
    // The first list holds the translations in search order; the second holds the string tables
    // keyed by the matching hex text.
    return {{{0x0419, 0x04E3}, {0x0409, 0x04B0}},
            {{kFirst, {{QStringLiteral("ProductVersion"), QStringLiteral("1.0")}}},
             {kSecond, {{QStringLiteral("FileVersion"), QStringLiteral("12.13.2.3")}}}}};
}
} // namespace

class TestVersionInfo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs before each test function; Write and several data rows depend on the shared folder
    // existing.
    void init() { QVERIFY(m_dir.isValid()); }
    void versionOfResource_data();
    void versionOfResource();
    void notAProgramWithVersion_data();
    void notAProgramWithVersion();
    void programFromWindowsToolchain();
    void truncatedFileNeverReadsPastItsEnd();
    void damagedHeadersGiveEmptyText_data();
    void damagedHeadersGiveEmptyText();

private:
    QString Write(const QByteArray &content);
    // Shared by every test of this object, so files written while building data rows are still
    // there when their test runs.
    QTemporaryDir m_dir;
    // Counts files written so far; each Write takes the next number, so no earlier path is
    // overwritten.
    int m_files = 0;
};

// Returns an empty path when the file cannot be opened or not all bytes are written.
QString TestVersionInfo::Write(const QByteArray &content)
{
    const QString path = m_dir.filePath(QStringLiteral("file%1.exe").arg(++m_files));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return {};
    return path;
}

// Each row gives a resource, the PeKind stored as an int and cast back in the test, and the
// expected text.
void TestVersionInfo::versionOfResource_data()
{
    QTest::addColumn<VersionResource>("resource");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("expected");

    QTest::newRow("first translation lacks FileVersion, second has it")
        << TwoTranslations() << int(PeKind::Pe32) << QStringLiteral("12.13.2.3");
    QTest::newRow("64-bit program file") << TwoTranslations() << int(PeKind::Pe32Plus) << QStringLiteral("12.13.2.3");

    VersionResource both = TwoTranslations();
    // Gives the first translation's table a FileVersion too, so both could answer and the first
    // one listed wins.
    both.tables[0].strings << qMakePair(QStringLiteral("FileVersion"), QStringLiteral("2.3.3.0"));
    QTest::newRow("the first translation wins") << both << int(PeKind::Pe32) << QStringLiteral("2.3.3.0");

    VersionResource reversed = TwoTranslations();
    // Swaps only the translation list; tables are looked up by the key each translation names, not
    // by their position.
    std::swap(reversed.translations[0], reversed.translations[1]);
    QTest::newRow("order of translations, not of tables")
        << reversed << int(PeKind::Pe32) << QStringLiteral("12.13.2.3");

    // Language 0 with code page 0x04B0 gives the key 000004B0: each half is padded to four hex
    // digits.
    const VersionResource neutral{
        {{0x0000, 0x04B0}}, {{QStringLiteral("000004B0"), {{QStringLiteral("FileVersion"), QStringLiteral("7.0")}}}}};
    QTest::newRow("language 0 pads with zeros") << neutral << int(PeKind::Pe32) << QStringLiteral("7.0");

    VersionResource lowerCase = SimpleVersion(QStringLiteral("5.1"));
    // The table key is matched without regard to the case of its hex letters.
    lowerCase.tables[0].key = QStringLiteral("040904b0");
    QTest::newRow("table key in lower case") << lowerCase << int(PeKind::Pe32) << QStringLiteral("5.1");

    QTest::newRow("Cyrillic text") << SimpleVersion(QStringLiteral("версия 1")) << int(PeKind::Pe32)
                                   << QStringLiteral("версия 1");
    // An empty FileVersion is found and gives empty text, the same as not finding one.
    QTest::newRow("empty string is a found string") << SimpleVersion(QString()) << int(PeKind::Pe32) << QString();

    VersionResource noTranslations = TwoTranslations();
    noTranslations.translations.clear();
    // With no translations, no table is reached even though one holds FileVersion.
    QTest::newRow("no translation list entries") << noTranslations << int(PeKind::Pe32) << QString();

    VersionResource noTable = TwoTranslations();
    // Leaves only the first table, which has ProductVersion but no FileVersion.
    noTable.tables.removeLast();
    QTest::newRow("no translation has FileVersion") << noTable << int(PeKind::Pe32) << QString();
}

void TestVersionInfo::versionOfResource()
{
    QFETCH(VersionResource, resource);
    QFETCH(int, kind);
    QFETCH(QString, expected);
    const QString text = FileVersionText(Write(PeFileWithVersion(resource, PeKind(kind))));
    QCOMPARE(text, expected);
}

// Rows that must all give empty text; Write runs while the rows are built, so those files exist
// when the test runs.
void TestVersionInfo::notAProgramWithVersion_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty path") << QString();
    QTest::newRow("no file") << QStringLiteral("/nonexistent/iTunes.exe");
    QTest::newRow("a folder") << QDir::tempPath();
    // A device that never ends, so reading must be bounded rather than run to end of file.
    QTest::newRow("a device") << QStringLiteral("/dev/zero");
    QTest::newRow("program without resources") << Write(PeFileWithoutResources());
    // Starts with the two bytes MZ but is too short and not laid out as a program.
    QTest::newRow("text file") << Write("MZ is not enough\n");
    QTest::newRow("empty file") << Write(QByteArray());
}

void TestVersionInfo::notAProgramWithVersion()
{
    QFETCH(QString, path);
    QCOMPARE(FileVersionText(path), QString());
}

// A program file made by the MinGW resource compiler and linker, not by this test's own writer.
void TestVersionInfo::programFromWindowsToolchain()
{
    // The script mirrors TwoTranslations: the first table lacks FileVersion and the Translation
    // value lists it first.
    const QString rc = m_dir.filePath(QStringLiteral("version.rc"));
    QFile script(rc);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(
        "1 VERSIONINFO\n"
        "FILEVERSION 12,13,2,3\n"
        "BEGIN\n"
        "  BLOCK \"StringFileInfo\"\n"
        "  BEGIN\n"
        "    BLOCK \"041904E3\"\n"
        "    BEGIN\n"
        "      VALUE \"ProductVersion\", \"1.0\"\n"
        "    END\n"
        "    BLOCK \"040904B0\"\n"
        "    BEGIN\n"
        "      VALUE \"CompanyName\", \"Apple Inc.\"\n"
        "      VALUE \"FileVersion\", \"12.13.2.3\"\n"
        "    END\n"
        "  END\n"
        "  BLOCK \"VarFileInfo\"\n"
        "  BEGIN\n"
        "    VALUE \"Translation\", 0x419, 0x4E3, 0x409, 0x4B0\n"
        "  END\n"
        "END\n");
    script.close();

    const QString object = m_dir.filePath(QStringLiteral("version.o"));
    const QString program = m_dir.filePath(QStringLiteral("iTunes.exe"));
    // windres turns the script into a COFF object and ld links it with entry point 0, giving a
    // program whose only content is the resource.
    const QList<QStringList> steps = {
        // The .rc file has no directives, so no C preprocessor is needed.
        {QStringLiteral("x86_64-w64-mingw32-windres"), QStringLiteral("--preprocessor=cat"), QStringLiteral("-O"),
         QStringLiteral("coff"), rc, QStringLiteral("-o"), object},
        {QStringLiteral("x86_64-w64-mingw32-ld"), QStringLiteral("--subsystem"), QStringLiteral("windows"),
         QStringLiteral("-e"), QStringLiteral("0"), object, QStringLiteral("-o"), program},
    };
    for (const QStringList &step : steps) {
        QProcess process;
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(step.first(), step.mid(1));
        // Waits up to 60 seconds; a tool that cannot be started also fails here.
        QVERIFY2(process.waitForFinished(60000), qPrintable(step.first() + QStringLiteral(" did not run")));
        // On a non-zero exit the merged output of the tool is shown as the failure message.
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 process.readAll().constData());
    }
    QCOMPARE(FileVersionText(program), QStringLiteral("12.13.2.3"));
}

// Every prefix of a good file either lacks part of the resource and gives empty text, or holds
// all of it and gives the version: never anything in between.
void TestVersionInfo::truncatedFileNeverReadsPastItsEnd()
{
    const QByteArray whole = PeFileWithVersion(TwoTranslations());
    // Offset of the version block in the built file plus its length, so every byte of the resource
    // lies below this size.
    const qsizetype resourceEnd = PeLayout::kVersionBlock + VersionBlock(TwoTranslations()).size();
    QCOMPARE(FileVersionText(Write(whole)), QStringLiteral("12.13.2.3"));
    // One file is rewritten for each length, from 0 up to one byte short of the whole file.
    const QString path = Write(QByteArray());
    for (qsizetype size = 0; size < whole.size(); ++size) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(whole.left(size)), size);
        file.close();
        const QString text = FileVersionText(path);
        if (size < resourceEnd)
            QVERIFY2(text.isEmpty(), qPrintable(QStringLiteral("%1 bytes gave %2").arg(size).arg(text)));
        else
            QCOMPARE(text, QStringLiteral("12.13.2.3"));
    }
}

// Each row copies the good file and overwrites one header field at a PeLayout offset; the row name
// gives the value's effect.
void TestVersionInfo::damagedHeadersGiveEmptyText_data()
{
    QTest::addColumn<QByteArray>("file");
    const QByteArray good = PeFileWithVersion(TwoTranslations());
    const qsizetype block = PeLayout::kVersionBlock;
    // Takes the change as a callable so each row can write a different field on its own copy of
    // the good file.
    auto damaged = [&good](auto change) {
        QByteArray file = good;
        change(file);
        return file;
    };

    // Points the header far past the end of the file.
    QTest::newRow("PE header beyond the end")
        << damaged([](QByteArray &f) { Put32(f, PeLayout::kNtHeaderOffset, 0xFFFFFFF0u); });
    QTest::newRow("65535 sections") << damaged([](QByteArray &f) { Put16(f, PeLayout::kSectionCount, 0xFFFF); });
    QTest::newRow("no sections") << damaged([](QByteArray &f) { Put16(f, PeLayout::kSectionCount, 0); });
    QTest::newRow("directory with 131070 entries")
        << damaged([](QByteArray &f) { Put32(f, PeLayout::kTypeDirectoryCounts, 0xFFFFFFFFu); });
    QTest::newRow("resource size of 4 GiB")
        << damaged([](QByteArray &f) { Put32(f, PeLayout::kDataEntrySize, 0xFFFFFFFFu); });
    // The block's first 16-bit word, its length, is set 4 bytes past the real block, beyond the
    // resource's end.
    QTest::newRow("version block longer than the resource")
        << damaged([block](QByteArray &f) { Put16(f, block, quint16(VersionBlock(TwoTranslations()).size() + 4)); });
    // A length of 4 is smaller than the block's own header.
    QTest::newRow("version block shorter than its header") << damaged([block](QByteArray &f) { Put16(f, block, 4); });
    QTest::newRow("key without its closing zero") << damaged([block](QByteArray &f) {
        // VS_VERSION_INFO's key runs into the fixed part, which is then all non-zero.
        f.replace(block + 6 + 30, 2 + 2 + 52, QByteArray(2 + 2 + 52, 'A'));
        // Sets the block length to 6 + 30 + 56 = 92, so the block ends right after the overwritten
        // bytes and the key has no terminator anywhere inside it.
        Put16(f, block, 6 + 30 + 56);
    });
}

void TestVersionInfo::damagedHeadersGiveEmptyText()
{
    QFETCH(QByteArray, file);
    QCOMPARE(FileVersionText(Write(file)), QString());
}

QTEST_GUILESS_MAIN(TestVersionInfo)
#include "tst_versioninfo.moc"
