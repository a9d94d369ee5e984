/*
 * Tests the single-instance parts of the program. An InstanceLock in a runtime folder decides
 * which copy comes first, and a HandOverServer on a local socket in that folder receives the text
 * later copies send with SingleInstance::SendHandOver. For each test, init prepares a fresh
 * runtime folder under a ScopedXdgDirs and starts a listening server whose signal fills
 * m_received, and cleanup destroys the server and then that folder tree. A message is a four-byte
 * big-endian length followed by UTF-8 text. An accepted message is answered with the byte K before
 * the server closes, and a rejected one gets no reply.
 */
#include "base/paths.h"
#include "app/singleinstance.h"
#include "support/testsupport.h"

#include <QLocalSocket>
#include <QThread>
#include <QtEndian>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {
// The header announces the given length whatever the body holds, so tests can send headers that
// overstate or understate the body.
QByteArray Frame(const QByteArray &body, quint32 announced)
{
    char header[4];
    qToBigEndian<quint32>(announced, header);
    return QByteArray(header, 4) + body;
}

// The well-formed case: "p a" becomes the header bytes 00 00 00 03 followed by three bytes of
// text.
QByteArray Frame(const QByteArray &body)
{
    return Frame(body, quint32(body.size()));
}

// Keeps only the permission bits. A failed stat gives 0xFFFF, which no masked mode can equal, so a
// missing path never passes a mode check.
unsigned ModeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0xFFFFu;
}
} // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void handOverWaitsForHandler();
    void textEndsAtNullCharacter();
    void badMessagesAreDropped_data();
    void badMessagesAreDropped();
    void slowClientIsDropped();
    void noServerNoHandOver();
    void leftoverSocketFileIsReplaced();
    void lockIsHeldOnce();
    void runtimeDirIsPrivate();

private:
    QString ServerPath() const { return SingleInstance::ServerPath(m_runtime); }
    // Sends raw bytes and waits until the server has closed the connection.
    void SendRaw(const QByteArray &bytes, int timeoutMs = 3000);

    // Held by pointer so that init and cleanup can build and tear down a fresh tree for every
    // test.
    std::unique_ptr<ScopedXdgDirs> m_xdg;
    QString m_runtime;
    std::unique_ptr<HandOverServer> m_server;
    // The texts handOverReceived delivered during the current test, in the order they arrived.
    QStringList m_received;
};

void TestSingleInstance::init()
{
    m_xdg = std::make_unique<ScopedXdgDirs>();
    m_runtime = m_xdg->root() + QStringLiteral("/run/brelo-upload");
    QVERIFY(AppPaths::PrepareRuntimeDir(m_runtime));
    m_received.clear();
    m_server = std::make_unique<HandOverServer>();
    connect(m_server.get(), &HandOverServer::handOverReceived, this, [this](const QString &t) { m_received << t; });
    QVERIFY(m_server->Listen(ServerPath()));
}

void TestSingleInstance::cleanup()
{
    m_server.reset();
    m_xdg.reset();
}

void TestSingleInstance::SendRaw(const QByteArray &bytes, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(ServerPath());
    QVERIFY(socket.waitForConnected(3000));
    socket.write(bytes);
    socket.flush();
    QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, timeoutMs);
    QCOMPARE(socket.readAll(), QByteArray()); // no answer for a message that was not taken
}

// The client runs on its own thread because SendHandOver blocks, while the server needs this
// thread's event loop, which the QTRY macros keep running. The extra slot copies clientReturned
// while the handler runs. That copy must be false, showing the client returns only after the
// handlers have received the text.
void TestSingleInstance::handOverWaitsForHandler()
{
    std::atomic_bool clientReturned{false};
    bool clientReturnedDuringHandler = true;
    connect(m_server.get(), &HandOverServer::handOverReceived, this,
            [&] { clientReturnedDuringHandler = clientReturned; });
    bool sent = false;
    const QString text = QStringLiteral("/usr/bin/brelo-upload \"/tmp/Мои файлы/a b.ipa\"");
    std::unique_ptr<QThread> client(QThread::create([&] {
        sent = SingleInstance::SendHandOver(ServerPath(), text, 3000);
        clientReturned = true;
    }));
    client->start();
    QTRY_VERIFY_WITH_TIMEOUT(client->isFinished(), 10000);
    QVERIFY(sent);
    QCOMPARE(m_received, QStringList{text});
    QVERIFY(!clientReturnedDuringHandler);
}

// The body "prog a\0b" is eight bytes and announced as eight. Only the text before the null
// character is delivered, and the message is still accepted with a K reply.
void TestSingleInstance::textEndsAtNullCharacter()
{
    QLocalSocket socket;
    socket.connectToServer(ServerPath());
    QVERIFY(socket.waitForConnected(3000));
    socket.write(Frame(QByteArray("prog a\0b", 8)));
    QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
    QCOMPARE(socket.readAll(), QByteArray("K"));
    QCOMPARE(m_received, QStringList{QStringLiteral("prog a")});
}

// The rows cover a length one past kMaxHandOverBytes, the largest 32-bit length, bytes that are
// not valid UTF-8, and three body bytes after a header announcing one.
void TestSingleInstance::badMessagesAreDropped_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("longer than the limit") << Frame("x", quint32(SingleInstance::kMaxHandOverBytes + 1));
    QTest::newRow("huge length") << Frame("x", 0xFFFFFFFFu);
    QTest::newRow("not UTF-8") << Frame("prog \xFF\xFE");
    QTest::newRow("more than announced") << Frame("abc", 1);
}

// After each bad message an ordinary hand-over must still get through, showing the server dropped
// only that one connection.
void TestSingleInstance::badMessagesAreDropped()
{
    QFETCH(QByteArray, bytes);
    SendRaw(bytes);
    QVERIFY(m_received.isEmpty());
    // The server goes on serving.
    bool sent = false;
    std::unique_ptr<QThread> client(
        QThread::create([&] { sent = SingleInstance::SendHandOver(ServerPath(), "p a", 3000); }));
    client->start();
    QTRY_VERIFY_WITH_TIMEOUT(client->isFinished(), 10000);
    QVERIFY(sent);
    QCOMPARE(m_received, QStringList{QStringLiteral("p a")});
}

// The wait allows kClientTimeoutMs plus five seconds for the server to close the connection on its
// own.
void TestSingleInstance::slowClientIsDropped()
{
    // Half a header and then nothing: the server gives up on it.
    SendRaw(QByteArray("\0\0", 2), SingleInstance::kClientTimeoutMs + 5000);
    QVERIFY(m_received.isEmpty());
}

// With the server destroyed, nothing listens at the path, so SendHandOver must report failure.
void TestSingleInstance::noServerNoHandOver()
{
    m_server.reset();
    QVERIFY(!SingleInstance::SendHandOver(ServerPath(), QStringLiteral("p a"), 300));
}

// An ordinary file left at the socket path must not stop Listen: the new server takes over the
// path and accepts a connection.
void TestSingleInstance::leftoverSocketFileIsReplaced()
{
    m_server.reset();
    QFile leftover(ServerPath());
    QVERIFY(leftover.open(QIODevice::WriteOnly));
    leftover.close();
    HandOverServer server;
    QVERIFY(server.Listen(ServerPath()));
    QLocalSocket socket;
    socket.connectToServer(ServerPath());
    QVERIFY(socket.waitForConnected(3000));
}

// The lock lasts exactly as long as its InstanceLock. A second object fails while the first
// exists, and a third succeeds once the first is destroyed.
void TestSingleInstance::lockIsHeldOnce()
{
    auto first = std::make_unique<InstanceLock>(m_runtime);
    QVERIFY(first->TryBecomeFirst());
    QVERIFY(first->HoldsLock());
    InstanceLock second(m_runtime);
    QVERIFY(!second.TryBecomeFirst());
    first.reset(); // the first copy ends
    InstanceLock third(m_runtime);
    QVERIFY(third.TryBecomeFirst());
    QVERIFY(third.HoldsLock());
}

// PrepareRuntimeDir tightens a folder the user owns from 0755 to 0700 but rejects one owned by
// another user. Giving a folder to another owner needs root, so that half is skipped otherwise.
// For such a folder, TryBecomeFirst succeeds without holding a lock, and no lock file appears.
void TestSingleInstance::runtimeDirIsPrivate()
{
    const QString loose = m_xdg->root() + QStringLiteral("/loose");
    QVERIFY(QDir().mkpath(loose));
    QVERIFY(::chmod(QFile::encodeName(loose).constData(), 0755) == 0);
    QVERIFY(AppPaths::PrepareRuntimeDir(loose));
    QCOMPARE(ModeOf(loose), 0700u);

    if (::getuid() != 0)
        QSKIP("handing a folder to another user needs root");
    const QString foreign = m_xdg->root() + QStringLiteral("/foreign");
    QVERIFY(QDir().mkpath(foreign));
    QVERIFY(::chown(QFile::encodeName(foreign).constData(), 65534, 65534) == 0);
    QVERIFY(!AppPaths::PrepareRuntimeDir(foreign));
    // Such a folder is never used: the copy runs alone, without lock or hand-over point.
    InstanceLock lock(foreign);
    QVERIFY(lock.TryBecomeFirst());
    QVERIFY(!lock.HoldsLock());
    QVERIFY(!QFile::exists(SingleInstance::LockFilePath(foreign)));
}

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_singleinstance.moc"
