/*
 * Tests the upload rules with Qt Test. A data-driven case checks that extension lowering, package
 * detection and package kind agree for each path, with QFETCH reading the columns in the order
 * extension_data() declares them. Two more cases create real files in a temporary directory to
 * check size lookup, totals and size formatting.
 */
#include "uploadlist/sizeformat.h"
#include "uploadlist/uploadrules.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

Q_DECLARE_METATYPE(PackageKind)

class TestUploadRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void extension_data();
    void extension();
    void fileSizes();
    void totalOfThreeGigabytes();
};

// Each row gives the expected lowered extension, package flag and kind. The rows show that only
// the text after the last dot of the final path component counts, and that a name starting with a
// dot still counts as an extension.
void TestUploadRules::extension_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("ext");
    QTest::addColumn<bool>("package");
    QTest::addColumn<PackageKind>("kind");

    QTest::newRow("ipa") << "/a/b.ipa"
                         << ".ipa" << true << PackageKind::Ipa;
    QTest::newRow("capitals") << "/a/B.IPA"
                              << ".ipa" << true << PackageKind::Ipa;
    QTest::newRow("deb mixed case") << "/a/b.Deb"
                                    << ".deb" << true << PackageKind::Deb;
    QTest::newRow("zip") << "/a/b.zip"
                         << ".zip" << false << PackageKind::Other;
    QTest::newRow("last dot counts") << "/a/b.ipa.zip"
                                     << ".zip" << false << PackageKind::Other;
    QTest::newRow("no dot in the name") << "/a.d/file"
                                        << "" << false << PackageKind::Other;
    QTest::newRow("hidden file named like an extension") << "/a/.deb"
                                                         << ".deb" << true << PackageKind::Deb;
    QTest::newRow("dot in a folder name only") << "/a/b.ipa/file"
                                               << "" << false << PackageKind::Other;
    // Only ASCII letters are lowered, so the Cyrillic capital stays as it is and the name is not a
    // package.
    QTest::newRow("only A to Z lowered") << "/a/b.ИPA"
                                         << ".Иpa" << false << PackageKind::Other;
}

void TestUploadRules::extension()
{
    QFETCH(QString, path);
    QFETCH(QString, ext);
    QFETCH(bool, package);
    QFETCH(PackageKind, kind);
    QCOMPARE(LowerExtension(path), ext);
    QCOMPARE(IsPackageFileName(path), package);
    QCOMPARE(KindOf(path), kind);
}

void TestUploadRules::fileSizes()
{
    QTemporaryDir dir;
    const QString file = dir.filePath("a.ipa");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1536, 'x'));
    f.close();
    const QString empty = dir.filePath("empty.deb");
    QFile e(empty);
    QVERIFY(e.open(QIODevice::WriteOnly));
    e.close();
    // The symlink checks that the size follows the link to its target, giving 1536 bytes.
    QVERIFY(QFile::link(file, dir.filePath("link.ipa")));

    QCOMPARE(FileSizeOf(file), qint64(1536));
    QCOMPARE(FileSizeOf(empty), qint64(0));
    QCOMPARE(FileSizeOf(dir.filePath("link.ipa")), qint64(1536));
    QCOMPARE(FileSizeOf(dir.filePath("missing.ipa")), qint64(-1));
    // A directory reports 0, unlike the -1 of a missing path.
    QCOMPARE(FileSizeOf(dir.path()), qint64(0));
    // A FIFO named like a package is looked up, never opened (an open would wait for a writer).
    QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe.deb")).constData(), 0600), 0);
    QCOMPARE(FileSizeOf(dir.filePath("pipe.deb")), qint64(0));
    // A missing file adds nothing to the total.
    QCOMPARE(TotalSizeOf({file, dir.filePath("missing.ipa"), empty}), qint64(1536));
    // A total of zero formats as a dash.
    QCOMPARE(FormatSize(TotalSizeOf({empty})), QStringLiteral("-"));
}

void TestUploadRules::totalOfThreeGigabytes()
{
    QTemporaryDir dir;
    QStringList paths;
    for (int i = 0; i < 3; ++i) {
        QFile f(dir.filePath(QStringLiteral("big%1.ipa").arg(i)));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Three files of 2^30 bytes total 3221225472, which is past the 32-bit int range, so the
        // qint64 total must not overflow.
        QVERIFY(f.resize(qint64(1) << 30)); // sparse: takes no disk space
        paths << f.fileName();
    }
    QCOMPARE(TotalSizeOf(paths), qint64(3) << 30);
    // Passing QLocale::c() keeps the expected string independent of the system locale.
    QCOMPARE(FormatSize(TotalSizeOf(paths), QLocale::c()), QStringLiteral("3 Гб"));
}

QTEST_GUILESS_MAIN(TestUploadRules)
#include "tst_uploadrules.moc"
