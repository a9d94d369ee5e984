/*
 * Checks SFTP reply framing and decoding. Packets built with PacketWriter go into a ReplyFramer in
 * chosen chunks. Each TakeNext result (NeedMore, Malformed or a Reply) becomes an event string, so
 * a whole sequence is compared at once. Helpers build status, handle and bare-length packets, and
 * the rows cover split, joined, message-less, oversized and inconsistent packets. Further tests
 * feed two hundred replies one byte at a time, map status codes to texts with StatusText, and read
 * the names out of an SSH_FXP_NAME reply with NamesOf, including one whose last entry is cut
 * short.
 */
#include "transfer/ssh/sftpwire.h"

#include <QTest>

using sftp::PacketWriter;
using sftp::Reply;
using sftp::ReplyFramer;

namespace {

// Builds a complete status reply: type byte, request id, status code, then the message and an
// empty language tag. With withMessage false the packet ends right after the code, and the framer
// must still accept it, as the "status without a message" row expects.
QByteArray StatusPacket(quint32 id, quint32 code, const QByteArray &message, bool withMessage = true)
{
    QByteArray out;
    PacketWriter w(out);
    w.U8(SSH_FXP_STATUS);
    w.U32(id);
    w.U32(code);
    if (withMessage) {
        w.Str(message);
        w.Str(QByteArray()); // language tag
    }
    // Called only after every field is written, because the leading length must count all of them;
    // the namesOfFolderRead test shows that this length sits in the first four bytes.
    w.Finish();
    return out;
}

QByteArray HandlePacket(quint32 id, const QByteArray &handle)
{
    QByteArray out;
    PacketWriter w(out);
    w.U8(SSH_FXP_HANDLE);
    w.U32(id);
    w.Str(handle);
    w.Finish();
    return out;
}

// Produces only a four-byte length and the given body, with no type or id, so the framer's length
// checks can be reached with lengths no real packet would carry.
QByteArray RawLength(quint32 length, const QByteArray &body = QByteArray())
{
    // Four zero bytes are overwritten with the length in big-endian order, the form in which the
    // framer reads it at the front of a packet.
    QByteArray out(4, '\0');
    qToBigEndian(length, out.data());
    return out + body;
}

// Feeds the chunks one by one; after each, takes replies until the framer wants more or refuses.
QStringList Frame(const QList<QByteArray> &chunks)
{
    // One framer serves all chunks, so the bytes left over from one chunk are joined with the
    // next.
    ReplyFramer framer;
    QStringList events;
    for (const QByteArray &chunk : chunks) {
        framer.Append(chunk.constData(), chunk.size());
        for (;;) {
            Reply reply;
            const ReplyFramer::Result result = framer.TakeNext(&reply);
            // NeedMore ends this chunk's round, so every chunk's events end with "need" unless a
            // refusal came first.
            if (result == ReplyFramer::Result::NeedMore) {
                events << QStringLiteral("need");
                break;
            }
            if (result == ReplyFramer::Result::Malformed) {
                events << QStringLiteral("malformed");
                // Nothing more is fed after a refusal, so a malformed row's event list always ends
                // with "malformed".
                return events;
            }
            // Type and id are printed as numbers, which is why the expected strings show
            // SSH_FXP_STATUS as 101 and SSH_FXP_HANDLE as 102.
            QString event = QStringLiteral("reply %1 id %2").arg(reply.type).arg(reply.id);
            if (reply.type == SSH_FXP_STATUS)
                event += QStringLiteral(" status %1 '%2'").arg(reply.status).arg(QString::fromUtf8(reply.message));
            if (reply.type == SSH_FXP_HANDLE)
                event += QStringLiteral(" handle '%1'").arg(QString::fromUtf8(reply.data));
            events << event;
        }
    }
    return events;
}

} // namespace

class SftpWireTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framing_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("events");

        const QByteArray status = StatusPacket(7, SSH_FX_OK, "fine");
        const QByteArray handle = HandlePacket(8, "h1");
        const QString statusEvent = QStringLiteral("reply 101 id 7 status 0 'fine'");
        const QString handleEvent = QStringLiteral("reply 102 id 8 handle 'h1'");

        // A packet that ends exactly at the chunk's end gives its reply, and the framer then asks
        // for the next one.
        QTest::newRow("reply fills the read exactly") << QList<QByteArray>{status} << QStringList{statusEvent, "need"};
        // Trace: chunk one is a single byte of the length, which is too short. Chunk two completes
        // the length and adds the type byte, still short of the body. Chunk three holds the rest,
        // so the reply comes out and the framer then waits.
        QTest::newRow("reply split across three reads")
            << QList<QByteArray>{status.left(1), status.mid(1, 4), status.mid(5)}
            << QStringList{"need", "need", statusEvent, "need"};
        QTest::newRow("two replies in one read")
            << QList<QByteArray>{status + handle} << QStringList{statusEvent, handleEvent, "need"};
        // The first six bytes of the handle packet are its length, its type and one byte of its
        // id. The first read therefore yields the status and then waits, and the second read
        // completes the handle.
        QTest::newRow("second reply completed by the next read")
            << QList<QByteArray>{status + handle.left(6), handle.mid(6)}
            << QStringList{statusEvent, "need", handleEvent, "need"};
        QTest::newRow("status without a message") << QList<QByteArray>{StatusPacket(9, SSH_FX_FAILURE, {}, false)}
                                                  << QStringList{"reply 101 id 9 status 4 ''", "need"};
        // Length 4 is refused even though four body bytes follow, and length 0 is refused with no
        // body at all, so the check rests on the length field and not on the bytes at hand.
        QTest::newRow("length below five") << QList<QByteArray>{RawLength(4, "abcd")} << QStringList{"malformed"};
        QTest::newRow("length zero") << QList<QByteArray>{RawLength(0)} << QStringList{"malformed"};
        // This length is refused from the length field alone, before any body arrives.
        QTest::newRow("length above the limit")
            << QList<QByteArray>{RawLength(ReplyFramer::kMaxPacket + 1)} << QStringList{"malformed"};
        // kMaxPacket itself is allowed; with only one body byte present, the framer waits instead
        // of refusing.
        QTest::newRow("length at the limit waits for the bytes")
            << QList<QByteArray>{RawLength(ReplyFramer::kMaxPacket, "x")} << QStringList{"need"};

        // A handle reply whose string says 100 bytes but the packet holds 2.
        QByteArray truncated;
        {
            PacketWriter w(truncated);
            w.U8(SSH_FXP_HANDLE);
            w.U32(3);
            // A string length is written by hand and is larger than the bytes that follow, so the
            // framer must refuse the packet rather than read past its end.
            w.U32(100);
            w.Str(QByteArray(), 0);
            w.Finish();
        }
        QTest::newRow("truncated string") << QList<QByteArray>{truncated} << QStringList{"malformed"};
        // The good reply is delivered before the bad length is seen; a later refusal does not take
        // back replies already returned.
        QTest::newRow("good reply before a broken one")
            << QList<QByteArray>{status + RawLength(2, "xy")} << QStringList{statusEvent, "malformed"};
    }

    void framing()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, events);
        QCOMPARE(Frame(chunks), events);
    }

    // Many replies fed one byte at a time, with the buffer compacted on the way, come out whole.
    void byteByByte()
    {
        QByteArray stream;
        // Ids run from 1 to 200 and handle lengths are id % 37, so lengths range from 0 to 36 and
        // ids 37, 74 and so on carry an empty handle. The fill letter cycles with id % 26.
        for (quint32 id = 1; id <= 200; ++id)
            stream += HandlePacket(id, QByteArray(static_cast<int>(id % 37), 'a' + static_cast<char>(id % 26)));
        ReplyFramer framer;
        quint32 expected = 1;
        for (char c : std::as_const(stream)) {
            framer.Append(&c, 1);
            Reply reply;
            // After each byte, replies are taken until TakeNext returns something other than a
            // Reply. A refusal would end the loop quietly and would show up as a short count at
            // the end.
            while (framer.TakeNext(&reply) == ReplyFramer::Result::Reply) {
                QCOMPARE(reply.id, expected);
                QCOMPARE(reply.data,
                         QByteArray(static_cast<int>(expected % 37), 'a' + static_cast<char>(expected % 26)));
                ++expected;
            }
        }
        // A count of 201 means all 200 replies came out, in order.
        QCOMPARE(expected, 201u);
        // No byte is still held once the last reply has been taken.
        QCOMPARE(framer.Buffered(), 0);
    }

    void statusTexts_data()
    {
        QTest::addColumn<quint32>("code");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("text");
        // When a message is present, the server's text is appended in parentheses after the code's
        // own text.
        QTest::newRow("permission with message") << quint32(SSH_FX_PERMISSION_DENIED) << QByteArray("Permission denied")
                                                 << QStringLiteral("доступ запрещён (Permission denied)");
        QTest::newRow("no such file") << quint32(SSH_FX_NO_SUCH_FILE) << QByteArray()
                                      << QStringLiteral("нет такого файла или папки");
        // A code with no known text falls back to a text that carries the number itself.
        QTest::newRow("unknown code") << quint32(77) << QByteArray() << QStringLiteral("код 77");
    }

    void statusTexts()
    {
        QFETCH(quint32, code);
        QFETCH(QByteArray, message);
        QFETCH(QString, text);
        QCOMPARE(sftp::StatusText(code, message), text);
    }

    // A folder read's answer: the names, whatever attributes each entry carries; a cut-short reply
    // keeps the names read before the cut and says it was cut.
    void namesOfFolderRead_data()
    {
        QTest::addColumn<bool>("cut");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<QByteArray>>("names");
        const QList<QByteArray> all{".", "..", ".x.brelo-part", "Info.plist", "Папка"};
        QTest::newRow("whole") << false << true << all;
        // A cut inside the fifth entry keeps the four names read before it and makes NamesOf
        // return false.
        QTest::newRow("cut in the last entry") << true << false << all.mid(0, 4);
    }
    void namesOfFolderRead()
    {
        QFETCH(bool, cut);
        QFETCH(bool, ok);
        QFETCH(QList<QByteArray>, names);
        const QList<QByteArray> all{".", "..", ".x.brelo-part", "Info.plist", "Папка"};
        // Each entry with another set of attributes, as servers send them.
        const quint32 flags[] = {0,
                                 SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS
                                     | SSH_FILEXFER_ATTR_ACMODTIME,
                                 SSH_FILEXFER_ATTR_SIZE, SSH_FILEXFER_ATTR_EXTENDED | SSH_FILEXFER_ATTR_PERMISSIONS,
                                 SSH_FILEXFER_ATTR_ACMODTIME};
        QByteArray packet;
        PacketWriter w(packet);
        w.U8(SSH_FXP_NAME);
        // Request id 5, followed by the number of entries.
        w.U32(5);
        w.U32(quint32(all.size()));
        for (qsizetype i = 0; i < all.size(); ++i) {
            w.Str(all.at(i));
            // Each entry is a name, a long listing line, then a flags word followed only by the
            // attribute fields its flags select. The order is size, uid/gid, permissions,
            // access/modify times, then extended pairs.
            w.Str("-rw-r--r-- 1 root wheel 0 Jan 1 " + all.at(i));
            const quint32 f = flags[i];
            w.U32(f);
            if (f & SSH_FILEXFER_ATTR_SIZE)
                w.U64(1234);
            if (f & SSH_FILEXFER_ATTR_UIDGID) {
                w.U32(0);
                w.U32(0);
            }
            if (f & SSH_FILEXFER_ATTR_PERMISSIONS)
                w.U32(0100644);
            if (f & SSH_FILEXFER_ATTR_ACMODTIME) {
                w.U32(1);
                w.U32(2);
            }
            if (f & SSH_FILEXFER_ATTR_EXTENDED) {
                // One extended pair: a count, then a type string and a data string, which NamesOf
                // has to step over to reach the next name.
                w.U32(1);
                w.Str("name@example");
                w.Str("data");
            }
        }
        w.Finish();
        if (cut) {
            // The last entry loses its attributes; the length in front is made to match.
            packet.chop(4);
            // Rewriting the length keeps the packet whole for the framer, so the cut is found by
            // NamesOf and not refused by the framer.
            qToBigEndian(quint32(packet.size() - 4), packet.data());
        }

        ReplyFramer framer;
        framer.Append(packet.constData(), packet.size());
        Reply reply;
        QCOMPARE(framer.TakeNext(&reply), ReplyFramer::Result::Reply);
        QCOMPARE(reply.id, 5u);
        QList<QByteArray> read;
        QCOMPARE(sftp::NamesOf(reply, &read), ok);
        QCOMPARE(read, names);

        // Any other reply holds no names.
        Reply status;
        status.type = SSH_FXP_STATUS;
        status.status = SSH_FX_EOF;
        QList<QByteArray> none;
        // A status reply gives false and adds nothing to the list.
        QVERIFY(!sftp::NamesOf(status, &none));
        QVERIFY(none.isEmpty());
    }
};

QTEST_GUILESS_MAIN(SftpWireTest)
#include "tst_sftpwire.moc"
