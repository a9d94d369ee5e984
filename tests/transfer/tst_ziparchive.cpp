/*
 * These tests exercise ZipArchive: opening archives and listing entries in stored order, renaming
 * entries before extraction, extracting everything or one entry, and reading one entry into memory
 * under a size cap. Other tests make unreadable or damaged archives fail, and check the
 * byte-weighted progress callback and the cancel flag. Entry names and symlinks that would leave
 * the target are refused, and so is writing through links already there. Each test builds an
 * archive with WriteZip from ZipEntrySpec lists, or with the zip tool for zip64. It then calls
 * OpenZip before any other call and checks the disk with PathsBelow and ReadAll.
 */
#include "support/testsupport.h"
#include "support/zipwriter.h"
#include "base/ziparchive.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

// Without this declaration, ZipEntrySpec could not serve as a QTest data column in
// refusesNamesThatLeaveTheTarget_data.
Q_DECLARE_METATYPE(ZipEntrySpec)

namespace {

// A SHA-256 of the whole file, used to show that renaming entries never rewrites the archive.
QByteArray Sha(const QString &path)
{
    return QCryptographicHash::hash(ReadAll(path), QCryptographicHash::Sha256);
}

// Bytes that deflate cannot shrink much, so compressed and uncompressed sizes stay close.
QByteArray Noise(qsizetype size, quint32 seed)
{
    // A linear congruential step modulo 2^32, relying on unsigned wrap-around. Only the high byte
    // is kept, because the low bits of such a sequence repeat quickly. The same seed always gives
    // the same bytes, so failures can be reproduced.
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = seed;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        data[i] = char(x >> 24);
    }
    return data;
}

} // namespace

class TestZipArchive : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsEntriesInArchiveOrder();
    void renamedEntriesAreExtractedUnderTheirNewNames();
    void extractEntryWritesThatEntryAlone();
    void readEntryKeepsTheContentInMemory();
    void unreadableArchives_data();
    void unreadableArchives();
    void damagedEntryDataFailsTheExtraction();
    void progressFollowsBytesNotEntries();
    void progressOfASingleLargeFileMovesInSteps();
    void cancelStopsTheExtraction();
    void refusesNamesThatLeaveTheTarget_data();
    void refusesNamesThatLeaveTheTarget();
    void neverWritesThroughALinkAlreadyInTheTarget();
    void readsZip64Archives();
};

void TestZipArchive::readsEntriesInArchiveOrder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    // The first entry sorts last by name, so a listing sorted by name instead of archive order
    // would fail the comparison.
    QVERIFY(WriteZip(path, {ZipEntrySpec::File(QStringLiteral("z-last-by-name.txt"), "z"),
                            ZipEntrySpec::Folder(QStringLiteral("Payload/")),
                            ZipEntrySpec::Symlink(QStringLiteral("link"), "/etc"),
                            ZipEntrySpec::File(QStringLiteral("Payload/Тест.app/файл"), "12345")}));
    ZipArchive zip;
    QVERIFY2(zip.OpenZip(path), qPrintable(zip.LastError()));
    QCOMPARE(zip.NumEntries(), 4);
    QStringList names;
    for (qint64 i = 0; i < zip.NumEntries(); ++i)
        names << zip.GetEntryByIndex(i).FileName();
    QCOMPARE(names, QStringList({QStringLiteral("z-last-by-name.txt"), QStringLiteral("Payload/"),
                                 QStringLiteral("link"), QStringLiteral("Payload/Тест.app/файл")}));
    QVERIFY(!zip.IsFolder(0));
    QVERIFY(zip.IsFolder(1));
    QVERIFY(zip.IsSymlink(2));
    QVERIFY(!zip.IsSymlink(3));
    // The value 5 is the length of "12345", the content of the Cyrillic-named file.
    QCOMPARE(zip.UncompressedSize(3), quint64(5));
}

void TestZipArchive::renamedEntriesAreExtractedUnderTheirNewNames()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(WriteZip(path, {ZipEntrySpec::Folder(QStringLiteral("Payload/")),
                            ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
                            ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), "plist"),
                            ZipEntrySpec::File(QStringLiteral("iTunesArtwork"), "art")}));
    const QByteArray before = Sha(path);
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    // An empty name makes extraction skip the entry: "Payload" never appears below the target.
    zip.SetEntryName(0, QString());
    // A rename through the entry handle from GetEntryByIndex takes effect just like SetEntryName.
    // Demo.app is created under its new name.
    zip.GetEntryByIndex(1).SetFileName(QStringLiteral("Demo.app/"));
    zip.SetEntryName(2, QStringLiteral("Demo.app/Info.plist"));
    QCOMPARE(zip.EntryName(2), QStringLiteral("Demo.app/Info.plist"));
    const QString target = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY2(zip.Unzip(target), qPrintable(zip.LastError()));
    QCOMPARE(PathsBelow(target), QStringList({QStringLiteral("Demo.app"), QStringLiteral("Demo.app/Info.plist"),
                                              QStringLiteral("iTunesArtwork")}));
    QCOMPARE(ReadAll(target + QStringLiteral("/Demo.app/Info.plist")), QByteArray("plist"));
    QCOMPARE(ReadAll(target + QStringLiteral("/iTunesArtwork")), QByteArray("art"));
    // Renames live only in the open ZipArchive, so the archive file keeps its exact bytes.
    QCOMPARE(Sha(path), before);
}

void TestZipArchive::extractEntryWritesThatEntryAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(WriteZip(
        path, {ZipEntrySpec::File(QStringLiteral("a/one"), "1"), ZipEntrySpec::File(QStringLiteral("a/two"), "2")}));
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    const QString target = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(target));
    // Extracting index 1 creates its parent folder "a" but not its sibling "a/one".
    QVERIFY(zip.GetEntryByIndex(1).Extract(target));
    QCOMPARE(PathsBelow(target), QStringList({QStringLiteral("a"), QStringLiteral("a/two")}));
    QCOMPARE(ReadAll(target + QStringLiteral("/a/two")), QByteArray("2"));
}

void TestZipArchive::readEntryKeepsTheContentInMemory()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    const QByteArray big = Noise(300000, 7);
    QVERIFY(
        WriteZip(path, {ZipEntrySpec::File(QStringLiteral("big"), big), ZipEntrySpec::File(QStringLiteral("empty"))}));
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    QByteArray content;
    // The cap of 1 << 20 (1,048,576 bytes) is above the 300,000-byte entry, so the read succeeds.
    // The cap of 1000 below is under it, so that read fails.
    QVERIFY(zip.ReadEntry(0, content, 1 << 20));
    QCOMPARE(content, big);
    QVERIFY(zip.ReadEntry(1, content, 1 << 20));
    QVERIFY(content.isEmpty());
    QVERIFY(!zip.ReadEntry(0, content, 1000)); // above the limit
    // Reading into memory leaves nothing on disk beside the archive.
    QCOMPARE(PathsBelow(dir.path()), QStringList({QStringLiteral("a.zip")}));
}

void TestZipArchive::unreadableArchives_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    // These two rows share empty content. The exists flag decides whether the file is created at
    // all.
    QTest::newRow("missing file") << QByteArray() << false;
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("not a zip") << QByteArray("this is plain text, no archive at all\n") << true;
    // Eight bytes of a local header and nothing more, so the archive has no central directory to
    // list.
    QTest::newRow("local header only") << QByteArray("PK\x03\x04\x14\x00\x00\x00", 8) << true;
}

void TestZipArchive::unreadableArchives()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("bad.ipa"));
    if (exists) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    ZipArchive zip;
    QVERIFY(!zip.OpenZip(path));
    QVERIFY(!zip.IsOpen());
    QCOMPARE(zip.NumEntries(), 0);
    // The error text names the archive's path in every row.
    QVERIFY(zip.LastError().contains(path));
}

void TestZipArchive::damagedEntryDataFailsTheExtraction()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    ZipEntrySpec stored = ZipEntrySpec::File(QStringLiteral("data.bin"),
                                             QByteArray(4000, 'A') + "MARK" + QByteArray(4000, 'B'));
    // Stored without compression, "MARK" appears verbatim in the archive bytes, so it can be found
    // and altered in place.
    stored.compress = false;
    QVERIFY(WriteZip(path, {stored, ZipEntrySpec::File(QStringLiteral("after"), "x")}));
    QByteArray bytes = ReadAll(path);
    const qsizetype at = bytes.indexOf("MARK");
    QVERIFY(at > 0);
    bytes[at] = 'N'; // the stored CRC no longer matches
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();

    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    const QString target = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(target));
    // Extraction stops at the first bad entry. The later entry "after" is never written, and the
    // error names the damaged entry.
    QVERIFY(!zip.Unzip(target));
    QVERIFY(zip.LastError().contains(QStringLiteral("data.bin")));
    QVERIFY(!QFile::exists(target + QStringLiteral("/after")));
    QByteArray content;
    // ReadEntry checks the same CRC and rejects the damaged data.
    QVERIFY(!zip.ReadEntry(0, content, 1 << 20));
}

void TestZipArchive::progressFollowsBytesNotEntries()
{
    // One large file, then many tiny ones: by bytes the large file is nearly all of the work.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    // 3 << 20 is 3,145,728 noise bytes against 60 one-byte files. The small files are about 0.002%
    // of all bytes, so every report taken once one of them exists must be at least 99.
    QList<ZipEntrySpec> entries{ZipEntrySpec::File(QStringLiteral("big"), Noise(3 << 20, 1))};
    for (int i = 0; i < 60; ++i)
        entries << ZipEntrySpec::File(QStringLiteral("small/%1").arg(i), "x");
    QVERIFY(WriteZip(path, entries));
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    const QString target = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(target));
    QList<int> reports;
    QList<int> smallFilesSeen;
    QVERIFY(zip.Unzip(target, [&](int percent) {
        reports << percent;
        // The count of small files already on disk at each report lets the loop below match
        // figures to stages of the extraction.
        smallFilesSeen << int(QDir(target + QStringLiteral("/small")).entryList(QDir::Files).size());
    }));
    QVERIFY(reports.size() >= 3);
    QCOMPARE(reports.first(), 0);
    QCOMPARE(reports.last(), 100);
    for (qsizetype i = 1; i < reports.size(); ++i) {
        // Progress starts at 0, ends at 100 and never repeats a figure.
        QVERIFY2(reports.at(i) > reports.at(i - 1), "each report is a new, larger figure");
        if (smallFilesSeen.at(i) > 0)
            QVERIFY2(reports.at(i) >= 99, "the tiny files are the last percent of the bytes");
    }
    QCOMPARE(QDir(target + QStringLiteral("/small")).entryList(QDir::Files).size(), 60);
}

void TestZipArchive::progressOfASingleLargeFileMovesInSteps()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    // 5 << 20 bytes in one entry. More than three reports shows that progress moves inside an
    // entry, not only between entries.
    const QByteArray data = Noise(5 << 20, 2);
    QVERIFY(WriteZip(path, {ZipEntrySpec::File(QStringLiteral("only"), data)}));
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    QList<int> reports;
    QVERIFY(zip.Unzip(dir.path(), [&](int percent) { reports << percent; }));
    QVERIFY2(reports.size() > 3, "a single entry still reports its way through");
    QCOMPARE(reports.last(), 100);
    QCOMPARE(ReadAll(dir.filePath(QStringLiteral("only"))), data);

    // folders only: nothing to weigh, but the end is still reported once
    const QString folders = dir.filePath(QStringLiteral("f.zip"));
    QVERIFY(
        WriteZip(folders, {ZipEntrySpec::Folder(QStringLiteral("a")), ZipEntrySpec::Folder(QStringLiteral("a/b"))}));
    // Opening another archive on the same object replaces the earlier one.
    QVERIFY(zip.OpenZip(folders));
    reports.clear();
    QVERIFY(zip.Unzip(dir.path(), [&](int percent) { reports << percent; }));
    // With zero bytes to weigh, no 0 is reported, only a single 100.
    QCOMPARE(reports, QList<int>{100});
    QVERIFY(QFileInfo(dir.filePath(QStringLiteral("a/b"))).isDir());
}

void TestZipArchive::cancelStopsTheExtraction()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(WriteZip(path, {ZipEntrySpec::File(QStringLiteral("first"), Noise(4 << 20, 3)),
                            ZipEntrySpec::File(QStringLiteral("second"), "2")}));
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    // Unzip receives a pointer to the flag and checks it during extraction. The callback sets the
    // flag at the first nonzero report.
    std::atomic_bool cancel = false;
    QList<int> reports;
    const bool done = zip.Unzip(
        dir.path(),
        [&](int percent) {
            reports << percent;
            if (percent > 0)
                cancel = true;
        },
        &cancel);
    // The cancelled Unzip returns false, never writes "second" and never reports 100. The last
    // figure stays below 50 of the 4 MiB first entry's share.
    QVERIFY(!done);
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("second"))));
    QVERIFY(!reports.contains(100));
    QVERIFY(reports.last() < 50);
}

void TestZipArchive::refusesNamesThatLeaveTheTarget_data()
{
    QTest::addColumn<ZipEntrySpec>("entry");
    QTest::newRow("parent part") << ZipEntrySpec::File(QStringLiteral("a/../../escaped"), "x");
    QTest::newRow("absolute") << ZipEntrySpec::File(QStringLiteral("/tmp/escaped"), "x");
    QTest::newRow("symbolic link") << ZipEntrySpec::Symlink(QStringLiteral("escaped"), "/etc/passwd");
}

void TestZipArchive::refusesNamesThatLeaveTheTarget()
{
    QFETCH(ZipEntrySpec, entry);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(WriteZip(path, {entry}));
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    // The target is two levels deep, so "a/../../escaped" resolves to dir/one/escaped, inside the
    // temporary folder where the PathsBelow check would see it.
    const QString target = dir.filePath(QStringLiteral("one/two"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY(!zip.Unzip(target));
    // The refusal holds both for the whole extraction and for a single entry.
    QVERIFY(!zip.ExtractEntry(0, target));
    QCOMPARE(PathsBelow(dir.path()),
             QStringList({QStringLiteral("a.zip"), QStringLiteral("one"), QStringLiteral("one/two")}));
    // The link row's name "escaped" does not leave the target by itself, so that refusal must come
    // from the entry being a symlink.
    QVERIFY(ZipArchive::IsEscapingName(entry.name) || entry.kind == ZipEntrySpec::Kind::Symlink);
}

void TestZipArchive::neverWritesThroughALinkAlreadyInTheTarget()
{
    QTemporaryDir dir;
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(outside));
    QFile victim(outside + QStringLiteral("/victim"));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("untouched");
    victim.close();
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(QDir().mkpath(target));
    // Demo.app links to a folder outside the target, and victim links to a file there. These are
    // the two cases checked below.
    QVERIFY(QFile::link(outside, target + QStringLiteral("/Demo.app")));
    QVERIFY(QFile::link(outside + QStringLiteral("/victim"), target + QStringLiteral("/victim")));

    const QString path = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(WriteZip(path, {ZipEntrySpec::File(QStringLiteral("victim"), "overwritten")}));
    ZipArchive zip;
    QVERIFY(zip.OpenZip(path));
    // A link where a file goes is replaced by the file, not written through.
    QVERIFY2(zip.Unzip(target), qPrintable(zip.LastError()));
    // The link has been replaced by a regular file holding the archive's content, while the file
    // it pointed at keeps "untouched".
    QVERIFY(!QFileInfo(target + QStringLiteral("/victim")).isSymLink());
    QCOMPARE(ReadAll(target + QStringLiteral("/victim")), QByteArray("overwritten"));
    QCOMPARE(ReadAll(outside + QStringLiteral("/victim")), QByteArray("untouched"));

    // A link where a folder goes stops the extraction.
    QVERIFY(WriteZip(path, {ZipEntrySpec::File(QStringLiteral("Demo.app/victim"), "overwritten"),
                            ZipEntrySpec::File(QStringLiteral("Demo.app/new"), "new")}));
    // Both entries would pass through the Demo.app folder link. Extraction fails naming Demo.app,
    // and nothing new appears outside, not even "new".
    QVERIFY(zip.OpenZip(path));
    QVERIFY(!zip.Unzip(target));
    QVERIFY(zip.LastError().contains(QStringLiteral("Demo.app")));
    QCOMPARE(PathsBelow(outside), QStringList({QStringLiteral("victim")}));
    QCOMPARE(ReadAll(outside + QStringLiteral("/victim")), QByteArray("untouched"));
}

void TestZipArchive::readsZip64Archives()
{
    // Info-ZIP's -fz writes zip64 records even for small files; archives past 4 GB carry the same.
    const QString zipTool = QStandardPaths::findExecutable(QStringLiteral("zip"));
    // The test is skipped when no zip executable is on PATH.
    if (zipTool.isEmpty())
        QSKIP("the zip tool is not installed");
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("src"));
    QVERIFY(QDir().mkpath(source + QStringLiteral("/Payload/Demo.app")));
    const QByteArray data = Noise(200000, 9);
    QFile file(source + QStringLiteral("/Payload/Demo.app/Demo"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
    file.close();
    const QString path = dir.filePath(QStringLiteral("z64.ipa"));
    QProcess zipper;
    zipper.setWorkingDirectory(source);
    zipper.start(zipTool,
                 {QStringLiteral("-q"), QStringLiteral("-fz"), QStringLiteral("-r"), path, QStringLiteral("Payload")});
    QVERIFY(zipper.waitForFinished(60000));
    // Exit code 0 shows that zip built the archive before its bytes are searched for the zip64 end
    // record.
    QCOMPARE(zipper.exitCode(), 0);
    QVERIFY2(ReadAll(path).contains(QByteArray("PK\x06\x06", 4)), "the archive carries a zip64 end record");

    ZipArchive zip;
    QVERIFY2(zip.OpenZip(path), qPrintable(zip.LastError()));
    // zip -r records Payload/ and Payload/Demo.app/ before the file, hence three entries with the
    // file at index 2.
    QCOMPARE(zip.NumEntries(), 3);
    QCOMPARE(zip.EntryName(2), QStringLiteral("Payload/Demo.app/Demo"));
    QCOMPARE(zip.UncompressedSize(2), quint64(data.size()));
    const QString target = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(target));
    QVERIFY2(zip.Unzip(target), qPrintable(zip.LastError()));
    QCOMPARE(ReadAll(target + QStringLiteral("/Payload/Demo.app/Demo")), data);
}

QTEST_GUILESS_MAIN(TestZipArchive)
#include "tst_ziparchive.moc"
