/*
 * Encodes and decodes SFTP version 3 packets as big-endian fields and cuts the incoming byte
 * stream into replies. PacketWriter appends one packet to a caller's buffer, starting with a zero
 * length placeholder that Finish() overwrites once the body is complete. PacketReader walks one
 * packet body and latches a failure on the first read past the end, so callers can read every
 * field and check ok() once. ReplyFramer buffers received bytes, and TakeNext passes each complete
 * length-prefixed packet to ParseReply, which fills a Reply. NamesOf then decodes the entries of a
 * name reply, and StatusText turns a status code and the server's message into display text.
 */
#include "transfer/ssh/sftpwire.h"

namespace sftp {

void PacketWriter::U32(quint32 v)
{
    char b[4];
    qToBigEndian(v, b);
    m_out.append(b, 4);
}

void PacketWriter::U64(quint64 v)
{
    char b[8];
    qToBigEndian(v, b);
    m_out.append(b, 8);
}

void PacketWriter::Str(const char *data, qsizetype size)
{
    // An SFTP string is a 32-bit big-endian length followed by the raw bytes, with no terminator;
    // for example "ab" becomes 00 00 00 02 followed by its two bytes.
    U32(static_cast<quint32>(size));
    m_out.append(data, size);
}

void PacketWriter::Finish()
{
    // m_start is where the constructor's placeholder begins. The stored length excludes those 4
    // bytes, so a body of just a type byte and a 4-byte id stores 5. This must run after the last
    // field has been appended.
    qToBigEndian(static_cast<quint32>(m_out.size() - m_start - 4), m_out.data() + m_start);
}

bool PacketReader::Need(qsizetype n)
{
    // Once a read has failed, every later read fails too, even when enough bytes remain, so fields
    // after a cut one are never read out of alignment. Comparing m_size - m_pos with n avoids the
    // overflow that m_pos + n could cause.
    if (!m_ok || m_size - m_pos < n) {
        m_ok = false;
        return false;
    }
    return true;
}

quint8 PacketReader::U8()
{
    if (!Need(1))
        return 0;
    return static_cast<quint8>(m_data[m_pos++]);
}

quint32 PacketReader::U32()
{
    if (!Need(4))
        return 0;
    const quint32 v = qFromBigEndian<quint32>(m_data + m_pos);
    m_pos += 4;
    return v;
}

quint64 PacketReader::U64()
{
    if (!Need(8))
        return 0;
    const quint64 v = qFromBigEndian<quint64>(m_data + m_pos);
    m_pos += 8;
    return v;
}

QByteArray PacketReader::Str()
{
    // If the length itself could not be read, U32 has already cleared m_ok, and Need fails at
    // once. A length larger than the bytes left fails without copying anything.
    const quint32 length = U32();
    if (!Need(length))
        return {};
    QByteArray s(m_data + m_pos, length);
    m_pos += length;
    return s;
}

QByteArray PacketReader::Rest()
{
    // Takes whatever is left, which may be nothing; this read never fails.
    QByteArray s(m_data + m_pos, m_size - m_pos);
    m_pos = m_size;
    return s;
}

QString StatusText(quint32 code, const QByteArray &message)
{
    QString text;
    switch (code) {
    case SSH_FX_EOF:
        text = QStringLiteral("конец файла");
        break;
    case SSH_FX_NO_SUCH_FILE:
        text = QStringLiteral("нет такого файла или папки");
        break;
    case SSH_FX_PERMISSION_DENIED:
        text = QStringLiteral("доступ запрещён");
        break;
    case SSH_FX_FAILURE:
        text = QStringLiteral("устройство сообщило об ошибке");
        break;
    case SSH_FX_BAD_MESSAGE:
        text = QStringLiteral("устройство не поняло запрос");
        break;
    case SSH_FX_NO_CONNECTION:
        text = QStringLiteral("нет соединения");
        break;
    case SSH_FX_CONNECTION_LOST:
        text = QStringLiteral("соединение потеряно");
        break;
    case SSH_FX_OP_UNSUPPORTED:
        text = QStringLiteral("операция не поддерживается");
        break;
    default:
        // Codes without their own wording show their number.
        text = QStringLiteral("код %1").arg(code);
        break;
    }
    // The server's text is decoded as UTF-8 and appended in parentheses; for example
    // SSH_FX_NO_SUCH_FILE with the message "gone" gives the no-such-file wording followed by "
    // (gone)".
    if (!message.isEmpty())
        text += QStringLiteral(" (") + QString::fromUtf8(message) + QLatin1Char(')');
    return text;
}

namespace {

// Every reply starts with a type byte and a 32-bit id; only the fields the client uses are taken
// per type, and an unknown type keeps just those two. Returns false only when the body was too
// short for the fields read.
bool ParseReply(PacketReader &r, Reply *reply)
{
    *reply = Reply{};
    reply->type = r.U8();
    reply->id = r.U32();
    switch (reply->type) {
    case SSH_FXP_STATUS:
        reply->status = r.U32();
        // The message is read only when bytes remain, so a status reply that ends after its code
        // still parses.
        if (!r.AtEnd())
            reply->message = r.Str();
        break;
    case SSH_FXP_HANDLE:
        reply->data = r.Str();
        break;
    case SSH_FXP_EXTENDED_REPLY:
    case SSH_FXP_VERSION:
    case SSH_FXP_NAME:
        // These bodies are left undecoded for the caller: NamesOf decodes name entries, and the
        // version's extension pairs are read elsewhere.
        reply->data = r.Rest();
        break;
    default:
        break;
    }
    return r.ok();
}

} // namespace

// Each entry holds a file name, a long name and an attribute block whose fields are present
// according to flag bits. Every present field must be skipped to reach the next entry. A name is
// appended only after its whole entry has been read.
bool NamesOf(const Reply &reply, QList<QByteArray> *names)
{
    if (reply.type != SSH_FXP_NAME)
        return false;
    PacketReader r(reply.data.constData(), reply.data.size());
    const quint32 count = r.U32();
    // The loop ends at the first failed read, so a count larger than the entries actually sent
    // ends with false instead of running on.
    for (quint32 i = 0; i < count && r.ok(); ++i) {
        const QByteArray name = r.Str();
        r.Str(); // the long name, as "ls -l" shows it
        const quint32 flags = r.U32();
        if (flags & SSH_FILEXFER_ATTR_SIZE)
            r.U64();
        if (flags & SSH_FILEXFER_ATTR_UIDGID) {
            r.U32();
            r.U32();
        }
        if (flags & SSH_FILEXFER_ATTR_PERMISSIONS)
            r.U32();
        // ACMODTIME stands for two 32-bit times, access and modification.
        if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
            r.U32();
            r.U32();
        }
        // Extended attributes are a count followed by that many name and data string pairs.
        if (flags & SSH_FILEXFER_ATTR_EXTENDED) {
            const quint32 extended = r.U32();
            for (quint32 e = 0; e < extended && r.ok(); ++e) {
                r.Str();
                r.Str();
            }
        }
        if (r.ok())
            names->append(name);
    }
    return r.ok();
}

// Consumed bytes at the front are dropped before appending. All of them are dropped cheaply when
// everything was consumed; otherwise the rest is moved down once at least half was consumed. For
// example, with size 100 and m_pos 60, 60 bytes are removed and 40 remain at offset 0.
void ReplyFramer::Append(const char *data, qsizetype size)
{
    if (m_pos > 0 && m_pos == m_in.size()) {
        m_in.resize(0); // keeps the allocation
        m_pos = 0;
    } else if (m_pos > 0 && m_pos >= m_in.size() / 2) {
        m_in.remove(0, m_pos);
        m_pos = 0;
    }
    m_in.append(data, size);
}

// Peeks at the 4-byte length and consumes nothing until the whole packet is buffered.
ReplyFramer::Result ReplyFramer::TakeNext(Reply *reply)
{
    const qsizetype available = m_in.size() - m_pos;
    if (available < 4)
        return Result::NeedMore;
    const quint32 length = qFromBigEndian<quint32>(m_in.constData() + m_pos);
    // A length under 5 cannot hold type and id, and one over kMaxPacket (1 << 24, 16 MiB) is
    // refused so a garbled length cannot make the buffer grow toward it. Nothing is consumed in
    // this case.
    if (length < 5 || length > kMaxPacket)
        return Result::Malformed;
    if (available < 4 + static_cast<qsizetype>(length))
        return Result::NeedMore;
    // The reader points into the buffer: the reply is parsed before the bytes are released.
    PacketReader r(m_in.constData() + m_pos + 4, length);
    const bool parsed = ParseReply(r, reply);
    // The packet is consumed even when its body did not parse, so the same bad packet is not
    // returned again.
    m_pos += 4 + length;
    // Resetting once everything is consumed spares later Append calls from moving data.
    if (m_pos == m_in.size()) {
        m_in.resize(0);
        m_pos = 0;
    }
    return parsed ? Result::Reply : Result::Malformed;
}

} // namespace sftp
