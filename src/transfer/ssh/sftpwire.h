#pragma once

// SFTP version 3 on the wire: packet writer and reader, status texts, and the framer that cuts the
// incoming byte stream into replies. Pure code, no I/O.

#include <libssh/sftp.h>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtEndian>

namespace sftp {

// Appends one packet to out; Finish() writes its length in front.
class PacketWriter {
public:
    explicit PacketWriter(QByteArray &out) : m_out(out), m_start(out.size()) { U32(0); }
    void U8(quint8 v) { m_out.append(static_cast<char>(v)); }
    void U32(quint32 v);
    void U64(quint64 v);
    void Str(const QByteArray &s) { Str(s.constData(), s.size()); }
    void Str(const char *data, qsizetype size);
    void Finish();

private:
    QByteArray &m_out;
    qsizetype m_start;
};

// Reads fields from one packet body; a read past the end makes ok() false and returns empty values.
class PacketReader {
public:
    PacketReader(const char *data, qsizetype size) : m_data(data), m_size(size) {}
    bool ok() const { return m_ok; }
    bool AtEnd() const { return m_pos >= m_size; }
    quint8 U8();
    quint32 U32();
    quint64 U64();
    QByteArray Str();
    QByteArray Rest();

private:
    bool Need(qsizetype n);
    const char *m_data;
    qsizetype m_size;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

struct Reply {
    quint8 type = 0;
    quint32 id = 0; // for SSH_FXP_VERSION: the version
    quint32 status = SSH_FX_OK;
    QByteArray message; // status message
    QByteArray data;    // handle, extended reply data, or the version's extension pairs

    bool IsOk() const { return type == SSH_FXP_STATUS && status == SSH_FX_OK; }
};

// The reason of a status reply, in the words the program shows.
QString StatusText(quint32 code, const QByteArray &message);

// The file names of a name reply (the answer to a folder read), appended to *names. false when the
// reply is no name reply or is cut short (the names read before the cut are appended).
bool NamesOf(const Reply &reply, QList<QByteArray> *names);

// Collects the bytes the server sends and hands out one complete reply at a time.
class ReplyFramer {
public:
    // Largest packet accepted; anything above (or below the 5 bytes of type and id) breaks the stream.
    static constexpr quint32 kMaxPacket = 1u << 24;

    enum class Result { Reply, NeedMore, Malformed };

    void Append(const char *data, qsizetype size);
    // The next complete reply, parsed before its bytes are released.
    Result TakeNext(Reply *reply);
    qsizetype Buffered() const { return m_in.size() - m_pos; }

private:
    QByteArray m_in;
    qsizetype m_pos = 0;
};

} // namespace sftp
