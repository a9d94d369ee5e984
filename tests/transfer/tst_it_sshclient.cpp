/*
 * Integration tests of the program's own SSH and SFTP clients, SshClient and SftpClient, against a
 * simulated device logged into as root, with extra devices for a changed host key, refused session
 * channels and legacy algorithms. Most tests log in through Login, drive the client, and then
 * check the outcome directly in the device's host folder through Path and the stat helpers. Every
 * test hands its clients to Note, and cleanupTestCase checks that none of those error texts and no
 * file under the scoped XDG folders contains the password. ScopedXdgDirs is created before any
 * client connects, so the files the clients write land in a folder the test controls.
 */
#include "base/canceltoken.h"
#include "support/device.h"
#include "support/testsupport.h"
#include "transfer/knownhosts.h"
#include "transfer/ssh/commandchannel.h"
#include "transfer/ssh/sftpclient.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <memory>

#include <sys/stat.h>

namespace {

// Its non-ASCII letters go through the clients' password handling; cleanupTestCase looks for it in
// every noted text and written file.
const QString kPassword = QStringLiteral("Пароль-secret-7!");
const QString kLocalhost = QStringLiteral("127.0.0.1");

// Creates the parent folders first; returns true only if the whole content was written.
bool WriteAll(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

// Deterministic content in which byte i is seed + 7i + i/251 (mod 256). The i/251 term keeps the
// sequence from repeating every 256 bytes: with seed 'b' (98), byte 0 is 98 but byte 251 is 64, so
// a misplaced chunk changes the data.
QByteArray Pattern(qsizetype size, char seed)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>(seed + i * 7 + i / 251);
    return data;
}

// Gives 0 when stat fails; uploadReplacesWholeFile compares inodes to see whether the file was
// replaced by a rename.
ino_t Inode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Permission bits only, or -1 when stat fails.
int Mode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// Names of leftover temporary files below a folder.
QStringList TemporaryFiles(const QString &folder)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Upload temporaries carry this marker in their names, so any path containing it means an
        // upload left something behind.
        if (path.contains(QLatin1String(".brelo-part")))
            found << path;
    }
    return found;
}

} // namespace

// Each test uses a fresh client on m_device, logged in as root. Clients return 1 for success and 0
// for failure, and LastErrorText explains the most recent failure.
class SshClientTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        // Created before the device and before any client, so every file the clients write goes
        // below m_xdg->root(), which cleanupTestCase scans.
        m_xdg = std::make_unique<ScopedXdgDirs>();
        SimulatedDevice::Options options;
        options.password = kPassword;
        options.withCompanion = true;
        m_device = std::make_unique<SimulatedDevice>(options);
        QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
        // m_local is the temporary folder for local source files and is made when the test object
        // is constructed.
        QVERIFY(m_local.isValid());
    }

    void cleanupTestCase()
    {
        // The password appears in no error text and in no file the clients wrote.
        for (const QString &text : std::as_const(m_texts))
            QVERIFY2(!text.contains(kPassword), qPrintable(text));
        QDirIterator it(m_xdg->root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QVERIFY2(!ReadAll(path).contains(kPassword.toUtf8()), qPrintable(path));
        }
        // The device is stopped before the XDG folders are removed.
        m_device.reset();
        m_xdg.reset();
    }

    void uploadReplacesWholeFile()
    {
        SftpClient sftp;
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        QCOMPARE(sftp.CreateDir(QStringLiteral("/Applications/Replace.app")), 1);
        const QString local = m_local.filePath(QStringLiteral("binary"));
        const QString remote = QStringLiteral("/Applications/Replace.app/Replace");
        const QString onDevice = m_device->Path(remote);

        QVERIFY(WriteAll(local, "first version"));
        QCOMPARE(sftp.UploadFileByName(remote, local), 1);
        QCOMPARE(ReadAll(onDevice), QByteArray("first version"));
        // Inode of the first version, to tell an in-place rewrite apart from a replacement.
        const ino_t before = Inode(onDevice);

        // Larger than one write request, so the progress has steps.
        const QByteArray second = Pattern(3 * 1024 * 1024 + 17, 'b');
        QVERIFY(WriteAll(local, second));
        QList<int> percents;
        // Collects every percentage reported during the second upload.
        sftp.OnPercentDone = [&](int percent) { percents << percent; };
        QCOMPARE(sftp.UploadFileByName(remote, local), 1);
        QVERIFY(ReadAll(onDevice) == second);
        // The new file took the old one's place by a rename: it has a new inode.
        QVERIFY(Inode(onDevice) != before);
        QCOMPARE(TemporaryFiles(m_device->Path(QStringLiteral("/Applications"))), QStringList());
        // At least two reports, strictly increasing and ending at 100, e.g. 33, 66, 100.
        QVERIFY(percents.size() >= 2);
        QCOMPARE(percents.last(), 100);
        for (int i = 1; i < percents.size(); ++i)
            QVERIFY(percents.at(i) > percents.at(i - 1));
        Note(sftp);
    }

    // A failed upload leaves the old file (or folder) as it was and no temporary file behind.
    void failedUploadKeepsOldFile_data()
    {
        QTest::addColumn<QString>("remote");
        QTest::addColumn<bool>("localExists");
        QTest::addColumn<QString>("mentioned");
        // The expected error text names the local file when it is missing, and the remote path
        // otherwise.
        QTest::newRow("local file missing") << "/Applications/Keep.app/kept" << false << "missing-local";
        QTest::newRow("remote folder missing")
            << "/Applications/NoSuch.app/file" << true << "/Applications/NoSuch.app/file";
        QTest::newRow("remote name is a folder")
            << "/Applications/Keep.app/folder" << true << "/Applications/Keep.app/folder";
    }
    void failedUploadKeepsOldFile()
    {
        QFETCH(QString, remote);
        QFETCH(bool, localExists);
        QFETCH(QString, mentioned);
        const QString app = m_device->Path(QStringLiteral("/Applications/Keep.app"));
        // Rewritten for each row, so every row starts from the same old file and folder.
        QVERIFY(WriteAll(app + QStringLiteral("/kept"), "old content"));
        QDir().mkpath(app + QStringLiteral("/folder/inside"));
        const QString local = localExists ? m_local.filePath(QStringLiteral("new"))
                                          : m_local.filePath(QStringLiteral("missing-local"));
        if (localExists)
            QVERIFY(WriteAll(local, Pattern(600000, 'n')));

        SftpClient sftp;
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        // Each case must fail before the old file or folder is touched.
        QCOMPARE(sftp.UploadFileByName(remote, local), 0);
        QVERIFY2(sftp.LastErrorText().contains(mentioned), qPrintable(sftp.LastErrorText()));
        QCOMPARE(ReadAll(app + QStringLiteral("/kept")), QByteArray("old content"));
        QVERIFY(QFileInfo(app + QStringLiteral("/folder/inside")).isDir());
        QCOMPARE(TemporaryFiles(m_device->Path(QStringLiteral("/Applications"))), QStringList());
        // The session is still good for the next file.
        QVERIFY(WriteAll(m_local.filePath(QStringLiteral("after")), "after"));
        // The same session then uploads another file successfully.
        QCOMPARE(sftp.UploadFileByName(QStringLiteral("/Applications/Keep.app/after"),
                                       m_local.filePath(QStringLiteral("after"))),
                 1);
        Note(sftp);
    }

    // Many files at once: every callback in item order, one failure in the middle costs only itself.
    void batchUpload()
    {
        const int count = 300;
        const int missing = 150;
        QList<SftpClient::UploadItem> items;
        QStringList folders{QStringLiteral("/Applications/Batch.app"), QStringLiteral("/Applications/Batch.app/a"),
                            QStringLiteral("/Applications/Batch.app/a/b"), QStringLiteral("/Applications/Batch.app/c")};
        for (int i = 0; i < count; ++i) {
            const QString local = m_local.filePath(QStringLiteral("batch/%1").arg(i));
            // Item 7 is an empty file and item 150 has no local file at all; the others hold 100 +
            // (i*997 mod 70000) bytes, e.g. item 3 holds 3091 bytes and item 100 holds 29800.
            if (i != missing)
                QVERIFY(WriteAll(local, i == 7 ? QByteArray() : Pattern(100 + i * 997 % 70000, static_cast<char>(i))));
            // Items cycle through a, a/b and c, e.g. item 4 goes to
            // /Applications/Batch.app/a/b/f4.
            items.append({folders.at(1 + i % 3) + QStringLiteral("/f%1").arg(i), local});
        }
        // One big file among them.
        QVERIFY(WriteAll(m_local.filePath(QStringLiteral("batch/big")), Pattern(5 * 1024 * 1024, 'z')));
        // Inserting the big file at index 10 shifts every later item by one, so expected results
        // are worked out from each item's local path rather than its index.
        items.insert(10,
                     {QStringLiteral("/Applications/Batch.app/big"), m_local.filePath(QStringLiteral("batch/big"))});

        SftpClient sftp;
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        QList<int> folderResults;
        // Each callback's index must equal the number of results so far, which proves the folders
        // are reported in list order; parents come before their children in the list.
        sftp.CreateDirs(folders, [&](int i, bool ok) {
            QCOMPARE(i, folderResults.size());
            folderResults << ok;
        });
        QCOMPARE(folderResults, QList<int>({1, 1, 1, 1}));

        QStringList calls;
        int percentOutside = 0;
        bool inside = false;
        // Counts progress reports made outside a start/done pair; there must be none.
        sftp.OnPercentDone = [&](int) { percentOutside += inside ? 0 : 1; };
        sftp.UploadFiles(
            items,
            [&](int i) {
                calls << QStringLiteral("start %1").arg(i);
                inside = true;
            },
            [&](int i, bool ok) {
                calls << QStringLiteral("done %1 %2").arg(i).arg(ok);
                inside = false;
            });
        QStringList expected;
        for (int i = 0; i < items.size(); ++i) {
            // Only the item whose local file was never written may fail.
            const bool ok = items.at(i).localPath != m_local.filePath(QStringLiteral("batch/%1").arg(missing));
            expected << QStringLiteral("start %1").arg(i) << QStringLiteral("done %1 %2").arg(i).arg(ok);
        }
        QCOMPARE(calls, expected);
        QCOMPARE(percentOutside, 0);
        for (const SftpClient::UploadItem &item : std::as_const(items)) {
            // Items with a local file must match it byte for byte; the missing one must not appear
            // on the device.
            if (QFile::exists(item.localPath))
                QVERIFY2(ReadAll(m_device->Path(item.remotePath)) == ReadAll(item.localPath),
                         qPrintable(item.remotePath));
            else
                QVERIFY(!QFile::exists(m_device->Path(item.remotePath)));
        }
        QCOMPARE(TemporaryFiles(m_device->Path(QStringLiteral("/Applications"))), QStringList());

        QStringList remotes;
        for (const SftpClient::UploadItem &item : std::as_const(items))
            remotes << item.remotePath;
        QList<int> modeResults;
        // Setting permissions on every remote path, including the one never uploaded, which must
        // report 0 while all others report 1 and end up with mode 0755.
        sftp.SetPermissionsAll(remotes, 0755, [&](int i, bool ok) {
            QCOMPARE(i, modeResults.size());
            modeResults << ok;
        });
        QCOMPARE(modeResults.size(), remotes.size());
        for (int i = 0; i < remotes.size(); ++i) {
            const bool exists = QFile::exists(m_device->Path(remotes.at(i)));
            QCOMPARE(modeResults.at(i), exists ? 1 : 0);
            if (exists)
                QCOMPARE(Mode(m_device->Path(remotes.at(i))), 0755);
        }
        Note(sftp);
    }

    void foldersAndModes()
    {
        SftpClient sftp;
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        QCOMPARE(sftp.CreateDir(QStringLiteral("/Applications/Modes.app")), 1);
        QVERIFY(QFileInfo(m_device->Path(QStringLiteral("/Applications/Modes.app"))).isDir());
        // An existing folder fails, and the text names it.
        QCOMPARE(sftp.CreateDir(QStringLiteral("/Applications/Modes.app")), 0);
        QVERIFY(sftp.LastErrorText().contains(QLatin1String("/Applications/Modes.app")));

        const QString local = m_local.filePath(QStringLiteral("mode"));
        QVERIFY(WriteAll(local, "#!/bin/sh\n"));
        QCOMPARE(sftp.UploadFileByName(QStringLiteral("/Applications/Modes.app/Modes"), local), 1);
        QVERIFY(Mode(m_device->Path(QStringLiteral("/Applications/Modes.app/Modes"))) != 0755);
        // 493 decimal is 0755 octal.
        QCOMPARE(sftp.SetPermissions(QStringLiteral("/Applications/Modes.app/Modes"), false, 493), 1);
        QCOMPARE(Mode(m_device->Path(QStringLiteral("/Applications/Modes.app/Modes"))), 0755);
        // Setting permissions on a missing file fails and the error text names the path.
        QCOMPARE(sftp.SetPermissions(QStringLiteral("/Applications/Modes.app/none"), false, 493), 0);
        QVERIFY(sftp.LastErrorText().contains(QLatin1String("/Applications/Modes.app/none")));
        Note(sftp);
    }

    // Standard output and standard error both come back; bytes that are not UTF-8 become U+FFFD.
    void execChannel()
    {
        SshClient ssh;
        QVERIFY(Login(ssh));
        const int channel = ssh.OpenSessionChannel();
        QVERIFY(channel >= 0);
        QCOMPARE(
            ssh.SendReqExec(
                channel, QStringLiteral("/Applications/Brelo.app/Brelo justinit; printf 'caf\\303\\251 \\377\\n' >&2")),
            1);
        // A positive result means data arrived within 10 s.
        QVERIFY(ssh.ChannelReadAndPoll(channel, 10000) > 0);
        QCOMPARE(ssh.ChannelSendClose(channel), 1);
        QCOMPARE(ssh.ChannelReceiveToClose(channel), 1);
        // Output and error output end up in one received text.
        const QString text = ssh.GetReceivedText(channel, QStringLiteral("ansi"));
        QVERIFY2(text.contains(QLatin1String("Brelo App: justinit\n")), qPrintable(text));
        QVERIFY(text.contains(QLatin1String("Brelo.app\n")));
        QVERIFY(text.contains(QLatin1String("companion: done\n")));
        QVERIFY(text.contains(QStringLiteral("café ") + QChar(0xFFFD)));

        // A second channel on the same connection; a command with no output gives an empty text.
        const int quiet = ssh.OpenSessionChannel();
        // A new channel on the same connection gets a higher number than the first.
        QVERIFY(quiet > channel);
        QCOMPARE(ssh.SendReqExec(quiet, QStringLiteral("true")), 1);
        // 0 here means the command printed nothing within the wait.
        QCOMPARE(ssh.ChannelReadAndPoll(quiet, 10000), 0);
        QCOMPARE(ssh.ChannelSendClose(quiet), 1);
        QCOMPARE(ssh.ChannelReceiveToClose(quiet), 1);
        QCOMPARE(ssh.GetReceivedText(quiet), QString());
        ssh.Disconnect();
        // After Disconnect, opening a channel fails with a negative result.
        QVERIFY(ssh.OpenSessionChannel() < 0);
        Note(ssh);
    }

    // Closing our side does not cut off a command that is still at work.
    void commandFinishesAfterClose()
    {
        SshClient ssh;
        QVERIFY(Login(ssh));
        const int channel = ssh.OpenSessionChannel();
        QCOMPARE(ssh.SendReqExec(channel, QStringLiteral("echo begin; sleep 1; echo end; touch /tmp/finished")), 1);
        // The wait of only 100 ms may end before "end" is printed.
        QVERIFY(ssh.ChannelReadAndPoll(channel, 100) >= 0);
        QCOMPARE(ssh.ChannelSendClose(channel), 1);
        QCOMPARE(ssh.ChannelReceiveToClose(channel), 1);
        // Receiving until close collects the output printed after the wait, so the text is
        // complete.
        QCOMPARE(ssh.GetReceivedText(channel), QStringLiteral("begin\nend\n"));
        // The file touched after the sleep proves the command ran to its end.
        QVERIFY(QFile::exists(m_device->Path(QStringLiteral("/tmp/finished"))));
        Note(ssh);
    }

    void wrongPasswordAndRefusedPort()
    {
        SshClient ssh;
        QCOMPARE(ssh.Connect(kLocalhost, m_device->Port()), 1);
        QCOMPARE(ssh.AuthenticatePw(QStringLiteral("root"), kPassword + QStringLiteral("x")), 0);
        const QString denied = ssh.LastErrorText();
        // The error names the address and the user, but never the password.
        QVERIFY2(denied.contains(QStringLiteral("127.0.0.1:%1").arg(m_device->Port())), qPrintable(denied));
        QVERIFY(denied.contains(QLatin1String("root")));
        QVERIFY(!denied.contains(kPassword));
        Note(ssh);

        // A port from FreePort with no server on it, so the connection is refused.
        const int closed = SimulatedDevice::FreePort();
        QCOMPARE(ssh.Connect(kLocalhost, closed), 0);
        // A refused connection is not reported as a changed host key.
        QVERIFY(!ssh.HostKeyChanged());
        QVERIFY2(ssh.LastErrorText().contains(QStringLiteral("127.0.0.1:%1").arg(closed)),
                 qPrintable(ssh.LastErrorText()));
        QVERIFY(ssh.LastErrorText().contains(QLatin1String("refused")));
        // Without a connection, authentication fails at once.
        QCOMPARE(ssh.AuthenticatePw(QStringLiteral("root"), kPassword), 0);
        Note(ssh);
    }

    // Connect on a client still connected from an abandoned action starts afresh.
    void connectAgainStartsAfresh()
    {
        SftpClient sftp;
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        // A second Login on a client that is still connected, followed by a second InitializeSftp.
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        QCOMPARE(sftp.CreateDir(QStringLiteral("/Applications/Again.app")), 1);
        Note(sftp);
    }

    // Interrupt() from another thread makes a blocking call return.
    void interruptFromAnotherThread()
    {
        SshClient ssh;
        QVERIFY(Login(ssh));
        const int channel = ssh.OpenSessionChannel();
        const QString marker = QStringLiteral("/tmp/interrupt-started");
        QCOMPARE(ssh.SendReqExec(channel, QStringLiteral("touch ") + marker + QStringLiteral("; sleep 60")), 1);
        int result = 0;
        // The reader thread blocks for up to 60 s while the command sleeps; the main thread
        // interrupts it.
        std::unique_ptr<QThread> reader(QThread::create([&] { result = ssh.ChannelReadAndPoll(channel, 60000); }));
        reader->start();
        // Waiting for the marker means the command has started, so the interrupt reaches the
        // blocking read rather than an earlier step.
        QTRY_VERIFY(QFile::exists(m_device->Path(marker)));
        ssh.Interrupt();
        QTRY_VERIFY(reader->isFinished());
        QVERIFY(result < 0);
        // The error text must contain the fixed fragment the client uses for an interruption.
        QVERIFY2(ssh.LastErrorText().contains(QStringLiteral("прерван")), qPrintable(ssh.LastErrorText()));
        // Every later call fails at once until the next Connect.
        QVERIFY(ssh.OpenSessionChannel() < 0);
        QVERIFY(Login(ssh));
        Note(ssh);
    }

    // A batch interrupted half-way: every item still gets its callbacks in order, and every file
    // holds either its old or its whole new content.
    void interruptedBatch()
    {
        const int count = 120;
        QList<SftpClient::UploadItem> items;
        const QByteArray oldContent("old");
        for (int i = 0; i < count; ++i) {
            const QString remote = QStringLiteral("/Applications/Cut.app/f%1").arg(i);
            QVERIFY(WriteAll(m_device->Path(remote), oldContent));
            const QString local = m_local.filePath(QStringLiteral("cut/%1").arg(i));
            // Every tenth file is 2 MiB and the rest are 3000 bytes, so item 20, where the
            // interrupt happens, is a large one.
            QVERIFY(WriteAll(local, Pattern(i % 10 == 0 ? 2 * 1024 * 1024 : 3000, static_cast<char>(i))));
            items.append({remote, local});
        }
        SftpClient sftp;
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        QStringList calls;
        QList<bool> results;
        sftp.UploadFiles(
            items, [&](int i) { calls << QStringLiteral("start %1").arg(i); },
            [&](int i, bool ok) {
                calls << QStringLiteral("done %1").arg(i);
                results << ok;
                // The interrupt is issued from inside the done callback of item 20, while the
                // batch is still running.
                if (i == 20)
                    sftp.Interrupt();
            });
        QStringList expected;
        for (int i = 0; i < count; ++i)
            expected << QStringLiteral("start %1").arg(i) << QStringLiteral("done %1").arg(i);
        // Even after the interrupt, every item gets its start and done callbacks in order.
        QCOMPARE(calls, expected);
        QVERIFY(!results.at(count - 1));
        for (int i = 0; i < count; ++i) {
            const QByteArray now = ReadAll(m_device->Path(items.at(i).remotePath));
            // An unconfirmed item may have been renamed just before the cut; it is never half-written.
            if (results.at(i))
                QVERIFY(now == ReadAll(items.at(i).localPath));
            else
                QVERIFY2(now == oldContent || now == ReadAll(items.at(i).localPath),
                         qPrintable(items.at(i).remotePath));
        }
        // The last item was never uploaded and keeps its old content.
        QCOMPARE(ReadAll(m_device->Path(items.last().remotePath)), oldContent);
        QVERIFY(sftp.LastErrorText().contains(QStringLiteral("прерван")));
        Note(sftp);
    }

    // The action cancelled half-way through a batch while the connection is alive: the hidden
    // temporary files of the uploads under way are taken away again before the call returns.
    void cancelledBatchLeavesNoTemporaryFiles()
    {
        const int count = 120;
        QList<SftpClient::UploadItem> items;
        for (int i = 0; i < count; ++i) {
            const QString local = m_local.filePath(QStringLiteral("cancel/%1").arg(i));
            QVERIFY(WriteAll(local, Pattern(i % 10 == 0 ? 2 * 1024 * 1024 : 3000, static_cast<char>(i))));
            items.append({QStringLiteral("/Applications/Cancel.app/f%1").arg(i), local});
        }
        // The token is set on the client before login and cancelled from the done callback of item
        // 20.
        CancelToken cancel;
        SftpClient sftp;
        sftp.SetCancelToken(&cancel);
        QVERIFY(Login(sftp));
        QCOMPARE(sftp.InitializeSftp(), 1);
        QCOMPARE(sftp.CreateDir(QStringLiteral("/Applications/Cancel.app")), 1);
        QList<bool> results;
        // No start callback is given; only done results are collected.
        sftp.UploadFiles(items, {}, [&](int i, bool ok) {
            results << ok;
            if (i == 20)
                cancel.Cancel();
        });
        // All 120 items still get a done callback, and the last one fails.
        QCOMPARE(results.size(), count);
        QVERIFY(!results.last());
        QCOMPARE(TemporaryFiles(m_device->Path(QStringLiteral("/Applications/Cancel.app"))), QStringList());
        Note(sftp);
    }

    // A device whose key differs from the remembered one is refused until the old key is forgotten.
    void changedHostKey()
    {
        // A plain device of its own, so its host keys can be replaced without touching m_device.
        SimulatedDevice::Options options;
        options.password = kPassword;
        SimulatedDevice device(options);
        QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
        SshClient ssh;
        // The first connection to this address succeeds and the key is remembered.
        QCOMPARE(ssh.Connect(kLocalhost, device.Port()), 1);
        ssh.Disconnect();

        // A restarted device keeps its host key.
        device.Stop();
        QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
        QCOMPARE(ssh.Connect(kLocalhost, device.Port()), 1);
        ssh.Disconnect();

        // Same folder and port, new host keys: another device behind the same address.
        device.Stop();
        const QString keys = device.Path(QStringLiteral("/etc/ssh"));
        const QByteArray oldKey = ReadAll(keys + QStringLiteral("/ssh_host_ed25519_key.pub"));
        // Removing every host key file makes the next Start create new keys, checked below to
        // differ from the old ones.
        for (const QString &name : QDir(keys).entryList({QStringLiteral("ssh_host_*")}))
            QVERIFY(QFile::remove(keys + QLatin1Char('/') + name));
        QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
        const QByteArray newKey = ReadAll(keys + QStringLiteral("/ssh_host_ed25519_key.pub"));
        QVERIFY(!newKey.isEmpty() && newKey != oldKey);

        QCOMPARE(ssh.Connect(kLocalhost, device.Port()), 0);
        QVERIFY(ssh.HostKeyChanged());
        const QString text = ssh.LastErrorText();
        // Fingerprints are computed from the base64 field of each .pub line, which has the form
        // type, key, comment.
        const QString oldPrint = KnownHosts::Sha256Fingerprint(QByteArray::fromBase64(oldKey.split(' ').at(1)));
        const QString newPrint = KnownHosts::Sha256Fingerprint(QByteArray::fromBase64(newKey.split(' ').at(1)));
        QVERIFY2(text.contains(oldPrint), qPrintable(text));
        QVERIFY2(text.contains(newPrint), qPrintable(text));
        const QString address = QStringLiteral("127.0.0.1:%1").arg(device.Port());
        QVERIFY(text.contains(QStringLiteral("--forget-host-key ") + address));
        const QString file = KnownHosts::DefaultFilePath();
        const QList<QByteArray> lines = ReadAll(file).split('\n');
        int line = 0;
        // Finds the 1-based number of the first line that starts with the entry name and a space,
        // e.g. an entry on the third line gives 3.
        for (int i = 0; i < lines.size() && line == 0; ++i)
            if (lines.at(i).startsWith(QByteArray(KnownHosts::EntryName(kLocalhost, device.Port()).toUtf8() + ' ')))
                line = i + 1;
        QVERIFY(line > 0);
        // The message has to point at that line of the known-hosts file in its fixed wording.
        QVERIFY2(text.contains(QStringLiteral("строку %1 файла %2").arg(line).arg(file)), qPrintable(text));
        // Nothing was logged in: the connection was dropped before any password went out.
        QCOMPARE(ssh.AuthenticatePw(QStringLiteral("root"), kPassword), 0);
        Note(ssh);

        int exitCode = -1;
        QProcess forget;
        // Runs the program itself with --forget-host-key for this address; it must exit with 0.
        forget.start(QStringLiteral(BRELO_EXECUTABLE), {QStringLiteral("--forget-host-key"), address});
        QVERIFY(forget.waitForFinished(30000));
        exitCode = forget.exitCode();
        QCOMPARE(exitCode, 0);
        // With the old entry gone, the next Connect accepts the new key and login works.
        QCOMPARE(ssh.Connect(kLocalhost, device.Port()), 1);
        QVERIFY(!ssh.HostKeyChanged());
        QCOMPARE(ssh.AuthenticatePw(QStringLiteral("root"), kPassword), 1);
    }

    // A server that refuses session channels: login works, the channel fails with a reason.
    void sessionRefused()
    {
        SimulatedDevice::Options options;
        options.password = kPassword;
        // MaxSessions 0 makes sshd refuse every session channel, while password login still works.
        options.sshdOptions = QStringList{QStringLiteral("MaxSessions 0")};
        SimulatedDevice device(options);
        QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
        SshClient ssh;
        QCOMPARE(ssh.Connect(kLocalhost, device.Port()), 1);
        QCOMPARE(ssh.AuthenticatePw(QStringLiteral("root"), kPassword), 1);
        QVERIFY(ssh.OpenSessionChannel() < 0);
        QVERIFY2(ssh.LastErrorText().contains(QStringLiteral("127.0.0.1:%1").arg(device.Port())),
                 qPrintable(ssh.LastErrorText()));
        SftpClient sftp;
        QCOMPARE(sftp.Connect(kLocalhost, device.Port()), 1);
        QCOMPARE(sftp.AuthenticatePw(QStringLiteral("root"), kPassword), 1);
        // SFTP needs a session channel, so its initialization fails and later calls fail too.
        QCOMPARE(sftp.InitializeSftp(), 0);
        QCOMPARE(sftp.CreateDir(QStringLiteral("/tmp/x")), 0);
        Note(ssh);
        Note(sftp);
    }

    // A device that offers only the old algorithms is still reached and served.
    void legacyDevice()
    {
        SimulatedDevice::Options options;
        options.password = kPassword;
        // A device that offers only old algorithms, with an RSA host key.
        options.legacy = true;
        SimulatedDevice device(options);
        QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
        SftpClient sftp;
        QCOMPARE(sftp.Connect(kLocalhost, device.Port()), 1);
        QCOMPARE(sftp.AuthenticatePw(QStringLiteral("root"), kPassword), 1);
        QCOMPARE(sftp.InitializeSftp(), 1);
        const QByteArray content = Pattern(200000, 'l');
        QVERIFY(WriteAll(m_local.filePath(QStringLiteral("legacy")), content));
        QCOMPARE(sftp.UploadFileByName(QStringLiteral("/tmp/legacy"), m_local.filePath(QStringLiteral("legacy"))), 1);
        QVERIFY(ReadAll(device.Path(QStringLiteral("/tmp/legacy"))) == content);
        // The remembered key is the RSA key the legacy device has.
        const QByteArray rsa = ReadAll(device.Path(QStringLiteral("/etc/ssh/ssh_host_rsa_key.pub")));
        // The known-hosts file holds the base64 field of the device's RSA public key.
        QVERIFY(ReadAll(KnownHosts::DefaultFilePath()).contains(rsa.split(' ').at(1)));
        Note(sftp);
    }

private:
    // Works for both clients through their shared SshTransport base: connects to m_device and logs
    // in as root with kPassword, logging the client's error text as a warning if either step
    // fails.
    bool Login(SshTransport &client)
    {
        if (client.Connect(kLocalhost, m_device->Port()) != 1) {
            qWarning() << client.LastErrorText();
            return false;
        }
        if (client.AuthenticatePw(QStringLiteral("root"), kPassword) != 1) {
            qWarning() << client.LastErrorText();
            return false;
        }
        return true;
    }
    // Collects the client's last error text for the password check in cleanupTestCase.
    void Note(const SshTransport &client) { m_texts << client.LastErrorText(); }

    std::unique_ptr<ScopedXdgDirs> m_xdg;
    std::unique_ptr<SimulatedDevice> m_device;
    // Holds the local source files that the uploads read.
    QTemporaryDir m_local;
    QStringList m_texts;
};

QTEST_GUILESS_MAIN(SshClientTest)
#include "tst_it_sshclient.moc"
