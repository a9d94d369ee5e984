// Which names in a folder on the device are the program's own temporary upload files.
#include "transfer/ssh/sftpstray.h"
#include "transfer/ssh/sftpupload.h"

#include <QtTest>

// Checks IsTemporaryName against hand-written names and against the names that
// SftpUpload::TemporaryName produces.
class TestSftpStray : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void temporaryNames_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<bool>("temporary");
        // Two forms are accepted: a dot, at least one name byte, then ".brelo-part" at the very
        // end; or ".brelo-part-" followed by exactly 40 hexadecimal digits.
        QTest::newRow("hidden, name and suffix") << QByteArray(".Info.plist.brelo-part") << true;
        QTest::newRow("one-letter name") << QByteArray(".a.brelo-part") << true;
        QTest::newRow("hashed long name") << (".brelo-part-" + QByteArray(40, 'a')) << true;
        QTest::newRow("not hidden") << QByteArray("Info.plist.brelo-part") << false;
        // Fails because no name byte sits between the leading dot and the suffix.
        QTest::newRow("suffix alone") << QByteArray(".brelo-part") << false;
        // The rows with 39 digits and with 'g' show that the count is exact and that each digit
        // must be hexadecimal.
        QTest::newRow("hash too short") << (".brelo-part-" + QByteArray(39, 'a')) << false;
        QTest::newRow("hash not hexadecimal") << (".brelo-part-" + QByteArray(40, 'g')) << false;
        QTest::newRow("suffix not at the end") << QByteArray(".x.brelo-part.txt") << false;
        QTest::newRow("an ordinary hidden file") << QByteArray(".DS_Store") << false;
    }
    void temporaryNames()
    {
        QFETCH(QByteArray, name);
        QFETCH(bool, temporary);
        QCOMPARE(IsTemporaryName(name), temporary);
    }

    // Every name the upload gives its temporary files is recognised, short and long.
    void uploadNamesRecognised_data()
    {
        QTest::addColumn<QByteArray>("remotePath");
        QTest::newRow("short") << QByteArray("/Applications/X.app/X");
        QTest::newRow("blanks and Cyrillic") << QString::fromUtf8("/Applications/X.app/Папка/файл с пробелом").toUtf8();
        // These two rows sit either side of the length at which the row names say hashing starts.
        QTest::newRow("200 bytes") << ("/Applications/X.app/" + QByteArray(200, 'n'));
        QTest::newRow("201 bytes, hashed") << ("/Applications/X.app/" + QByteArray(201, 'n'));
    }
    void uploadNamesRecognised()
    {
        QFETCH(QByteArray, remotePath);
        const QByteArray temporary = SftpUpload::TemporaryName(remotePath);
        // Only the last path component is tested. The real file's own name must never be taken for
        // a temporary one.
        QVERIFY(IsTemporaryName(temporary.mid(temporary.lastIndexOf('/') + 1)));
        QVERIFY(!IsTemporaryName(remotePath.mid(remotePath.lastIndexOf('/') + 1)));
    }
};

QTEST_GUILESS_MAIN(TestSftpStray)
#include "tst_sftpstray.moc"
