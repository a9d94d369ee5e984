/*
 * Checks how package details are read from an Info.plist. IsIpaPath decides by the file suffix,
 * and PlistNodeText and NodeXmlText turn one plist value node into display text and compact XML.
 * PackageInfoFromPlist turns XML or binary plist bytes into ordered key/value pairs, and
 * ReadPackageInfo finds the Info.plist inside an archive and reports a Status and a message when
 * it cannot. Archives are built with WriteZip in a QTemporaryDir, so each test starts from its own
 * files. Every failure row expects an empty pair list, and the last tests check that external
 * entities never leak into the result and that reading writes no files.
 */
#include "support/testsupport.h"
#include "support/zipwriter.h"
#include "uploadlist/bplistwriter.h"
#include "uploadlist/plistfixtures.h"
#include "uploadlist/plistinfo.h"

#include <QDir>
#include <QDirIterator>
#include <QDomDocument>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

using Status = PackageInfo::Status;

namespace {

// Collects the keys in the order PackageInfo holds them, duplicates included, so a comparison also
// checks order.
QStringList Keys(const PackageInfo &info)
{
    QStringList keys;
    for (const PlistPair &pair : info.pairs)
        keys << pair.key;
    return keys;
}

// Same walk as Keys but over the display values, which hold the NotPlain text for values that are
// not plain.
QStringList Values(const PackageInfo &info)
{
    QStringList values;
    for (const PlistPair &pair : info.pairs)
        values << pair.value;
    return values;
}

// The display text PlistNodeText gives for any value that is not a single piece of plain text,
// turned into a QString so rows can compare it with other QString values.
QString NotPlain()
{
    return QString::fromUtf8(PlistFixtures::kNotPlain);
}

// Every file below root with its size, to see that nothing was written.
QStringList Snapshot(const QString &root)
{
    QStringList files;
    // Hidden and System are added so dotfiles and special entries count too, and Subdirectories
    // makes the walk recursive.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        // The size is part of each entry, so a file rewritten in place with another length also
        // shows up as a change.
        files << it.filePath() + QLatin1Char(' ') + QString::number(it.fileInfo().size());
    }
    // Sorting makes two snapshots comparable whatever order the iterator walks the tree in.
    files.sort();
    return files;
}

// Puts a dict body inside an XML declaration and a plist root, so "<key>a</key><string>b</string>"
// becomes a one-entry plist that can go straight to the parsers or to WriteZip.
QByteArray Wrapped(const QByteArray &dictBody)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + dictBody + "</dict></plist>";
}

} // namespace

// Each slot with a _data twin runs once per row added there, and QFETCH reads the columns by name.
class TestPlistInfo : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void recognisesIpaPaths_data();
    void recognisesIpaPaths();
    void nodeText_data();
    void nodeText();
    void listsTheXmlPlist();
    void convertsTheBinaryPlist();
    void decodesByByteOrderMark_data();
    void decodesByByteOrderMark();
    void takesTheFirstInfoPlistInArchiveOrder();
    void namesThatDoNotMatch();
    void failures_data();
    void failures();
    void neverReadsAnExternalEntity_data();
    void neverReadsAnExternalEntity();
    void writesNoFiles();
};

void TestPlistInfo::recognisesIpaPaths_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("ipa");
    // Matching ignores letter case, so all three spellings of the suffix count.
    QTest::newRow("lower case") << "/home/u/Demo.ipa" << true;
    QTest::newRow("capitals") << "/home/u/DEMO.IPA" << true;
    QTest::newRow("mixed") << "/home/u/Demo.Ipa" << true;
    QTest::newRow("deb") << "/home/u/tool.deb" << false;
    // Only the last suffix counts: .ipa in the middle of a name does not make an IPA path.
    QTest::newRow("ipa inside the name") << "/home/u/Demo.ipa.zip" << false;
    QTest::newRow("empty row") << "" << false;
}

void TestPlistInfo::recognisesIpaPaths()
{
    QFETCH(QString, path);
    QFETCH(bool, ipa);
    QCOMPARE(IsIpaPath(path), ipa);
}

void TestPlistInfo::nodeText_data()
{
    // element is parsed as the first child of a wrapper root; text is what PlistNodeText should
    // give and xml is what NodeXmlText should give.
    QTest::addColumn<QString>("element");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("xml");
    QTest::newRow("string") << "<string>Demo app</string>"
                            << "Demo app"
                            << "<string>Demo app</string>";
    QTest::newRow("key") << "<key>CFBundleName</key>"
                         << "CFBundleName"
                         << "<key>CFBundleName</key>";
    QTest::newRow("integer") << "<integer>42</integer>"
                             << "42"
                             << "<integer>42</integer>";
    QTest::newRow("date") << "<date>2010-01-01T00:00:00Z</date>"
                          << "2010-01-01T00:00:00Z"
                          << "<date>2010-01-01T00:00:00Z</date>";
    // Text that holds more than white space is kept exactly, with its line breaks and tabs.
    QTest::newRow("data keeps its lines") << "<data>\n\tAAEC\n\t</data>"
                                          << "\n\tAAEC\n\t"
                                          << "<data>\n\tAAEC\n\t</data>";
    // The display text has the entity resolved, while the XML form escapes it again.
    QTest::newRow("entity in text") << "<string>a &amp; b</string>"
                                    << "a & b"
                                    << "<string>a &amp; b</string>";
    // Empty boolean elements give the words true and false.
    QTest::newRow("true") << "<true/>"
                          << "true"
                          << "<true/>";
    QTest::newRow("false") << "<false/>"
                           << "false"
                           << "<false/>";
    // An attribute alone makes the value not plain, and its XML is kept as written.
    QTest::newRow("true with an attribute") << "<true x=\"1\"/>" << NotPlain() << "<true x=\"1\"/>";
    // An element with no text is not plain, and its XML comes out in the self-closing form.
    QTest::newRow("empty string") << "<string></string>" << NotPlain() << "<string/>";
    // QDomDocument drops text nodes made only of white space by default, so this element ends up
    // as empty as the one above.
    QTest::newRow("white space only") << "<string>   </string>" << NotPlain() << "<string/>";
    // Containers are never plain, and their XML is written without the white space between
    // children.
    QTest::newRow("array") << "<array>\n <integer>1</integer>\n <integer>2</integer>\n</array>" << NotPlain()
                           << "<array><integer>1</integer><integer>2</integer></array>";
    QTest::newRow("dict") << "<dict><key>a</key><string>b</string></dict>" << NotPlain()
                          << "<dict><key>a</key><string>b</string></dict>";
    // Two text pieces around a comment are not taken as one plain text, and the comment survives
    // in the XML.
    QTest::newRow("text split by a comment")
        << "<string>a<!--c-->b</string>" << NotPlain() << "<string>a<!--c-->b</string>";
}

void TestPlistInfo::nodeText()
{
    QFETCH(QString, element);
    QFETCH(QString, text);
    QFETCH(QString, xml);
    QDomDocument document;
    // The wrapper root lets any single element be parsed, and firstChild is then that element
    // itself.
    QVERIFY(document.setContent(QStringLiteral("<r>") + element + QStringLiteral("</r>")));
    const QDomNode node = document.documentElement().firstChild();
    QCOMPARE(PlistNodeText(node), text);
    QCOMPARE(NodeXmlText(node), xml);
}

void TestPlistInfo::listsTheXmlPlist()
{
    const PackageInfo info = PackageInfoFromPlist(PlistFixtures::XmlInfoPlist());
    QVERIFY2(info.ok(), qPrintable(info.message));
    // Duplicate keys stay as separate pairs in document order, and non-plain values carry the
    // NotPlain text in value.
    QCOMPARE(Keys(info), QStringList({"CFBundleIdentifier", "CFBundleDisplayName", "UIRequiresFullScreen",
                                      "LSRequiresIPhoneOS", "CFBundleSignature", "UIDeviceFamily", "CFBundleIcons",
                                      "CFBundleVersion", "CFBundleVersion"}));
    QCOMPARE(Values(info), QStringList({"com.example.demo", QStringLiteral("Демо"), "true", "false", NotPlain(),
                                        NotPlain(), NotPlain(), "42", "duplicate keys stay"}));
    // keyXml and valueXml hold the compact XML of each node; pair 4 is an empty string and pair 6
    // a nested dict.
    QCOMPARE(info.pairs.at(0).keyXml, QStringLiteral("<key>CFBundleIdentifier</key>"));
    QCOMPARE(info.pairs.at(0).valueXml, QStringLiteral("<string>com.example.demo</string>"));
    QCOMPARE(info.pairs.at(4).valueXml, QStringLiteral("<string/>"));
    QCOMPARE(info.pairs.at(6).valueXml,
             QStringLiteral("<dict><key>CFBundlePrimaryIcon</key><string>Icon</string></dict>"));
}

void TestPlistInfo::convertsTheBinaryPlist()
{
    // The binary fixture goes through the same entry point as the XML one and must come out as the
    // same kind of ordered pairs.
    const PackageInfo info = PackageInfoFromPlist(PlistFixtures::BinaryInfoPlist());
    QVERIFY2(info.ok(), qPrintable(info.message));
    QCOMPARE(Keys(info), QStringList({"CFBundleIdentifier", "CFBundleName", "UIFileSharingEnabled", "UIStatusBarHidden",
                                      "UIDeviceFamily", "CFBundleVersion"}));
    QCOMPARE(Values(info),
             QStringList({"com.example.bin", QStringLiteral("Бинарь"), "true", "false", NotPlain(), "1.0"}));
    // Pair 4 is an array, and after conversion its XML is as compact as that of the XML fixture.
    QCOMPARE(info.pairs.at(4).valueXml, QStringLiteral("<array><integer>1</integer><integer>2</integer></array>"));
}

void TestPlistInfo::decodesByByteOrderMark_data()
{
    // Every row carries the same one-pair plist; only its encoding differs.
    const QString xml = QString::fromUtf8(Wrapped("<key>Name</key><string>Демо</string>"));
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("UTF-8 without a mark") << xml.toUtf8();
    // The UTF-8 byte order mark is put before the text by hand.
    QTest::newRow("UTF-8 with a mark") << QByteArray("\xEF\xBB\xBF") + xml.toUtf8();
    // WriteBom makes the encoder write the UTF-16 byte order mark first, in the byte order of the
    // encoding.
    QStringEncoder utf16le(QStringConverter::Utf16LE, QStringConverter::Flag::WriteBom);
    QTest::newRow("UTF-16LE with a mark") << QByteArray(utf16le.encode(xml));
    QStringEncoder utf16be(QStringConverter::Utf16BE, QStringConverter::Flag::WriteBom);
    QTest::newRow("UTF-16BE with a mark") << QByteArray(utf16be.encode(xml));
}

void TestPlistInfo::decodesByByteOrderMark()
{
    QFETCH(QByteArray, bytes);
    const PackageInfo info = PackageInfoFromPlist(bytes);
    QVERIFY2(info.ok(), qPrintable(info.message));
    // Every encoding must give the same single non-ASCII value, so decoding has to follow the mark
    // rather than assume UTF-8.
    QCOMPARE(Values(info), QStringList{QStringLiteral("Демо")});
}

void TestPlistInfo::takesTheFirstInfoPlistInArchiveOrder()
{
    QTemporaryDir dir;
    const QString ipa = dir.filePath(QStringLiteral("Demo.ipa"));
    // The entries come in this order: a folder, two files not named Info.plist, the plug-in's
    // binary Info.plist, and only then the app's XML Info.plist.
    QVERIFY(WriteZip(
        ipa, {ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
              ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/en.lproj/InfoPlist.strings"), "\"a\" = \"b\";"),
              ZipEntrySpec::File(QStringLiteral("iTunesMetadata.plist"), Wrapped("<key>Meta</key><string>m</string>")),
              ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/PlugIns/Ext.appex/Info.plist"),
                                 PlistFixtures::BinaryInfoPlist()),
              ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), PlistFixtures::XmlInfoPlist())}));
    PackageInfo info = ReadPackageInfo(ipa);
    QVERIFY2(info.ok(), qPrintable(info.message));
    // The first entry named Info.plist wins even though it lies deeper, inside a plug-in, so the
    // binary fixture's identifier is expected.
    QCOMPARE(info.pairs.first().value, QStringLiteral("com.example.bin"));

    // The same archive path is written again with the two Info.plist entries swapped, so the app's
    // entry now comes first.
    QVERIFY(
        WriteZip(ipa, {ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), PlistFixtures::XmlInfoPlist()),
                       ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/PlugIns/Ext.appex/Info.plist"),
                                          PlistFixtures::BinaryInfoPlist())}));
    info = ReadPackageInfo(ipa);
    QVERIFY2(info.ok(), qPrintable(info.message));
    QCOMPARE(info.pairs.first().value, QStringLiteral("com.example.demo"));
}

void TestPlistInfo::namesThatDoNotMatch()
{
    QTemporaryDir dir;
    const QString ipa = dir.filePath(QStringLiteral("Demo.ipa"));
    // None of these names is exactly Info.plist: one ends in .strings, one is another plist, and
    // one differs only in letter case, so the name match is case-sensitive.
    QVERIFY(WriteZip(
        ipa, {ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/en.lproj/InfoPlist.strings"), "x"),
              ZipEntrySpec::File(QStringLiteral("iTunesMetadata.plist"), Wrapped("<key>a</key><string>b</string>")),
              ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/info.plist"),
                                 Wrapped("<key>a</key><string>b</string>"))}));
    const PackageInfo info = ReadPackageInfo(ipa);
    // Having no Info.plist is its own status; quietInWindow is expected to be true for it, yet a
    // message is still filled in.
    QCOMPARE(info.status, Status::NoInfoPlist);
    QVERIFY(info.quietInWindow());
    QVERIFY(!info.message.isEmpty());
}

void TestPlistInfo::failures_data()
{
    QTest::addColumn<QByteArray>("plist"); // the Info.plist entry; empty with damage set: no archive at all
    QTest::addColumn<QString>("damage");
    QTest::addColumn<Status>("status");
    QTest::addColumn<QString>("message");

    // Raw bytes are written in place of an archive, so opening fails before any entry is looked
    // at.
    QTest::newRow("not an archive") << QByteArray() << "not a zip" << Status::OpenFailed << "Ошибка при распаковке";
    // With damage crc the entry is stored uncompressed and one byte of MARK is changed afterwards,
    // so the entry no longer matches its checksum.
    QTest::newRow("damaged entry") << Wrapped("<key>a</key><string>MARK</string>") << "crc" << Status::Unreadable
                                   << "Не удалось прочитать Info.plist из архива";
    // The binary header alone is not enough, because what follows it must also convert.
    QTest::newRow("binary that does not convert")
        << QByteArray("bplist00 this is no property list") << "" << Status::ConvertFailed
        << "Ошибка при конвертировании binary в text";
    // An Info.plist of zero bytes has its own status, apart from bad XML.
    QTest::newRow("empty") << QByteArray() << "" << Status::EmptyText << "Файл Info.plist пуст";
    QTest::newRow("not XML") << QByteArray("CFBundleName = Demo;") << "" << Status::BadXml
                             << "Info.plist не является правильным XML";
    QTest::newRow("unterminated") << QByteArray("<plist><dict><key>a</key>") << "" << Status::BadXml
                                  << "Info.plist не является правильным XML";
    // Each entity from b to g holds ten references to the one before it, so g stands for the text
    // of a repeated 10^6 times; such a document must fail as bad XML rather than be expanded.
    QTest::newRow("entity expansion") << QByteArray(
        "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\">"
        "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
        "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
        "<!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\"><!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\">]>"
        "<plist><dict><key>k</key><string>&g;</string></dict></plist>")
                                      << "" << Status::BadXml << "Info.plist не является правильным XML";
    // A well-formed plist whose root has no dict child fails with NoDictionary, and so does one
    // whose top child is an array.
    QTest::newRow("root without a child") << QByteArray("<plist version=\"1.0\"/>") << "" << Status::NoDictionary
                                          << "В Info.plist нет словаря (dict) верхнего уровня";
    QTest::newRow("array at the top") << QByteArray(
        "<plist><array><string>a</string><string>b</string></array></plist>")
                                      << "" << Status::NoDictionary
                                      << "В Info.plist нет словаря (dict) верхнего уровня";
    // Lists built to be wide or deep in binary form fail in conversion, while the deep XML list
    // fails with its own TooDeep status.
    QTest::newRow("binary list that fans out")
        << HostilePlists::FanOut(1000, 3) << "" << Status::ConvertFailed << "Ошибка при конвертировании binary в text";
    QTest::newRow("binary list nested 200000 deep")
        << HostilePlists::Deep(200000) << "" << Status::ConvertFailed << "Ошибка при конвертировании binary в text";
    QTest::newRow("XML list nested 40000 deep")
        << HostilePlists::DeepXml(40000) << "" << Status::TooDeep << "Info.plist вложен слишком глубоко";
    // A trailing key with no value is an error, and the message names that key.
    QTest::newRow("odd number of children")
        << Wrapped("<key>a</key><string>b</string><key>lonely</key>") << "" << Status::OddChildren
        << "Словарь в Info.plist повреждён: у ключа «lonely» нет значения";
}

void TestPlistInfo::failures()
{
    QFETCH(QByteArray, plist);
    QFETCH(QString, damage);
    QFETCH(Status, status);
    QFETCH(QString, message);
    QTemporaryDir dir;
    const QString ipa = dir.filePath(QStringLiteral("Demo.ipa"));
    // Only the not a zip row skips WriteZip; every other row builds a real archive whose only
    // entry is the Info.plist.
    if (damage == QLatin1String("not a zip")) {
        QFile file(ipa);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("PK but nothing else");
    } else {
        ZipEntrySpec entry = ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), plist);
        // For the crc row the entry is stored uncompressed so that the MARK bytes lie literally in
        // the file and indexOf can find them.
        entry.compress = damage.isEmpty();
        QVERIFY(WriteZip(ipa, {entry}));
        if (damage == QLatin1String("crc")) {
            QFile file(ipa);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray bytes = file.readAll();
            // The first MARK in the file is in the entry data, since the entry name does not
            // contain it; changing one byte keeps the length but breaks the stored checksum.
            bytes[bytes.indexOf("MARK")] = 'W';
            file.seek(0);
            file.write(bytes);
        }
    }
    const PackageInfo info = ReadPackageInfo(ipa);
    QCOMPARE(info.status, status);
    // startsWith lets a status add details after the fixed message.
    QVERIFY2(info.message.startsWith(message), qPrintable(info.message));
    // No failure leaves any pairs behind.
    QVERIFY(info.pairs.isEmpty());
}

void TestPlistInfo::neverReadsAnExternalEntity_data()
{
    // doctype holds %1 for the path of a local file, and value is what the Secret key maps to.
    QTest::addColumn<QString>("doctype");
    QTest::addColumn<QString>("value");
    QTest::newRow("general entity") << "<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file://%1\">]>"
                                    << "<string>&xxe;</string>";
    QTest::newRow("public identifier") << "<!DOCTYPE plist [<!ENTITY xxe PUBLIC \"-//X//Y\" \"file://%1\">]>"
                                       << "<string>&xxe;</string>";
    // A parameter entity and an external DTD are referenced inside the doctype itself, so the
    // value stays plain.
    QTest::newRow("parameter entity") << "<!DOCTYPE plist [<!ENTITY % ext SYSTEM \"file://%1\"> %ext;]>"
                                      << "<string>plain</string>";
    QTest::newRow("external DTD") << "<!DOCTYPE plist SYSTEM \"file://%1\">"
                                  << "<string>plain</string>";
}

void TestPlistInfo::neverReadsAnExternalEntity()
{
    QFETCH(QString, doctype);
    QFETCH(QString, value);
    QTemporaryDir dir;
    // The marker is written to a real file, so reading that file through any entity would make it
    // show up in the result.
    const QString secret = dir.filePath(QStringLiteral("secret.txt"));
    QFile file(secret);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("SECRET-MARKER-7731");
    file.close();
    // The doctype sits between the XML declaration and the plist root, with %1 replaced by the
    // path of the marker file.
    const QString xml = QStringLiteral("<?xml version=\"1.0\"?>\n") + doctype.arg(secret)
                        + QStringLiteral("\n<plist version=\"1.0\"><dict><key>Secret</key>") + value
                        + QStringLiteral("</dict></plist>");
    const QString ipa = dir.filePath(QStringLiteral("Demo.ipa"));
    QVERIFY(WriteZip(ipa, {ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), xml.toUtf8())}));
    const PackageInfo info = ReadPackageInfo(ipa);
    // The marker must appear nowhere: not in the message, in any value or in the XML of any value.
    QVERIFY(!info.message.contains(QLatin1String("SECRET-MARKER")));
    for (const PlistPair &pair : info.pairs) {
        QVERIFY(!pair.value.contains(QLatin1String("SECRET-MARKER")));
        QVERIFY(!pair.valueXml.contains(QLatin1String("SECRET-MARKER")));
    }
    // Rejecting the document is allowed, but if it is accepted only the one Secret key may come
    // out.
    if (info.ok())
        QCOMPARE(Keys(info), QStringList{QStringLiteral("Secret")});
}

void TestPlistInfo::writesNoFiles()
{
    // ScopedXdgDirs gives a private root; the archives go under it and the current directory moves
    // there, so files written relative to it would show up in the snapshot too.
    ScopedXdgDirs xdg;
    const QString packages = xdg.root() + QStringLiteral("/packages");
    QVERIFY(QDir().mkpath(packages));
    const QString binary = packages + QStringLiteral("/Binary.ipa");
    const QString xml = packages + QStringLiteral("/Xml.ipa");
    QVERIFY(WriteZip(
        binary, {ZipEntrySpec::File(QStringLiteral("Payload/B.app/Info.plist"), PlistFixtures::BinaryInfoPlist())}));
    QVERIFY(
        WriteZip(xml, {ZipEntrySpec::File(QStringLiteral("Payload/X.app/Info.plist"), PlistFixtures::XmlInfoPlist())}));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(packages));
    // The snapshots are taken after both archives exist, so only what ReadPackageInfo does is
    // compared.
    const QStringList before = Snapshot(xdg.root());
    const QStringList tmpBefore = Snapshot(QDir::tempPath());
    QVERIFY(ReadPackageInfo(binary).ok());
    QVERIFY(ReadPackageInfo(xml).ok());
    // The private tree must match exactly, names and sizes alike.
    QCOMPARE(Snapshot(xdg.root()), before);
    const QStringList tmpAfter = Snapshot(QDir::tempPath());
    // The current directory is put back before the loop, so a failed check there does not leave it
    // moved.
    QDir::setCurrent(previous);
    // The temp directory is shared, so only a new entry with entry.tmp in its path counts as a
    // failure.
    for (const QString &entry : tmpAfter)
        QVERIFY2(tmpBefore.contains(entry) || !entry.contains(QLatin1String("entry.tmp")), qPrintable(entry));
}

// Runs the slots without a GUI application, since none of these tests uses widgets.
QTEST_GUILESS_MAIN(TestPlistInfo)
#include "tst_plistinfo.moc"
