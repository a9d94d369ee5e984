#include "support/testsupport.h"
#include "transfer/ssh/sftpengine.h"
#include "transfer/ssh/sftpupload.h"
#include "transfer/ssh/sftpwire.h"

#include <QDir>
#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

using sftp::PacketReader;
using sftp::PacketWriter;

namespace {

// An SFTP server in memory, answering the engine's requests by a script: replies held back and
// released in reverse order, no posix-rename (a plain rename then refuses an existing target, as
// SFTP version 3 servers do), a close that fails for one file, a stream cut after some requests.
class ScriptedPeer : public SftpStream {
public:
    bool posixRename = true;
    bool reverseReplies = false;
    QByteArray failCloseOf;    // the remote path whose temporary file cannot be closed
    QByteArray failWriteOf;    // the remote path whose temporary file takes no write past its start
    int cutAfterRequests = -1; // the stream closes once this many requests were answered
    bool garbleAtCut = false;  // ... after a malformed packet, in the same bunch as the last replies

    QMap<QByteArray, QByteArray> files; // path -> content
    QStringList requestLog;             // "open PATH", "rename A B", ...

    bool Send(const char *data, qsizetype size, QString *) override
    {
        m_in.append(data, size);
        while (m_in.size() >= 4) {
            const quint32 length = qFromBigEndian<quint32>(m_in.constData());
            if (m_in.size() < 4 + static_cast<qsizetype>(length))
                break;
            Handle(m_in.mid(4, length));
            m_in.remove(0, 4 + length);
        }
        return true;
    }

    int Receive(char *buffer, int size, int, QString *) override
    {
        if (m_out.isEmpty() && !m_held.isEmpty()) {
            // The held replies go out in reverse order.
            for (auto it = m_held.crbegin(); it != m_held.crend(); ++it)
                m_out += *it;
            m_held.clear();
        }
        if (m_out.isEmpty())
            return m_cut ? kClosed : 0;
        const int n = static_cast<int>(std::min<qsizetype>(size, m_out.size()));
        memcpy(buffer, m_out.constData(), static_cast<size_t>(n));
        m_out.remove(0, n);
        return n;
    }

private:
    void Reply(const QByteArray &packet, bool hold = true)
    {
        if (m_cut)
            return;
        if (reverseReplies && hold)
            m_held << packet;
        else
            m_out += packet;
        if (cutAfterRequests >= 0 && ++m_answered >= cutAfterRequests && !m_cut) {
            m_cut = true;
            if (garbleAtCut)
                m_out += QByteArray("\0\0\0\2xy", 6); // shorter than a type and an id
        }
    }

    void Status(quint32 id, quint32 code)
    {
        QByteArray out;
        PacketWriter w(out);
        w.U8(SSH_FXP_STATUS);
        w.U32(id);
        w.U32(code);
        w.Str(QByteArray());
        w.Str(QByteArray());
        w.Finish();
        Reply(out);
    }

    void Handle(const QByteArray &packet)
    {
        PacketReader r(packet.constData(), packet.size());
        const quint8 type = r.U8();
        const quint32 id = r.U32();
        switch (type) {
        case SSH_FXP_INIT: {
            QByteArray out;
            PacketWriter w(out);
            w.U8(SSH_FXP_VERSION);
            w.U32(3);
            if (posixRename) {
                w.Str(QByteArrayLiteral("posix-rename@openssh.com"));
                w.Str(QByteArrayLiteral("1"));
            }
            w.Finish();
            m_out += out;
            return;
        }
        case SSH_FXP_OPEN: {
            const QByteArray path = r.Str();
            requestLog << QStringLiteral("open ") + QString::fromUtf8(path);
            files[path].clear();
            const QByteArray handle = QByteArray::number(m_nextHandle++);
            m_handles.insert(handle, path);
            QByteArray out;
            PacketWriter w(out);
            w.U8(SSH_FXP_HANDLE);
            w.U32(id);
            w.Str(handle);
            w.Finish();
            return Reply(out);
        }
        case SSH_FXP_WRITE: {
            const QByteArray handle = r.Str();
            const quint64 offset = r.U64();
            const QByteArray data = r.Str();
            if (offset > 0 && !failWriteOf.isEmpty()
                && m_handles.value(handle) == SftpUpload::TemporaryName(failWriteOf))
                return Status(id, SSH_FX_FAILURE);
            QByteArray &content = files[m_handles.value(handle)];
            if (content.size() < static_cast<qsizetype>(offset + data.size()))
                content.resize(static_cast<qsizetype>(offset + data.size()));
            std::copy(data.cbegin(), data.cend(), content.begin() + static_cast<qsizetype>(offset));
            return Status(id, SSH_FX_OK);
        }
        case SSH_FXP_CLOSE: {
            const QByteArray path = m_handles.take(r.Str());
            requestLog << QStringLiteral("close ") + QString::fromUtf8(path);
            const bool fails = !failCloseOf.isEmpty() && path == SftpUpload::TemporaryName(failCloseOf);
            return Status(id, fails ? SSH_FX_FAILURE : SSH_FX_OK);
        }
        case SSH_FXP_REMOVE: {
            const QByteArray path = r.Str();
            requestLog << QStringLiteral("remove ") + QString::fromUtf8(path);
            return Status(id, files.remove(path) ? SSH_FX_OK : SSH_FX_NO_SUCH_FILE);
        }
        case SSH_FXP_RENAME: {
            const QByteArray from = r.Str();
            return Rename(id, from, r.Str(), false);
        }
        case SSH_FXP_EXTENDED: {
            const QByteArray name = r.Str();
            if (name != "posix-rename@openssh.com" || !posixRename)
                return Status(id, SSH_FX_OP_UNSUPPORTED);
            const QByteArray from = r.Str();
            return Rename(id, from, r.Str(), true);
        }
        default:
            return Status(id, SSH_FX_OP_UNSUPPORTED);
        }
    }

    void Rename(quint32 id, const QByteArray &from, const QByteArray &to, bool replace)
    {
        requestLog << QStringLiteral("rename ") + QString::fromUtf8(from) + QLatin1Char(' ') + QString::fromUtf8(to);
        if (!files.contains(from) || (!replace && files.contains(to)))
            return Status(id, SSH_FX_FAILURE);
        files[to] = files.take(from);
        Status(id, SSH_FX_OK);
    }

    QByteArray m_in;
    QByteArray m_out;
    QList<QByteArray> m_held;
    QMap<QByteArray, QByteArray> m_handles;
    int m_nextHandle = 1;
    int m_answered = 0;
    bool m_cut = false;
};

QByteArray Content(int i)
{
    // Empty, small and multi-write files (the write size is 32 KiB without the limits extension).
    const int size = i % 5 == 0 ? 0 : i % 5 == 1 ? 100000 : 10 + i;
    QByteArray data(size, Qt::Uninitialized);
    for (int k = 0; k < size; ++k)
        data[k] = static_cast<char>(i * 31 + k);
    return data;
}

struct Run {
    QStringList calls;
    QList<bool> results;
    QString lastError;
};

} // namespace

class SftpUploadTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_local;
    QList<SftpUploadItem> m_items;

    Run Upload(ScriptedPeer &peer)
    {
        Run run;
        SftpEngine engine(
            peer, QStringLiteral("device:22"), [] { return false; },
            [&run](const QString &text) { run.lastError = text; });
        engine.SetIdleTimeout(2000);
        if (!engine.Handshake()) {
            run.lastError = engine.BrokenText();
            return run;
        }
        SftpUpload upload(engine, m_items);
        upload.onStart = [&run](int i) { run.calls << QStringLiteral("start %1").arg(i); };
        upload.onDone = [&run](int i, bool ok) {
            run.calls << QStringLiteral("done %1").arg(i);
            run.results << ok;
        };
        upload.Run();
        return run;
    }

    static QStringList InOrder(int count)
    {
        QStringList calls;
        for (int i = 0; i < count; ++i)
            calls << QStringLiteral("start %1").arg(i) << QStringLiteral("done %1").arg(i);
        return calls;
    }

    static bool NoTemporaryLeft(const ScriptedPeer &peer)
    {
        const QList<QByteArray> names = peer.files.keys();
        return std::none_of(names.cbegin(), names.cend(),
                            [](const QByteArray &n) { return n.contains(".brelo-part"); });
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_local.isValid());
        for (int i = 0; i < 90; ++i) {
            const QString local = m_local.filePath(QStringLiteral("f%1").arg(i));
            QFile file(local);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(Content(i)), Content(i).size());
            m_items.append({QStringLiteral("/Applications/T.app/f%1").arg(i), local});
        }
    }

    // Replies that come back in reverse order still give every callback in item order, and every
    // file lands whole.
    void repliesOutOfOrder()
    {
        ScriptedPeer peer;
        peer.reverseReplies = true;
        const Run run = Upload(peer);
        QCOMPARE(run.calls, InOrder(m_items.size()));
        QVERIFY(!run.results.contains(false));
        for (int i = 0; i < m_items.size(); ++i)
            QCOMPARE(peer.files.value(m_items.at(i).remotePath.toUtf8()), Content(i));
        QVERIFY(NoTemporaryLeft(peer));
    }

    // Without posix-rename the old file is removed just before the plain rename puts the new one in
    // its place.
    void serverWithoutPosixRename()
    {
        ScriptedPeer peer;
        peer.posixRename = false;
        for (const SftpUploadItem &item : std::as_const(m_items))
            peer.files.insert(item.remotePath.toUtf8(), "old");
        const Run run = Upload(peer);
        QCOMPARE(run.calls, InOrder(m_items.size()));
        QVERIFY(!run.results.contains(false));
        for (int i = 0; i < m_items.size(); ++i)
            QCOMPARE(peer.files.value(m_items.at(i).remotePath.toUtf8()), Content(i));
        const QString remote = m_items.at(3).remotePath;
        const qsizetype removeOld = peer.requestLog.indexOf(QStringLiteral("remove ") + remote);
        const qsizetype rename = peer.requestLog.indexOf(
            QRegularExpression(QStringLiteral("^rename .* ") + QRegularExpression::escape(remote) + QLatin1Char('$')));
        QVERIFY(removeOld >= 0);
        QVERIFY(rename > removeOld);
        QVERIFY(NoTemporaryLeft(peer));
    }

    void failedWriteOrClose_data()
    {
        QTest::addColumn<bool>("write");
        QTest::addColumn<bool>("reverse");
        QTest::newRow("close") << false << false;
        QTest::newRow("write") << true << false;
        // The close is sent right behind the writes, so its reply can come before theirs.
        QTest::newRow("write, replies reversed") << true << true;
    }

    // A close or a later write that fails: that file keeps its old content, is never renamed, its
    // temporary file is removed, its error says why; the others land.
    void failedWriteOrClose()
    {
        QFETCH(bool, write);
        QFETCH(bool, reverse);
        ScriptedPeer peer;
        const int failing = 6; // 100000 bytes: several writes
        const QByteArray remote = m_items.at(failing).remotePath.toUtf8();
        (write ? peer.failWriteOf : peer.failCloseOf) = remote;
        peer.reverseReplies = reverse;
        peer.files.insert(remote, "old");
        const Run run = Upload(peer);
        QCOMPARE(run.calls, InOrder(m_items.size()));
        for (int i = 0; i < m_items.size(); ++i) {
            QCOMPARE(run.results.at(i), i != failing);
            if (i != failing)
                QCOMPARE(peer.files.value(m_items.at(i).remotePath.toUtf8()), Content(i));
        }
        QCOMPARE(peer.files.value(remote), QByteArray("old"));
        QVERIFY(NoTemporaryLeft(peer));
        const QString temporary = QString::fromUtf8(SftpUpload::TemporaryName(remote));
        QVERIFY(peer.requestLog.contains(QStringLiteral("remove ") + temporary));
        QVERIFY(!peer.requestLog.contains(QStringLiteral("rename ") + temporary + QLatin1Char(' ')
                                          + QString::fromUtf8(remote)));
        QVERIFY2(run.lastError.contains(write ? QStringLiteral("запись не удалась") : QStringLiteral("не закрыт")),
                 qPrintable(run.lastError));
    }

    void streamBrokenMidBatch_data()
    {
        QTest::addColumn<bool>("garble");
        QTest::addColumn<QString>("reason");
        QTest::newRow("channel closed") << false << QStringLiteral("закрыло SFTP-канал");
        // The malformed packet comes behind good replies in one read.
        QTest::newRow("malformed packet") << true << QStringLiteral("неверный SFTP-пакет");
    }

    // The stream broken in the middle of the batch: every item still gets its two callbacks in
    // order, an item reported done holds its whole content, the last items failed, and the reason
    // says what broke.
    void streamBrokenMidBatch()
    {
        QFETCH(bool, garble);
        QFETCH(QString, reason);
        ScriptedPeer peer;
        peer.cutAfterRequests = 150;
        peer.garbleAtCut = garble;
        const Run run = Upload(peer);
        QCOMPARE(run.calls, InOrder(m_items.size()));
        QVERIFY(run.results.contains(true));
        QVERIFY(!run.results.last());
        for (int i = 0; i < m_items.size(); ++i) {
            if (run.results.at(i))
                QCOMPARE(peer.files.value(m_items.at(i).remotePath.toUtf8()), Content(i));
        }
        QVERIFY2(run.lastError.contains(reason), qPrintable(run.lastError));
    }

    // A missing local file fails alone, before anything is sent for it.
    void missingLocalFile()
    {
        ScriptedPeer peer;
        QList<SftpUploadItem> items = m_items.mid(0, 3);
        items[1].localPath = m_local.filePath(QStringLiteral("not-there"));
        std::swap(m_items, items);
        const Run run = Upload(peer);
        std::swap(m_items, items);
        QCOMPARE(run.results, (QList<bool>{true, false, true}));
        QVERIFY(!peer.requestLog.join(QLatin1Char('\n')).contains(QStringLiteral("f1.brelo-part")));
    }
};

QTEST_GUILESS_MAIN(SftpUploadTest)
#include "tst_sftpupload.moc"
