/*
 * Tests PasswordVault, which turns a password into a text starting with kProtectedPrefix using the
 * key file named in its constructor, and turns such a text back. Each case uses its own temporary
 * directory, so no key carries over between cases. The cases check round trips, key creation with
 * private modes only when Protect needs a key, different output on every protection, and rejection
 * of foreign, damaged or tampered values.
 */
#include "app/passwordvault.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {
// Only the permission bits are kept. 0xFFFF is returned when stat fails; it can never equal 0600
// or 0700, so a missing path fails the comparison.
unsigned ModeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0xFFFFu;
}
} // namespace

class TestPasswordVault : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void roundTrip_data();
    void roundTrip();
    void keyIsPrivateAndMadeOnFirstNeed();
    void eachProtectionDiffers();
    void foreignKeyFails();
    void damagedValuesFail_data();
    void damagedValuesFail();
    void damagedKeyFileIsReplaced();
};

void TestPasswordVault::roundTrip_data()
{
    QTest::addColumn<QString>("plain");
    QTest::newRow("default") << "tundra";
    QTest::newRow("empty") << "";
    QTest::newRow("Cyrillic and quotes") << "пароль \"root\" 'x'";
    QTest::newRow("long") << QString(1000, QLatin1Char('z'));
}

void TestPasswordVault::roundTrip()
{
    QFETCH(QString, plain);
    QTemporaryDir dir;
    PasswordVault vault(dir.filePath("data/password.key"));
    QString stored;
    QVERIFY(vault.Protect(plain, &stored));
    QVERIFY(stored.startsWith(QLatin1String(PasswordVault::kProtectedPrefix)));
    QVERIFY(PasswordVault::IsProtected(stored));
    // An empty plain text is contained in any string, so the leak check applies only to non-empty
    // input.
    if (!plain.isEmpty())
        QVERIFY(!stored.contains(plain));
    // Preset so the comparison proves Unprotect actually wrote the result.
    QString back = QStringLiteral("unchanged");
    QVERIFY(vault.Unprotect(stored, &back));
    QCOMPARE(back, plain);
}

void TestPasswordVault::keyIsPrivateAndMadeOnFirstNeed()
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath("data/brelo-upload/password.key");
    PasswordVault vault(keyFile);
    QString plain;
    QVERIFY(!vault.Unprotect(QStringLiteral("sodium:AAAA"), &plain));
    QVERIFY(!QFile::exists(keyFile)); // undoing never makes a key

    QString stored;
    QVERIFY(vault.Protect(QStringLiteral("x"), &stored));
    QFileInfo key(keyFile);
    QCOMPARE(key.size(), qint64(32));
    QCOMPARE(ModeOf(keyFile), 0600u);
    QCOMPARE(ModeOf(key.absolutePath()), 0700u);
    // Only the key file exists in its folder afterwards.
    QVERIFY(QDir(key.absolutePath()).entryList(QDir::Files | QDir::Hidden).size() == 1); // no temporary left
}

void TestPasswordVault::eachProtectionDiffers()
{
    QTemporaryDir dir;
    PasswordVault vault(dir.filePath("k"));
    QString a;
    QString b;
    QVERIFY(vault.Protect(QStringLiteral("same"), &a));
    QVERIFY(vault.Protect(QStringLiteral("same"), &b));
    // Equal passwords give different stored values, so stored texts do not reveal which passwords
    // match.
    QVERIFY(a != b);
}

void TestPasswordVault::foreignKeyFails()
{
    QTemporaryDir dir;
    PasswordVault mine(dir.filePath("mine.key"));
    PasswordVault other(dir.filePath("other.key"));
    QString stored;
    QVERIFY(other.Protect(QStringLiteral("secret"), &stored));
    QString dummy;
    QVERIFY(mine.Protect(QStringLiteral("x"), &dummy)); // mine has a key of its own
    QString plain = QStringLiteral("unchanged");
    QVERIFY(!mine.Unprotect(stored, &plain));
    // A failed Unprotect leaves the output unchanged.
    QCOMPARE(plain, QStringLiteral("unchanged"));
}

void TestPasswordVault::damagedValuesFail_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("plain text") << "tundra";
    QTest::newRow("not base64") << "sodium:!!!!";
    QTest::newRow("too short") << "sodium:AAAA";
    QTest::newRow("empty after prefix") << "sodium:";
    QTest::newRow("tampered") << "<tamper>";
}

void TestPasswordVault::damagedValuesFail()
{
    QFETCH(QString, value);
    QTemporaryDir dir;
    PasswordVault vault(dir.filePath("k"));
    if (value == QLatin1String("<tamper>")) {
        QVERIFY(vault.Protect(QStringLiteral("secret"), &value));
        // mid(7) drops the seven characters of "sodium:". Flipping the lowest bit of the last byte
        // makes a value that differs from a valid one by a single bit.
        QByteArray raw = QByteArray::fromBase64(value.mid(7).toLatin1());
        raw[raw.size() - 1] = char(raw.at(raw.size() - 1) ^ 1);
        value = QStringLiteral("sodium:") + QString::fromLatin1(raw.toBase64());
    } else {
        QString dummy;
        // A key is created in the other rows as well, so the failure comes from the value itself
        // and not from a missing key.
        QVERIFY(vault.Protect(QStringLiteral("x"), &dummy));
    }
    QString plain;
    QVERIFY(!vault.Unprotect(value, &plain));
}

void TestPasswordVault::damagedKeyFileIsReplaced()
{
    QTemporaryDir dir;
    const QString keyFile = dir.filePath("k");
    QFile f(keyFile);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Five bytes instead of the 32 seen elsewhere; Protect must replace the file with a full key
    // that then round-trips.
    f.write("short");
    f.close();
    PasswordVault vault(keyFile);
    QString stored;
    QVERIFY(vault.Protect(QStringLiteral("secret"), &stored));
    QCOMPARE(QFileInfo(keyFile).size(), qint64(32));
    QString plain;
    QVERIFY(vault.Unprotect(stored, &plain));
    QCOMPARE(plain, QStringLiteral("secret"));
}

QTEST_GUILESS_MAIN(TestPasswordVault)
#include "tst_passwordvault.moc"
