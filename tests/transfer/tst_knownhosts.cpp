/*
 * Tests the known_hosts handling against real ed25519 and RSA keys made by ssh-keygen, and against
 * ssh-keygen reading and rewriting the same file. initTestCase makes both keys once in a temporary
 * directory that the whole run shares, and init deletes the known_hosts file before each test
 * function, so each test starts with no file at all. Most tests call KnownHosts::Remember, Check
 * and Forget on that one path, then compare lookup results, line numbers and exact file bytes. The
 * last test runs the program itself on the default file. ssh-keygen must be on the PATH.
 */
#include "support/testsupport.h"
#include "transfer/knownhosts.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Replaces the file's content. A QVERIFY failure here returns only from this helper, so the
// calling test keeps running with the failure recorded.
void WriteAll(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // Truncate matters because foreignLines writes the file twice, and a shorter second write
    // would otherwise keep the tail of the first.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A real public key made by ssh-keygen: its type and decoded blob.
struct PublicKey {
    // Taken from the first field of the .pub line.
    QString type;
    // The second field of the .pub line, decoded from base64, so it matches what Check and
    // Remember take as the key.
    QByteArray blob;
    QByteArray line; // "type base64 comment"
};

// Runs ssh-keygen quietly with an empty passphrase and the name as the key comment, writing
// dir/name and dir/name.pub. It then reads the .pub line back.
PublicKey MakeKey(const QString &dir, const QString &name, const QString &type)
{
    const QString path = dir + QLatin1Char('/') + name;
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), type, QStringLiteral("-N"),
                                                QString(), QStringLiteral("-C"), name, QStringLiteral("-f"), path});
    // The wait result is not checked. A missing tool or a failed run leaves the key empty, which
    // initTestCase catches.
    keygen.waitForFinished(30000);
    PublicKey key;
    key.line = ReadAll(path + QStringLiteral(".pub")).trimmed();
    const QList<QByteArray> fields = key.line.split(' ');
    // A line with fewer than two fields leaves type and blob empty.
    if (fields.size() >= 2) {
        key.type = QString::fromLatin1(fields.at(0));
        key.blob = QByteArray::fromBase64(fields.at(1));
    }
    return key;
}

// Returns standard output followed by standard error in one string, so callers can search either.
QString Run(const QString &program, const QStringList &args, int *exitCode = nullptr)
{
    QProcess process;
    process.start(program, args);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

} // namespace

// All test functions share one temporary directory, the two keys and the known_hosts path.
class KnownHostsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_ed = MakeKey(m_dir.path(), QStringLiteral("ed"), QStringLiteral("ed25519"));
        m_rsa = MakeKey(m_dir.path(), QStringLiteral("rsa"), QStringLiteral("rsa"));
        // An empty blob means ssh-keygen did not produce a usable key, and every later test would
        // be meaningless.
        QVERIFY(!m_ed.blob.isEmpty());
        QVERIFY(!m_rsa.blob.isEmpty());
    }

    void init()
    {
        m_file = m_dir.path() + QStringLiteral("/known_hosts");
        // No file at all is the starting state, so the first Check in rememberThenCheck must
        // report Unknown for a file that does not exist.
        QFile::remove(m_file);
    }

    void entryName_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("expected");
        // Port 22 gives the bare host. Any other port gives "[host]:port", the form OpenSSH uses.
        QTest::newRow("port 22 is bare") << "192.168.0.2" << 22 << "192.168.0.2";
        QTest::newRow("other port bracketed") << "127.0.0.1" << 1022 << "[127.0.0.1]:1022";
        QTest::newRow("name") << "iphone.local" << 2222 << "[iphone.local]:2222";
    }
    void entryName()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, expected);
        QCOMPARE(KnownHosts::EntryName(host, port), expected);
    }

    // The fingerprint is the one ssh-keygen shows for the same key.
    void fingerprintMatchesSshKeygen()
    {
        // ssh-keygen -l prints "bits fingerprint comment (type)". Section 1 takes the second
        // space-separated field, for example "SHA256:..." from "256 SHA256:... ed (ED25519)".
        const QString out = Run(QStringLiteral("ssh-keygen"),
                                {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                                 QStringLiteral("-f"), m_dir.path() + QStringLiteral("/ed.pub")});
        const QString shown = out.section(QLatin1Char(' '), 1, 1);
        QVERIFY2(shown.startsWith(QLatin1String("SHA256:")), qPrintable(out));
        // The comparison includes the "SHA256:" prefix, so Sha256Fingerprint must return the same
        // text form that ssh-keygen prints.
        QCOMPARE(KnownHosts::Sha256Fingerprint(m_ed.blob), shown);
    }

    void rememberThenCheck()
    {
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob).result,
                 KnownHosts::Lookup::Unknown);
        QString error;
        // Remember creates the file here, because init removed it.
        QVERIFY2(KnownHosts::Remember(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob, &error),
                 qPrintable(error));
        // Group and others must not be able to read the new file.
        QCOMPARE(QFile::permissions(m_file) & (QFileDevice::ReadOther | QFileDevice::ReadGroup),
                 QFileDevice::Permissions());

        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob).result,
                 KnownHosts::Lookup::Match);
        // The same host on another port is another device.
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 22, m_rsa.type, m_rsa.blob).result,
                 KnownHosts::Lookup::Unknown);

        // A different key, even of another type, is a mismatch that names the remembered line.
        QVERIFY(KnownHosts::Remember(m_file, QStringLiteral("10.0.0.1"), 22, m_rsa.type, m_rsa.blob, &error));
        const KnownHosts::Lookup changed = KnownHosts::Check(m_file, QStringLiteral("10.0.0.1"), 22, m_ed.type,
                                                             m_ed.blob);
        QCOMPARE(changed.result, KnownHosts::Lookup::Mismatch);
        QCOMPARE(changed.line, 2);
        QCOMPARE(changed.storedType, m_rsa.type);
        QCOMPARE(changed.storedBlob, m_rsa.blob);
    }

    // The file is OpenSSH's format: ssh-keygen finds the entries we write.
    void fileIsReadByOpenSsh()
    {
        QString error;
        QVERIFY(KnownHosts::Remember(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob, &error));
        QVERIFY(KnownHosts::Remember(m_file, QStringLiteral("192.168.0.2"), 22, m_rsa.type, m_rsa.blob, &error));
        int code = -1;
        // ssh-keygen -F exits 0 only when it finds the name, and prints the matching entry, so the
        // output must contain the key's base64 field.
        const QString bracketed = Run(
            QStringLiteral("ssh-keygen"),
            {QStringLiteral("-F"), QStringLiteral("[127.0.0.1]:1022"), QStringLiteral("-f"), m_file}, &code);
        QCOMPARE(code, 0);
        QVERIFY(bracketed.contains(QString::fromLatin1(m_ed.line.split(' ').at(1))));
        const QString plain = Run(QStringLiteral("ssh-keygen"),
                                  {QStringLiteral("-F"), QStringLiteral("192.168.0.2"), QStringLiteral("-f"), m_file},
                                  &code);
        QCOMPARE(code, 0);
        QVERIFY(plain.contains(QString::fromLatin1(m_rsa.line.split(' ').at(1))));
    }

    // Lines written by hand or by OpenSSH: comments, markers, name lists, hashed names, CRLF.
    void foreignLines()
    {
        // The file has a comment line, a @revoked marker line and a name-list line, all ending in
        // CRLF. The lookup must still report Match.
        WriteAll(m_file, "# a comment\r\n"
                         "@revoked [127.0.0.1]:1022 " + m_ed.line + "\r\n"
                         "other.host,[127.0.0.1]:1022 " + m_ed.line + "\r\n");
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob).result,
                 KnownHosts::Lookup::Match);

        // A hashed entry made by ssh-keygen -H still matches.
        WriteAll(m_file, "[127.0.0.1]:1022 " + m_rsa.line + '\n');
        int code = -1;
        // ssh-keygen -H rewrites the names in place into the hashed "|1|" form, so Check must hash
        // the asked-for name to find it.
        Run(QStringLiteral("ssh-keygen"), {QStringLiteral("-H"), QStringLiteral("-f"), m_file}, &code);
        QCOMPARE(code, 0);
        QVERIFY(ReadAll(m_file).startsWith("|1|"));
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 1022, m_rsa.type, m_rsa.blob).result,
                 KnownHosts::Lookup::Match);
        // The hashed name matches, but the ed key differs from the stored RSA key.
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob).result,
                 KnownHosts::Lookup::Mismatch);
        QString error;
        // Forget also finds the hashed line, and returns 1 for it.
        QCOMPARE(KnownHosts::Forget(m_file, QStringLiteral("127.0.0.1"), 1022, &error), 1);
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob).result,
                 KnownHosts::Lookup::Unknown);
    }

    // Appending to a file without a final line feed does not glue two entries together.
    void appendAfterMissingNewline()
    {
        // The file's only entry has no final line feed.
        WriteAll(m_file, "[10.0.0.9]:22 " + m_rsa.line);
        QString error;
        QVERIFY(KnownHosts::Remember(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob, &error));
        // One line feed is added before the new entry and one ends it, giving 2.
        QCOMPARE(ReadAll(m_file).count('\n'), 2);
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob).result,
                 KnownHosts::Lookup::Match);
    }

    // Forget removes only the address asked for and keeps every other byte.
    void forgetKeepsOthers()
    {
        // Four lines: a comment, a bracketed ed entry, a bare port-22 RSA entry, and a name list
        // holding both the asked-for name and another.
        WriteAll(m_file, "# kept comment\n"
                         "[127.0.0.1]:1022 " + m_ed.line + "\n"
                         "127.0.0.1 " + m_rsa.line + "\n"
                         "[127.0.0.1]:1022,[10.1.1.1]:1022 " + m_rsa.line + "\n");
        QString error;
        QCOMPARE(KnownHosts::Forget(m_file, QStringLiteral("127.0.0.1"), 1022, &error), 2);
        const QByteArray rest = ReadAll(m_file);
        QVERIFY(rest.startsWith(QByteArray("# kept comment\n127.0.0.1 " + m_rsa.line + "\n")));
        QVERIFY(rest.contains(QByteArray("[10.1.1.1]:1022 " + m_rsa.line.split(' ').at(0))));
        QCOMPARE(KnownHosts::Check(m_file, QStringLiteral("127.0.0.1"), 22, m_rsa.type, m_rsa.blob).result,
                 KnownHosts::Lookup::Match);
        // A second Forget finds nothing and returns 0.
        QCOMPARE(KnownHosts::Forget(m_file, QStringLiteral("127.0.0.1"), 1022, &error), 0);
        // A file that does not exist counts as no entries, so the result is 0 and not a failure.
        QCOMPARE(KnownHosts::Forget(m_dir.path() + QStringLiteral("/missing"), QStringLiteral("x"), 22, &error), 0);
    }

    // brelo-upload --forget-host-key HOST[:PORT]
    void forgetHostKeyCommand_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        // Whether the port-1022 ed entry still matches after the command runs.
        QTest::addColumn<bool>("tunnelKeyLeft");
        // Whether the port-22 RSA entry still matches after the command runs.
        QTest::addColumn<bool>("directKeyLeft");
        QTest::newRow("host and port") << QStringList{QStringLiteral("127.0.0.1:1022")} << 0 << false << true;
        QTest::newRow("bracketed") << QStringList{QStringLiteral("[127.0.0.1]:1022")} << 0 << false << true;
        // A bare host means port 22, so only the RSA entry goes.
        QTest::newRow("host alone means 22") << QStringList{QStringLiteral("127.0.0.1")} << 0 << true << false;
        // An address with no entry still exits 0 and leaves both entries in place.
        QTest::newRow("unknown address") << QStringList{QStringLiteral("10.9.9.9:22")} << 0 << true << true;
        // Usage errors exit 64 and remove nothing.
        QTest::newRow("no address") << QStringList{} << 64 << true << true;
        QTest::newRow("two addresses") << QStringList{QStringLiteral("a"), QStringLiteral("b")} << 64 << true << true;
        QTest::newRow("port not a number") << QStringList{QStringLiteral("127.0.0.1:x")} << 64 << true << true;
        // 65536 is one above the largest port.
        QTest::newRow("port too large") << QStringList{QStringLiteral("127.0.0.1:65536")} << 64 << true << true;
    }
    void forgetHostKeyCommand()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(bool, tunnelKeyLeft);
        QFETCH(bool, directKeyLeft);
        ScopedXdgDirs xdg;
        // The test expects the program run below to edit this same default file.
        const QString file = KnownHosts::DefaultFilePath();
        QString error;
        QVERIFY(KnownHosts::Remember(file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob, &error));
        QVERIFY(KnownHosts::Remember(file, QStringLiteral("127.0.0.1"), 22, m_rsa.type, m_rsa.blob, &error));

        int code = -1;
        const QString out = Run(QStringLiteral(BRELO_EXECUTABLE),
                                QStringList{QStringLiteral("--forget-host-key")} + args, &code);
        QCOMPARE(code, exitCode);
        if (exitCode == 64)
            QVERIFY2(out.contains(QLatin1String("--forget-host-key")), qPrintable(out));
        QCOMPARE(KnownHosts::Check(file, QStringLiteral("127.0.0.1"), 1022, m_ed.type, m_ed.blob).result
                     == KnownHosts::Lookup::Match,
                 tunnelKeyLeft);
        QCOMPARE(KnownHosts::Check(file, QStringLiteral("127.0.0.1"), 22, m_rsa.type, m_rsa.blob).result
                     == KnownHosts::Lookup::Match,
                 directKeyLeft);
    }

private:
    // Lives for the whole run and holds both key pairs and known_hosts.
    QTemporaryDir m_dir;
    QString m_file;
    PublicKey m_ed;
    PublicKey m_rsa;
};

QTEST_GUILESS_MAIN(KnownHostsTest)
#include "tst_knownhosts.moc"
