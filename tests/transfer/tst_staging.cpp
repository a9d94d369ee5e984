/*
 * Tests how an IPA archive is unpacked into a staging folder and how the lists of device paths and
 * local files are filled. MapIpaEntry decides for each archive entry whether it is listed, and
 * gives its device path and local name by replacing the first "Payload/" with "/Applications/" or
 * dropping it. AppNameFromEntry and IsUnsafeIpaEntryName work on these names. UnpackIpa writes the
 * entries, appends to StagingLists, reports through a RecordingReporter and returns the app name;
 * on failure or cancel it returns an empty string and leaves the lists as they were. Each test
 * runs under fresh XDG folders made in init and dropped in cleanup, and archives are written with
 * WriteZip into a packages folder outside the staging folder.
 */
#include "base/paths.h"
#include "support/testsupport.h"
#include "support/zipwriter.h"
#include "transfer/staging.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using Listed = IpaEntryMapping::Listed;

namespace {

// Turns UTF-8 literals into a QStringList, so expected lists can be written as plain string
// literals.
QStringList Strings(std::initializer_list<const char *> items)
{
    QStringList list;
    for (const char *item : items)
        list << QString::fromUtf8(item);
    return list;
}

// The example bundle Demo.app in archive order, with the folder entries it stores and Mac leftovers.
QList<ZipEntrySpec> DemoWithFolders()
{
    return {ZipEntrySpec::Folder(QStringLiteral("Payload/")),
            ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
            ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/en.lproj/")),
            ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), "<plist/>"),
            ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/en.lproj/InfoPlist.strings"), "strings"),
            ZipEntrySpec::File(QStringLiteral("iTunesArtwork"), "art"),
            ZipEntrySpec::Folder(QStringLiteral("__MACOSX/Payload/Demo.app/")),
            ZipEntrySpec::File(QStringLiteral("__MACOSX/Payload/Demo.app/._Info.plist"), "fork")};
}

} // namespace

class TestStaging : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup() { m_xdg.reset(); }

    void mapsEntryNames_data();
    void mapsEntryNames();
    void takesTheAppName_data();
    void takesTheAppName();
    void recognisesUnsafeNames_data();
    void recognisesUnsafeNames();

    void unpacksAnArchiveWithFolderEntries();
    void keepsTheArchiveOrderOfStoredFolders();
    void takesTheTopBundle_data();
    void takesTheTopBundle();
    void listsTheFoldersAnArchiveWithoutFolderEntriesNeeds();
    void leavesFinderAndResourceForkFilesUnlisted();
    void lowerCasePayloadIsNotRecognised();
    void noBundleGivesNoAppName();
    void twoPackagesShareTheStagingFolder();
    void anArchiveThatCannotBeOpenedLeavesTheListsAlone_data();
    void anArchiveThatCannotBeOpenedLeavesTheListsAlone();
    void aFailedExtractionTakesThePackageOutOfTheLists();
    void aFailedExtractionRemovesWhatItWroteAtOnce();
    void cancelLeavesNoTraceInTheLists();
    void hostileNamesAreSkippedAndNothingLeavesTheStagingFolder();
    void reportsUnzipProgress();
    void createsTheStagingFolderWithItsParents();

    void deleteFolderTreeRemovesEverythingButFollowsNoLink();

private:
    // Owns one test's temporary XDG folders; init replaces it and cleanup drops it.
    std::unique_ptr<ScopedXdgDirs> m_xdg;
    QString m_staging;
    // Archives are written here, apart from the staging folder, so listings of the staging folder
    // never include them.
    QString m_packages;
};

void TestStaging::init()
{
    m_xdg.reset(); // the old one restores the variables first, the new one then sets its own
    m_xdg = std::make_unique<ScopedXdgDirs>();
    // The staging folder must lie under the temporary root, so that no test writes into the user's
    // real folders.
    QVERIFY(AppPaths::StagingDir().startsWith(m_xdg->root()));
    m_staging = AppPaths::StagingDir();
    m_packages = m_xdg->root() + QStringLiteral("/packages");
    QVERIFY(QDir().mkpath(m_packages));
}

void TestStaging::mapsEntryNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Listed>("listed");
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<QString>("newName");

    // The Payload/ folder itself maps to nothing: it is not listed and its local name is empty.
    QTest::newRow("Payload folder") << "Payload/" << Listed::Nothing << ""
                                    << "";
    QTest::newRow("bundle folder") << "Payload/Demo.app/" << Listed::Folder << "/Applications/Demo.app/"
                                   << "Demo.app/";
    QTest::newRow("sub folder") << "Payload/Demo.app/en.lproj/" << Listed::Folder << "/Applications/Demo.app/en.lproj/"
                                << "Demo.app/en.lproj/";
    QTest::newRow("bundle file") << "Payload/Demo.app/Info.plist" << Listed::File << "/Applications/Demo.app/Info.plist"
                                 << "Demo.app/Info.plist";
    QTest::newRow("file outside Payload") << "iTunesArtwork" << Listed::Nothing << ""
                                          << "iTunesArtwork";
    QTest::newRow("metadata outside Payload") << "iTunesMetadata.plist" << Listed::Nothing << ""
                                              << "iTunesMetadata.plist";
    // Folder names lose their first Payload/ even when they are unlisted, while the resource-fork
    // file in the next row keeps its name whole.
    QTest::newRow("resource-fork folder") << "__MACOSX/Payload/Demo.app/" << Listed::Nothing << ""
                                          << "__MACOSX/Demo.app/";
    QTest::newRow("resource-fork file") << "__MACOSX/Payload/Demo.app/._Demo" << Listed::Nothing << ""
                                        << "__MACOSX/Payload/Demo.app/._Demo";
    QTest::newRow("_MACOSX inside the bundle") << "Payload/Demo.app/_MACOSX/" << Listed::Nothing << ""
                                               << "Demo.app/_MACOSX/";
    // Unlisted files keep their archive name, so they land under Payload/ in the staging folder.
    QTest::newRow("Finder file") << "Payload/Demo.app/.DS_Store" << Listed::Nothing << ""
                                 << "Payload/Demo.app/.DS_Store";
    // Only the name .DS_Store itself is left out; a folder whose name merely starts with it is
    // listed.
    QTest::newRow(".DS_Store folder is a folder")
        << "Payload/Demo.app/.DS_Store.d/" << Listed::Folder << "/Applications/Demo.app/.DS_Store.d/"
        << "Demo.app/.DS_Store.d/";
    QTest::newRow("lower-case payload") << "payload/Demo.app/Demo" << Listed::Nothing << ""
                                        << "payload/Demo.app/Demo";
    // The first Payload/ is replaced wherever it stands. x/Payload/Demo.app/a becomes x/ followed
    // by /Applications/Demo.app/a, a device path that is not absolute, and its local name becomes
    // x/Demo.app/a.
    QTest::newRow("Payload not at the start") << "x/Payload/Demo.app/a" << Listed::File << "x//Applications/Demo.app/a"
                                              << "x/Demo.app/a";
    // Only the first occurrence is replaced; the inner Payload/ stays in both names.
    QTest::newRow("only the first Payload")
        << "Payload/Demo.app/Payload/b" << Listed::File << "/Applications/Demo.app/Payload/b"
        << "Demo.app/Payload/b";
    // Files straight under Payload/ are listed even when there is no bundle folder.
    QTest::newRow("Payload file without a bundle") << "Payload/readme" << Listed::File << "/Applications/readme"
                                                   << "readme";
}

void TestStaging::mapsEntryNames()
{
    QFETCH(QString, name);
    QFETCH(Listed, listed);
    QFETCH(QString, devicePath);
    QFETCH(QString, newName);
    const IpaEntryMapping mapping = MapIpaEntry(name);
    QCOMPARE(mapping.listed, listed);
    QCOMPARE(mapping.devicePath, devicePath);
    QCOMPARE(mapping.newName, newName);
}

void TestStaging::takesTheAppName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("appName");
    // The rows require a lower-case ".app/" somewhere in the name; the result is everything before
    // the last ".app" found in any letter case. So Demo.app/Res.APPdata gives Demo.app/Res, and
    // Demo.APP/Info.plist gives nothing.
    QTest::newRow("bundle folder") << "Demo.app/"
                                   << "Demo";
    QTest::newRow("file in bundle") << "Demo.app/Info.plist"
                                    << "Demo";
    QTest::newRow("pattern in any letter case") << "Demo.app/Res.APPdata"
                                                << "Demo.app/Res";
    QTest::newRow(".APP/ is not .app/") << "Demo.APP/Info.plist"
                                        << "";
    QTest::newRow("last .app wins") << "Demo.app/PlugIns/Share.appex/"
                                    << "Demo.app/PlugIns/Share";
    QTest::newRow("no .app/") << "Demo.app"
                              << "";
    QTest::newRow("lower-case payload stays in front") << "payload/Demo.app/"
                                                       << "payload/Demo";
    QTest::newRow("no bundle") << "iTunesArtwork"
                               << "";
}

void TestStaging::takesTheAppName()
{
    QFETCH(QString, name);
    QFETCH(QString, appName);
    QCOMPARE(AppNameFromEntry(name), appName);
}

void TestStaging::recognisesUnsafeNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("unsafe");
    QTest::newRow("plain") << "Payload/Demo.app/Info.plist" << false;
    QTest::newRow("dots in a name") << "Payload/Demo.app/..hidden" << false;
    // An empty name, an absolute name, or one holding a ".." part is refused as it stands.
    QTest::newRow("empty") << "" << true;
    QTest::newRow("absolute") << "/etc/passwd" << true;
    QTest::newRow("parent part") << "Payload/../../etc/passwd" << true;
    QTest::newRow("parent part at the end") << "Payload/Demo.app/.." << true;
    // Names are also checked after the Payload/ mapping: Payload//etc/cron.d/x becomes the
    // absolute local name /etc/cron.d/x.
    QTest::newRow("absolute once Payload is taken out") << "Payload//etc/cron.d/x" << true;
    // ..Payload/x maps to the device path ../Applications/x, which holds a parent part.
    QTest::newRow("parent part once /Applications/ is put in") << "..Payload/x" << true;
    // A listed name with Payload/ after another part gives a relative device path, as x/ does in
    // the mapping rows. The unlisted __MACOSX name gets no device path and passes.
    QTest::newRow("Payload in the middle of a listed name") << "home/Payload/.profile" << true;
    QTest::newRow("Payload in the middle of an unlisted name") << "__MACOSX/Payload/Demo.app/._Demo" << false;
    QTest::newRow("lower-case payload") << "payload/Demo.app/Demo" << false;
}

void TestStaging::recognisesUnsafeNames()
{
    QFETCH(QString, name);
    QFETCH(bool, unsafe);
    QCOMPARE(IsUnsafeIpaEntryName(name), unsafe);
}

void TestStaging::unpacksAnArchiveWithFolderEntries()
{
    const QString ipa = m_packages + QStringLiteral("/Demo.ipa");
    QVERIFY(WriteZip(ipa, DemoWithFolders()));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Demo"));
    // Only entries below Payload/Demo.app/ are listed. The Payload/ folder, iTunesArtwork and the
    // __MACOSX entries are not.
    QCOMPARE(lists.RemoteFolders, Strings({"/Applications/Demo.app/", "/Applications/Demo.app/en.lproj/"}));
    QCOMPARE(lists.RemoteFiles,
             Strings({"/Applications/Demo.app/Info.plist", "/Applications/Demo.app/en.lproj/InfoPlist.strings"}));
    // LocalFiles runs parallel to RemoteFiles: the same entries in the same order, under the
    // staging folder and without Payload/.
    QCOMPARE(lists.LocalFiles, QStringList({m_staging + QStringLiteral("/Demo.app/Info.plist"),
                                            m_staging + QStringLiteral("/Demo.app/en.lproj/InfoPlist.strings")}));
    // Unlisted entries are still written. The fork folder lands as __MACOSX/Demo.app, while the
    // fork file keeps its full name, so both __MACOSX/Demo.app and __MACOSX/Payload/Demo.app
    // exist.
    QCOMPARE(PathsBelow(m_staging),
             Strings({"Demo.app", "Demo.app/Info.plist", "Demo.app/en.lproj", "Demo.app/en.lproj/InfoPlist.strings",
                      "__MACOSX", "__MACOSX/Demo.app", "__MACOSX/Payload", "__MACOSX/Payload/Demo.app",
                      "__MACOSX/Payload/Demo.app/._Info.plist", "iTunesArtwork"}));
    for (int i = 0; i < lists.LocalFiles.size(); ++i)
        QVERIFY(QFileInfo(lists.LocalFiles.at(i)).isFile());
    QCOMPARE(ReadAll(lists.LocalFiles.at(0)), QByteArray("<plist/>"));
    QCOMPARE(ReadAll(m_staging + QStringLiteral("/iTunesArtwork")), QByteArray("art"));
    QVERIFY(reporter.logLines().isEmpty());
    QVERIFY(reporter.errorLines().isEmpty());
}

void TestStaging::keepsTheArchiveOrderOfStoredFolders()
{
    // A sub folder stored before its parent: the parent is listed first, where the sub folder needs it,
    // and not a second time where the archive has it; otherwise the archive's order is kept.
    const QString ipa = m_packages + QStringLiteral("/Order.ipa");
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/b/")),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/b/x"), "x"),
                           ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
                           ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/a/")),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/a/y"), "y")}));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Demo"));
    QCOMPARE(lists.RemoteFolders,
             Strings({"/Applications/Demo.app/", "/Applications/Demo.app/b/", "/Applications/Demo.app/a/"}));
    QCOMPARE(lists.RemoteFiles, Strings({"/Applications/Demo.app/b/x", "/Applications/Demo.app/a/y"}));
}

// Archives without folder entries whose first entry lies inside a plug-in or a nested app: the
// bundle is still the top one, Payload/NAME.app/.
void TestStaging::takesTheTopBundle_data()
{
    QTest::addColumn<QString>("first");
    QTest::newRow("plug-in first") << QStringLiteral("Payload/Top.app/PlugIns/W.appex/W");
    QTest::newRow("nested app first") << QStringLiteral("Payload/Top.app/Watch/W.app/W");
}

void TestStaging::takesTheTopBundle()
{
    QFETCH(QString, first);
    const QString ipa = m_packages + QStringLiteral("/Nested.ipa");
    // The first entry names a file in a nested bundle; the top bundle's own file comes second.
    QVERIFY(WriteZip(ipa,
                     {ZipEntrySpec::File(first, "w"), ZipEntrySpec::File(QStringLiteral("Payload/Top.app/Top"), "t")}));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Top"));
    QCOMPARE(lists.RemoteFiles.size(), 2);
    // The top bundle folder is listed ahead of any folder that the first file needs.
    QCOMPARE(lists.RemoteFolders.first(), QStringLiteral("/Applications/Top.app/"));
    QVERIFY(QFileInfo::exists(m_staging + QStringLiteral("/Top.app/Top")));
}

void TestStaging::listsTheFoldersAnArchiveWithoutFolderEntriesNeeds()
{
    const QString ipa = m_packages + QStringLiteral("/NoFolders.ipa");
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Demo"), "bin"),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/en.lproj/a.strings"), "a"),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), "p"),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Frameworks/K.framework/Res/r"), "r"),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/en.lproj/b.strings"), "b"),
                           ZipEntrySpec::File(QStringLiteral("iTunesMetadata.plist"), "m")}));
    StagingLists lists;
    // A folder already in the list stays first, because UnpackIpa appends and leaves earlier
    // entries in place.
    lists.RemoteFolders << QStringLiteral("/Applications/Other.app/");
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Demo"));
    // With no folder entries, each missing parent folder is listed top down, in the order files
    // first need it. en.lproj is listed only once, although two files need it.
    QCOMPARE(lists.RemoteFolders,
             Strings({"/Applications/Other.app/", "/Applications/Demo.app/", "/Applications/Demo.app/en.lproj/",
                      "/Applications/Demo.app/Frameworks/", "/Applications/Demo.app/Frameworks/K.framework/",
                      "/Applications/Demo.app/Frameworks/K.framework/Res/"}));
    // iTunesMetadata.plist lies outside Payload/, so only five of the six files are listed.
    QCOMPARE(lists.RemoteFiles.size(), 5);
    QCOMPARE(lists.LocalFiles.size(), 5);
    // The fourth local file is the archive's fourth file, under its path without Payload/.
    QCOMPARE(lists.LocalFiles.at(3), m_staging + QStringLiteral("/Demo.app/Frameworks/K.framework/Res/r"));
    QCOMPARE(ReadAll(lists.LocalFiles.at(3)), QByteArray("r"));

    // A folder stored for only part of the bundle: its parent is added before it, the stored one
    // keeps its place, and nothing comes twice.
    const QString partly = m_packages + QStringLiteral("/Partly.ipa");
    QVERIFY(WriteZip(partly, {ZipEntrySpec::Folder(QStringLiteral("Payload/Part.app/sub/")),
                              ZipEntrySpec::File(QStringLiteral("Payload/Part.app/sub/x"), "x"),
                              ZipEntrySpec::File(QStringLiteral("Payload/Part.app/y"), "y")}));
    StagingLists second;
    QCOMPARE(UnpackIpa(partly, m_staging, second, reporter), QStringLiteral("Part"));
    QCOMPARE(second.RemoteFolders, Strings({"/Applications/Part.app/", "/Applications/Part.app/sub/"}));
}

void TestStaging::leavesFinderAndResourceForkFilesUnlisted()
{
    const QString ipa = m_packages + QStringLiteral("/Mac.ipa");
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::Folder(QStringLiteral("Payload/")),
                           ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/.DS_Store"), "finder"),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Demo"), "bin"),
                           ZipEntrySpec::Folder(QStringLiteral("__MACOSX/")),
                           ZipEntrySpec::Folder(QStringLiteral("__MACOSX/Payload/")),
                           ZipEntrySpec::Folder(QStringLiteral("__MACOSX/Payload/Demo.app/")),
                           ZipEntrySpec::File(QStringLiteral("__MACOSX/Payload/Demo.app/._Demo"), "fork")}));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Demo"));
    // The .DS_Store file and the __MACOSX entries add nothing to either list.
    QCOMPARE(lists.RemoteFolders, Strings({"/Applications/Demo.app/"}));
    QCOMPARE(lists.RemoteFiles, Strings({"/Applications/Demo.app/Demo"}));
    // extracted under their names, still below Payload/; the fork folder lost its Payload/
    QCOMPARE(ReadAll(m_staging + QStringLiteral("/Payload/Demo.app/.DS_Store")), QByteArray("finder"));
    QCOMPARE(ReadAll(m_staging + QStringLiteral("/__MACOSX/Payload/Demo.app/._Demo")), QByteArray("fork"));
    QVERIFY(QFileInfo(m_staging + QStringLiteral("/__MACOSX/Demo.app")).isDir());
    // The Finder file is not placed beside the listed bundle files.
    QVERIFY(!QFile::exists(m_staging + QStringLiteral("/Demo.app/.DS_Store")));
}

void TestStaging::lowerCasePayloadIsNotRecognised()
{
    const QString ipa = m_packages + QStringLiteral("/lower.ipa");
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::Folder(QStringLiteral("payload/")),
                           ZipEntrySpec::Folder(QStringLiteral("payload/Demo.app/")),
                           ZipEntrySpec::File(QStringLiteral("payload/Demo.app/Demo"), "bin")}));
    StagingLists lists;
    RecordingReporter reporter;
    // The name still comes from ".app/" with the unrecognised prefix kept, even though nothing is
    // listed.
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("payload/Demo"));
    QVERIFY(lists.RemoteFolders.isEmpty());
    QVERIFY(lists.RemoteFiles.isEmpty());
    QVERIFY(lists.LocalFiles.isEmpty());
    QCOMPARE(ReadAll(m_staging + QStringLiteral("/payload/Demo.app/Demo")), QByteArray("bin"));
}

void TestStaging::noBundleGivesNoAppName()
{
    const QString ipa = m_packages + QStringLiteral("/nobundle.ipa");
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::File(QStringLiteral("Payload/readme"), "r"),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app"), "not a folder")}));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QString());
    QCOMPARE(lists.RemoteFiles, Strings({"/Applications/readme", "/Applications/Demo.app"}));
    // No log or error line appears: an empty app name alone is not treated as a failure, and both
    // files are still listed.
    QVERIFY(reporter.events().filter(QStringLiteral("log:")).isEmpty());
    QVERIFY(reporter.errorLines().isEmpty());
}

void TestStaging::twoPackagesShareTheStagingFolder()
{
    const QString first = m_packages + QStringLiteral("/First.ipa");
    const QString second = m_packages + QStringLiteral("/Second.ipa");
    QVERIFY(WriteZip(first, DemoWithFolders()));
    QVERIFY(WriteZip(second, {ZipEntrySpec::Folder(QStringLiteral("Payload/Two.app/")),
                              ZipEntrySpec::File(QStringLiteral("Payload/Two.app/Two"), "two"),
                              ZipEntrySpec::File(QStringLiteral("iTunesArtwork"), "art two")}));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(first, m_staging, lists, reporter), QStringLiteral("Demo"));
    // The second call appends to the same lists, after the folders and files of the first package.
    QCOMPARE(UnpackIpa(second, m_staging, lists, reporter), QStringLiteral("Two"));
    QCOMPARE(lists.RemoteFolders,
             Strings({"/Applications/Demo.app/", "/Applications/Demo.app/en.lproj/", "/Applications/Two.app/"}));
    QCOMPARE(lists.RemoteFiles,
             Strings({"/Applications/Demo.app/Info.plist", "/Applications/Demo.app/en.lproj/InfoPlist.strings",
                      "/Applications/Two.app/Two"}));
    QCOMPARE(lists.LocalFiles.last(), m_staging + QStringLiteral("/Two.app/Two"));
    for (const QString &local : std::as_const(lists.LocalFiles))
        QVERIFY2(QFileInfo(local).isFile(), qPrintable(local));
    // Both packages write iTunesArtwork to the same place, and the second package's content wins.
    QCOMPARE(ReadAll(m_staging + QStringLiteral("/iTunesArtwork")), QByteArray("art two"));
}

void TestStaging::anArchiveThatCannotBeOpenedLeavesTheListsAlone_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    // "missing" writes no file, "empty" writes a zero-byte file, and "text" writes bytes that are
    // not a zip archive.
    QTest::newRow("missing") << QByteArray() << false;
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("text") << QByteArray("no zip here") << true;
}

void TestStaging::anArchiveThatCannotBeOpenedLeavesTheListsAlone()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    const QString ipa = m_packages + QStringLiteral("/Broken.ipa");
    // The file is closed at the end of this block, before UnpackIpa opens it.
    if (exists) {
        QFile file(ipa);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    StagingLists lists;
    // These entries stand for earlier packages and must survive the failure untouched.
    lists.RemoteFolders << QStringLiteral("/Applications/Kept.app/");
    lists.RemoteFiles << QStringLiteral("/etc/kept.deb");
    lists.LocalFiles << QStringLiteral("/home/u/kept.deb");
    const StagingLists before = lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QString());
    QCOMPARE(lists.RemoteFolders, before.RemoteFolders);
    QCOMPARE(lists.RemoteFiles, before.RemoteFiles);
    QCOMPARE(lists.LocalFiles, before.LocalFiles);
    const QString text = QStringLiteral("Ошибка при распаковке Broken.ipa, файл будет пропущен");
    // One log line and one error event carry the same text, in that order; the error event has 1
    // before the text.
    QCOMPARE(reporter.events(), QStringList({QStringLiteral("log:") + text, QStringLiteral("err:1:") + text}));
    // The staging folder is not even created when the archive cannot be opened.
    QVERIFY(!QFile::exists(m_staging));
}

void TestStaging::aFailedExtractionTakesThePackageOutOfTheLists()
{
    const QString ipa = m_packages + QStringLiteral("/Damaged.ipa");
    // Stored without compression, so the marker bytes appear as they are in the archive file.
    ZipEntrySpec stored = ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Demo"), "0123456789MARK0123456789");
    stored.compress = false;
    QList<ZipEntrySpec> entries = DemoWithFolders();
    // Inserted after Info.plist, so at least one listed file is written before the damaged entry
    // is reached.
    entries.insert(4, stored);
    QVERIFY(WriteZip(ipa, entries));
    QFile file(ipa);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    const qsizetype at = bytes.indexOf("MARK");
    // indexOf returns -1 when the marker is missing, so this check stops the test before it writes
    // at a bad index.
    QVERIFY(at > 0);
    bytes[at] = 'X'; // the entry's CRC no longer matches its data
    file.seek(0);
    file.write(bytes);
    file.close();

    StagingLists lists;
    lists.RemoteFolders << QStringLiteral("/Applications/Kept.app/");
    lists.RemoteFiles << QStringLiteral("/Applications/Kept.app/Kept");
    lists.LocalFiles << QStringLiteral("/somewhere/Kept.app/Kept");
    const StagingLists before = lists;
    RecordingReporter reporter;
    // Entries that this archive had already added are taken back out, leaving exactly the earlier
    // ones.
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QString());
    QCOMPARE(lists.RemoteFolders, before.RemoteFolders);
    QCOMPARE(lists.RemoteFiles, before.RemoteFiles);
    QCOMPARE(lists.LocalFiles, before.LocalFiles);
    const QString text = QStringLiteral("Ошибка при распаковке Damaged.ipa, файл будет пропущен");
    QCOMPARE(reporter.logLines(), QStringList{text});
    // This error carries 0, unlike the 1 seen for an archive that cannot be opened.
    QCOMPARE(reporter.errorLines(), QStringList{QStringLiteral("0:") + text});
}

// The first file is written, the second fails its check: what this call wrote goes at once, what
// was there before stays.
void TestStaging::aFailedExtractionRemovesWhatItWroteAtOnce()
{
    const QString bad = m_packages + QStringLiteral("/Bad.ipa");
    ZipEntrySpec damaged = ZipEntrySpec::File(QStringLiteral("Payload/Bad.app/second"), "0123456789MARK0123456789");
    damaged.compress = false;
    // The order matters: the 100000-byte first file and the unlisted BadArtwork are written before
    // the damaged entry fails its check.
    QVERIFY(WriteZip(bad, {ZipEntrySpec::Folder(QStringLiteral("Payload/Bad.app/")),
                           ZipEntrySpec::File(QStringLiteral("Payload/Bad.app/first"), QByteArray(100000, 'f')),
                           ZipEntrySpec::File(QStringLiteral("BadArtwork"), "art"), damaged}));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    bytes[bytes.indexOf("MARK")] = 'X';
    file.seek(0);
    file.write(bytes);
    file.close();

    // into a folder of its own: the folder goes
    StagingLists lists;
    RecordingReporter reporter;
    const QString own = m_staging + QStringLiteral("/2");
    QCOMPARE(UnpackIpa(bad, own, lists, reporter), QString());
    QVERIFY(reporter.errorLines().contains(QStringLiteral("0:Ошибка при распаковке Bad.ipa, файл будет пропущен")));
    // The folder that this call created is removed along with everything in it.
    QVERIFY(!QFileInfo::exists(own));

    // into a folder that already holds another package: only the failed one's part goes
    const QString good = m_packages + QStringLiteral("/Demo.ipa");
    QVERIFY(WriteZip(good, DemoWithFolders()));
    // A good package is unpacked first, so the staging folder holds files that the failing call
    // did not write.
    QCOMPARE(UnpackIpa(good, m_staging, lists, reporter), QStringLiteral("Demo"));
    const QStringList before = PathsBelow(m_staging);
    QCOMPARE(UnpackIpa(bad, m_staging, lists, reporter), QString());
    // The failed call's bundle folder, its first file and BadArtwork are removed, and the tree is
    // exactly as it was before.
    QCOMPARE(PathsBelow(m_staging), before);
    QCOMPARE(ReadAll(m_staging + QStringLiteral("/Demo.app/Info.plist")), QByteArray("<plist/>"));
}

void TestStaging::cancelLeavesNoTraceInTheLists()
{
    const QString ipa = m_packages + QStringLiteral("/Demo.ipa");
    QVERIFY(WriteZip(ipa, DemoWithFolders()));
    StagingLists lists;
    RecordingReporter reporter;
    // Set before the call, so the unpack is cancelled from the start and returns an empty name.
    std::atomic_bool cancel = true;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter, &cancel), QString());
    QVERIFY(lists.RemoteFolders.isEmpty());
    QVERIFY(lists.RemoteFiles.isEmpty());
    QVERIFY(lists.LocalFiles.isEmpty());
    // Cancelled, not failed: no error line.
    QCOMPARE(reporter.errorLines(), QStringList());
    QCOMPARE(reporter.logLines(), QStringList());
    // None of the bundle's files is left behind in the staging folder.
    QVERIFY(!QFile::exists(m_staging + QStringLiteral("/Demo.app/Info.plist")));
}

void TestStaging::hostileNamesAreSkippedAndNothingLeavesTheStagingFolder()
{
    const QString root = m_xdg->root();
    // Taken before the archive is written, so the only expected new path outside staging is the
    // archive itself.
    const QStringList rootBefore = PathsBelow(root);
    const QString ipa = m_packages + QStringLiteral("/Hostile.ipa");
    // The entries try ".." parts, an absolute path under the root, a symlink to the root with a
    // file written through it, and a symlink to /etc/passwd. Others become unsafe once Payload/ is
    // mapped or put Payload/ under another folder. Only the last file is good.
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
                           ZipEntrySpec::File(QStringLiteral("Payload/../../../escaped-dotdot"), "x"),
                           ZipEntrySpec::File(root + QStringLiteral("/escaped-absolute"), "x"),
                           ZipEntrySpec::Symlink(QStringLiteral("Payload/Demo.app/link"), root.toUtf8()),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/link/escaped-through-link"), "x"),
                           ZipEntrySpec::Symlink(QStringLiteral("Payload/Demo.app/passwd"), "/etc/passwd"),
                           ZipEntrySpec::File(QStringLiteral("..Payload/escaped-device"), "x"),
                           ZipEntrySpec::File(QStringLiteral("Payload//escaped-after-renaming"), "x"),
                           ZipEntrySpec::Folder(QStringLiteral("home/Payload/")),
                           ZipEntrySpec::File(QStringLiteral("home/Payload/relative-on-the-device"), "x"),
                           ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Demo"), "good")}));
    StagingLists lists;
    RecordingReporter reporter;
    // Skipped entries do not stop the unpack: the good file still yields the app name and fills
    // the lists.
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Demo"));
    QCOMPARE(lists.RemoteFolders, Strings({"/Applications/Demo.app/"}));
    QCOMPARE(lists.RemoteFiles, Strings({"/Applications/Demo.app/Demo"}));
    QCOMPARE(lists.LocalFiles, QStringList{m_staging + QStringLiteral("/Demo.app/Demo")});
    // No link and no escaped file remains in the staging folder.
    QCOMPARE(PathsBelow(m_staging), Strings({"Demo.app", "Demo.app/Demo"}));
    // nothing new anywhere outside the staging folder
    QStringList rootAfter = PathsBelow(root);
    // Paths under xdg_cache_home/brelo-upload are dropped before the comparison; the staging
    // folder's contents were checked above.
    rootAfter.removeIf([](const QString &p) { return p.startsWith(QLatin1String("xdg_cache_home/brelo-upload")); });
    QStringList expected = rootBefore;
    expected << QStringLiteral("packages/Hostile.ipa");
    expected.sort();
    QCOMPARE(rootAfter, expected);
    // The filesystem root is checked too, since that is where the ".." name would point if its
    // parts were followed.
    QVERIFY(!QFile::exists(QStringLiteral("/escaped-dotdot")));

    // Every skipped entry, in archive order, including the Payload/ folder under home/.
    const QStringList skipped = {QStringLiteral("Payload/../../../escaped-dotdot"),
                                 root + QStringLiteral("/escaped-absolute"),
                                 QStringLiteral("Payload/Demo.app/link"),
                                 QStringLiteral("Payload/Demo.app/link/escaped-through-link"),
                                 QStringLiteral("Payload/Demo.app/passwd"),
                                 QStringLiteral("..Payload/escaped-device"),
                                 QStringLiteral("Payload//escaped-after-renaming"),
                                 QStringLiteral("home/Payload/"),
                                 QStringLiteral("home/Payload/relative-on-the-device")};
    QStringList logLines;
    QStringList errorLines;
    for (const QString &name : skipped) {
        logLines << QStringLiteral("Небезопасное имя в архиве, пропущено: ") + name;
        // Each skipped entry gives a log line and an error event with 1 in front, in the same
        // order as the entries.
        errorLines << QStringLiteral("1:Небезопасное имя в архиве, пропущено: ") + name;
    }
    QCOMPARE(reporter.logLines(), logLines);
    QCOMPARE(reporter.errorLines(), errorLines);
}

void TestStaging::reportsUnzipProgress()
{
    const QString ipa = m_packages + QStringLiteral("/Demo.ipa");
    // 3 << 20 is 3145728 bytes, stored uncompressed, so the unpack reports several progress steps.
    QByteArray big(3 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char((i * 7919) >> 3);
    ZipEntrySpec binary = ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Demo"), big);
    binary.compress = false;
    QList<ZipEntrySpec> entries = DemoWithFolders();
    entries << binary;
    QVERIFY(WriteZip(ipa, entries));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Demo"));
    QList<int> figures;
    for (const QString &event : reporter.events()) {
        // In a good unpack every event is a progress event; no log or error line appears.
        QVERIFY2(event.startsWith(QLatin1String("unzip:")), qPrintable(event));
        // mid(6) skips the six characters of "unzip:" and keeps the figure.
        figures << event.mid(6).toInt();
    }
    // At least three figures are expected; they must start at 0, end at 100 and rise strictly, so
    // no figure is reported twice.
    QVERIFY(figures.size() >= 3);
    QCOMPARE(figures.first(), 0);
    QCOMPARE(figures.last(), 100);
    for (qsizetype i = 1; i < figures.size(); ++i)
        QVERIFY(figures.at(i) > figures.at(i - 1));
    QCOMPARE(ReadAll(m_staging + QStringLiteral("/Demo.app/Demo")), big);
}

void TestStaging::createsTheStagingFolderWithItsParents()
{
    // The cache folder does not exist yet, so the staging folder's parents have to be created as
    // well.
    QVERIFY(!QFile::exists(AppPaths::CacheDir()));
    const QString ipa = m_packages + QStringLiteral("/Demo.ipa");
    QVERIFY(WriteZip(ipa, DemoWithFolders()));
    StagingLists lists;
    RecordingReporter reporter;
    QCOMPARE(UnpackIpa(ipa, m_staging, lists, reporter), QStringLiteral("Demo"));
    QVERIFY(QFileInfo(m_staging).isDir());

    // a staging folder that cannot be made is a failed extraction
    StagingLists other;
    const QString blocked = m_xdg->root() + QStringLiteral("/file-in-the-way");
    QFile in(blocked);
    QVERIFY(in.open(QIODevice::WriteOnly));
    in.close();
    // A plain file stands where a parent folder is needed, so the staging folder cannot be
    // created.
    QCOMPARE(UnpackIpa(ipa, blocked + QStringLiteral("/unpacked"), other, reporter), QString());
    QVERIFY(other.RemoteFiles.isEmpty());
    // This is reported like any failed extraction, with 0 in front.
    QVERIFY(reporter.errorLines().contains(QStringLiteral("0:Ошибка при распаковке Demo.ipa, файл будет пропущен")));
}

void TestStaging::deleteFolderTreeRemovesEverythingButFollowsNoLink()
{
    const QString outside = m_xdg->root() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/keep")));
    QFile kept(outside + QStringLiteral("/keep/file"));
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.close();
    QVERIFY(QDir().mkpath(m_staging + QStringLiteral("/Demo.app/sub")));
    QFile inside(m_staging + QStringLiteral("/Demo.app/sub/f"));
    QVERIFY(inside.open(QIODevice::WriteOnly));
    inside.close();
    // A link inside the staging tree that points to a folder outside it.
    QVERIFY(QFile::link(outside, m_staging + QStringLiteral("/Demo.app/to-outside")));

    // Returns 0 on success; the link is removed as a link and is not followed.
    QCOMPARE(DeleteFolderTree(m_staging), 0);
    QVERIFY(!QFile::exists(m_staging));
    // The outside file survives, which shows that the link was not followed.
    QVERIFY(QFile::exists(outside + QStringLiteral("/keep/file")));
    QCOMPARE(DeleteFolderTree(m_staging), 0); // nothing there any more is no failure
}

QTEST_GUILESS_MAIN(TestStaging)
#include "tst_staging.moc"
