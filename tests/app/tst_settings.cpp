/*
 * Exercises Settings, which reads and edits the [Main] section of an INI-style file, and its
 * password handling through PasswordVault. Each data-driven pair writes raw file bytes into m_dir,
 * builds a Settings on that path, and compares either the value Read returns or the exact bytes
 * left after Write. The password tests run inside a ScopedXdgDirs, so a Settings built without a
 * path and the vault's key file sit under a folder of their own. The last test swaps that folder
 * between writing and reading: a password protected under one setup must then be unreadable under
 * the other.
 */
#include "app/passwordvault.h"
#include "app/settings.h"
#include "support/testsupport.h"

#include <QtTest>

namespace {
// Replaces the whole file with data. QVERIFY in a void helper only returns from the helper, so a
// failed open is recorded as a failure but the calling test carries on.
void WriteAll(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// These are the only keys the data tables can name, because KeyNamed searches just this array.
const SettingKey kKeys[] = {SettingKeys::iport, SettingKeys::rootpass, SettingKeys::wifiIp, SettingKeys::directconnect,
                            SettingKeys::tunnel};

// Compares the row's text with each key's own name exactly, letter case included. A name not in
// kKeys falls back to iport.
SettingKey KeyNamed(const QString &name)
{
    for (const SettingKey &key : kKeys) {
        if (name == QLatin1String(key.key))
            return key;
    }
    return SettingKeys::iport;
}
} // namespace

class TestSettings : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void missingFileGivesDefaults();
    void read_data();
    void read();
    void write_data();
    void write();
    void writeRefusesLineBreaks();
    void failedWriteLeavesFileAlone();
    void directConnect_data();
    void directConnect();
    void passwordRoundTrip();
    void plainPasswordReadAsIs();
    void foreignPasswordIsUnreadable();

private:
    // One temporary folder for the whole test object, removed when the object is destroyed. Rows
    // that reuse a file name in it, such as read.ini, overwrite that file.
    QTemporaryDir m_dir;
};

// The folder in the path does not exist either. Reading must fall back to the built-in defaults
// and must not create the file as a side effect.
void TestSettings::missingFileGivesDefaults()
{
    Settings settings(m_dir.filePath("none/settings.ini"));
    QCOMPARE(settings.Read(SettingKeys::iport), QStringLiteral("1022"));
    QCOMPARE(settings.Read(SettingKeys::rootpass), QStringLiteral("tundra"));
    QCOMPARE(settings.Read(SettingKeys::wifiIp), QStringLiteral("192.168.0.2"));
    QCOMPARE(settings.Read(SettingKeys::directconnect), QStringLiteral("0"));
    QCOMPARE(settings.Read(SettingKeys::tunnel), QStringLiteral("iproxy {port}:22"));
    QVERIFY(!QFile::exists(m_dir.filePath("none/settings.ini")));
}

// Each row writes content verbatim and reads one key. Key and section names compare without letter
// case. Blanks around key and value and one pair of surrounding double quotes are stripped. CRLF,
// a leading UTF-8 byte order mark and a missing final line break are all accepted.
void TestSettings::read_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::newRow("plain") << QByteArray("[Main]\niport=2222\n") << "iport"
                           << "2222";
    QTest::newRow("present and empty reads empty") << QByteArray("[Main]\nwifi-ip=\n") << "wifi-ip"
                                                   << "";
    QTest::newRow("missing key gives default") << QByteArray("[Main]\niport=1\n") << "wifi-ip"
                                               << "192.168.0.2";
    QTest::newRow("blanks around trimmed") << QByteArray("[Main]\n  iport \t=  33 \n") << "iport"
                                           << "33";
    QTest::newRow("surrounding quotes dropped") << QByteArray("[Main]\nwifi-ip=\"10.0.0.1\"\n") << "wifi-ip"
                                                << "10.0.0.1";
    QTest::newRow("names ignore letter case") << QByteArray("[MAIN]\nIPort=44\n") << "iport"
                                              << "44";
    // The iport under [Other] is skipped, and [Main] has no iport, so the default 1022 comes back.
    QTest::newRow("other section not taken") << QByteArray("[Other]\niport=5\n[Main]\nx=1\n") << "iport"
                                             << "1022";
    // With a repeated key the first line wins, so 6 is read and 7 is ignored.
    QTest::newRow("first of two") << QByteArray("[Main]\niport=6\niport=7\n") << "iport"
                                  << "6";
    QTest::newRow("CRLF file") << QByteArray("[Main]\r\niport=8\r\n") << "iport"
                               << "8";
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF[Main]\niport=9\n") << "iport"
                                     << "9";
    QTest::newRow("no final line break") << QByteArray("[Main]\ntunnel=socat x") << "tunnel"
                                         << "socat x";
    QTest::newRow("UTF-8 value") << QByteArray("[Main]\nwifi-ip=айпи\n") << "wifi-ip"
                                 << "айпи";
    // 3000 bytes of 'a' are stored, and Read hands back only the first 2047 characters.
    QTest::newRow("at most 2047 characters")
        << QByteArray("[Main]\nwifi-ip=") + QByteArray(3000, 'a') << "wifi-ip" << QString(2047, QLatin1Char('a'));
}

// A fresh Settings is built for each row on the file that row just wrote, so nothing carries over
// between rows.
void TestSettings::read()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    const QString path = m_dir.filePath("read.ini");
    WriteAll(path, content);
    QCOMPARE(Settings(path).Read(KeyNamed(key)), expected);
}

void TestSettings::write_data()
{
    QTest::addColumn<QByteArray>("before"); // "<none>" for no file
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("new file") << QByteArray("<none>") << "iport"
                              << "5" << QByteArray("[Main]\niport=5\n");
    // The matching line becomes key=value with the key in its own case and no blanks. The comment,
    // the other section's iport and each line's own ending stay as they were.
    QTest::newRow("replace keeps every other byte")
        << QByteArray("; mine\n[Main]\r\n  IPORT = 1 \nwifi-ip=x\n\n[Other]\niport=3\n") << "iport"
        << "22" << QByteArray("; mine\n[Main]\r\niport=22\nwifi-ip=x\n\n[Other]\niport=3\n");
    // A key missing from [Main] goes right after the section's last non-blank line, ahead of the
    // blank line that separates sections.
    QTest::newRow("added after the section's last line")
        << QByteArray("[Main]\niport=1\n\n[Other]\na=b\n") << "wifi-ip"
        << "" << QByteArray("[Main]\niport=1\nwifi-ip=\n\n[Other]\na=b\n");
    // A final line without a line break first gets one, and the new line follows it.
    QTest::newRow("section without final line break") << QByteArray("[Main]\niport=1") << "directconnect"
                                                      << "-1" << QByteArray("[Main]\niport=1\ndirectconnect=-1\n");
    QTest::newRow("section added at the end") << QByteArray("[Other]\na=b") << "iport"
                                              << "7" << QByteArray("[Other]\na=b\n[Main]\niport=7\n");
    // A missing section is appended at the end, and its lines use the line ending the file already
    // uses.
    QTest::newRow("CRLF file gets CRLF lines") << QByteArray("[Other]\r\na=b\r\n") << "iport"
                                               << "7" << QByteArray("[Other]\r\na=b\r\n[Main]\r\niport=7\r\n");
    QTest::newRow("empty section") << QByteArray("[Main]\n[Other]\n") << "iport"
                                   << "8" << QByteArray("[Main]\niport=8\n[Other]\n");
    QTest::newRow("UTF-8 value") << QByteArray("[Main]\n") << "wifi-ip"
                                 << "адрес" << QByteArray("[Main]\nwifi-ip=адрес\n");
}

// Each row works in its own subfolder named after the data tag. The remove ensures only the row's
// own before bytes are present when Write runs. Both the file bytes and the value read back
// through the same Settings must match.
void TestSettings::write()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QByteArray, after);
    const QString path = m_dir.filePath(QStringLiteral("sub-%1/settings.ini").arg(QTest::currentDataTag()));
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    if (before != "<none>")
        WriteAll(path, before);
    Settings settings(path);
    QVERIFY(settings.Write(KeyNamed(key), value));
    QCOMPARE(ReadAll(path), after);
    QCOMPARE(settings.Read(KeyNamed(key)), value);
}

// A value containing LF or CR could add a line of its own, here a tunnel entry. Write must refuse
// the whole value, leaving the file bytes unchanged and tunnel at its default.
void TestSettings::writeRefusesLineBreaks()
{
    const QString path = m_dir.filePath("lines.ini");
    WriteAll(path, "[Main]\nwifi-ip=1\n");
    Settings settings(path);
    QVERIFY(!settings.Write(SettingKeys::wifiIp, QStringLiteral("1\ntunnel=evil")));
    QVERIFY(!settings.Write(SettingKeys::wifiIp, QStringLiteral("1\rtunnel=evil")));
    QCOMPARE(ReadAll(path), QByteArray("[Main]\nwifi-ip=1\n"));
    QCOMPARE(settings.Read(SettingKeys::tunnel), QStringLiteral("iproxy {port}:22"));
}

// Two ways Write must fail without touching anything. In the first, the parent path is a regular
// file. In the second, the settings path is itself a folder, which reads as defaults and must
// still be a folder afterwards.
void TestSettings::failedWriteLeavesFileAlone()
{
    // The folder of the file is a plain file: nothing can be written there.
    const QString blocker = m_dir.filePath("blocker");
    WriteAll(blocker, "not a folder");
    Settings blocked(blocker + QStringLiteral("/settings.ini"));
    QVERIFY(!blocked.Write(SettingKeys::iport, QStringLiteral("1")));
    QCOMPARE(ReadAll(blocker), QByteArray("not a folder"));

    // A settings "file" that cannot be read is never replaced.
    const QString folder = m_dir.filePath("folder.ini");
    QVERIFY(QDir().mkpath(folder));
    Settings unreadable(folder);
    QCOMPARE(unreadable.Read(SettingKeys::iport), QStringLiteral("1022"));
    QVERIFY(!unreadable.Write(SettingKeys::iport, QStringLiteral("1")));
    QVERIFY(QFileInfo(folder).isDir());
}

// Any integer other than zero, negatives included, and true in any letter case count as on. Zero,
// false, empty text and anything else, such as yes or 1x, count as off.
void TestSettings::directConnect_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("expected");
    QTest::newRow("-1") << "-1" << true;
    QTest::newRow("1") << "1" << true;
    QTest::newRow("2") << "2" << true;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("true") << "true" << true;
    QTest::newRow("TRUE") << "TRUE" << true;
    QTest::newRow("False") << "False" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("yes is neither") << "yes" << false;
    QTest::newRow("1x is neither") << "1x" << false;
}

void TestSettings::directConnect()
{
    QFETCH(QString, value);
    QFETCH(bool, expected);
    QCOMPARE(Settings::ParseDirectConnect(value), expected);
}

// The password mixes non-ASCII letters with quotes, an equals sign and a semicolon, characters an
// INI line could misread. The stored value must be in protected form, with none of the plain text
// in it or in the raw UTF-8 file bytes.
void TestSettings::passwordRoundTrip()
{
    ScopedXdgDirs xdg;
    Settings settings;
    const QString password = QStringLiteral("пароль с \"кавычками\" = ;");
    QVERIFY(settings.WritePassword(password));
    const QString stored = settings.Read(SettingKeys::rootpass);
    QVERIFY(PasswordVault::IsProtected(stored));
    QVERIFY(!stored.contains(QStringLiteral("пароль")));
    QVERIFY(!ReadAll(settings.FilePath()).contains(password.toUtf8()));
    bool unreadable = true;
    // The flag starts true, so this check shows that ReadPassword clears it when the password can
    // be read.
    QCOMPARE(settings.ReadPassword(&unreadable), password);
    QVERIFY(!unreadable);
}

// A rootpass value not in protected form, whether the default or one stored with plain Write, is
// returned unchanged and is not flagged unreadable.
void TestSettings::plainPasswordReadAsIs()
{
    ScopedXdgDirs xdg;
    Settings settings;
    bool unreadable = true;
    QCOMPARE(settings.ReadPassword(&unreadable), QStringLiteral("tundra")); // the default
    QVERIFY(!unreadable);
    QVERIFY(settings.Write(SettingKeys::rootpass, QStringLiteral("alpine")));
    QCOMPARE(settings.ReadPassword(&unreadable), QStringLiteral("alpine"));
    QVERIFY(!unreadable);
}

// The password is protected while one ScopedXdgDirs is active and read after a different one
// replaces it, so the key used at write time is out of reach. ReadPassword must return an empty
// string, set the flag and leave the file's bytes as they were.
void TestSettings::foreignPasswordIsUnreadable()
{
    const QString path = m_dir.filePath("foreign.ini");
    {
        ScopedXdgDirs otherAccount;
        QVERIFY(Settings(path).WritePassword(QStringLiteral("secret")));
    }
    ScopedXdgDirs thisAccount;
    Settings settings(path);
    const QByteArray before = ReadAll(path);
    // The flag starts false, so the later check proves that ReadPassword set it.
    bool unreadable = false;
    QCOMPARE(settings.ReadPassword(&unreadable), QString());
    QVERIFY(unreadable);
    QCOMPARE(ReadAll(path), before);
    // Reading made no key of its own.
    QVERIFY(!QFile::exists(PasswordVault::DefaultKeyFile()));
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
