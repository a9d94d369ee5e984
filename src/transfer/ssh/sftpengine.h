#pragma once

#include "transfer/ssh/sftpwire.h"

#include <QByteArray>
#include <QString>

#include <functional>

// The byte stream under the SFTP engine: an SSH channel in the program, a scripted peer in tests.
class SftpStream {
public:
    virtual ~SftpStream() = default;
    // Sends every byte. false: *error says why.
    virtual bool Send(const char *data, qsizetype size, QString *error) = 0;
    enum : int { kError = -1, kClosed = -2 };
    // Waits up to waitMs for bytes: the count read, 0 when none came, kError (*error says why) or
    // kClosed when the peer has closed its side.
    virtual int Receive(char *buffer, int size, int waitMs, QString *error) = 0;
};

// SFTP version 3 over a stream, with many requests in flight: requests are queued, sent in large
// writes and answered by id. Once the stream breaks (a malformed or unexpected reply, a silent peer,
// an interruption) every later call fails with the same reason.
class SftpEngine {
public:
    struct Limits {
        quint32 maxWrite = 32768; // what every server must accept
        int maxOpenFiles = 32;
    };
    static constexpr int kMaxRequestsInFlight = 256;

    // interrupted() is asked before every wait; fail(text) receives every failure text (the client's
    // last error). address names the device in the texts.
    SftpEngine(SftpStream &stream, QString address, std::function<bool()> interrupted,
               std::function<void(const QString &)> fail);

    // The version exchange and, where the server offers it, its limits. false: broken.
    bool Handshake();
    bool Ready() const { return m_ready; }
    bool PosixRename() const { return m_posixRename; }
    const Limits &limits() const { return m_limits; }
    const QString &BrokenText() const { return m_broken; }
    void SetIdleTimeout(int ms) { m_idleMs = ms; }

    // Requests: each is queued and returns its id.
    quint32 Open(const QByteArray &path, quint32 flags);
    quint32 Write(const QByteArray &handle, quint64 offset, const char *data, qsizetype size);
    quint32 Close(const QByteArray &handle);
    quint32 Remove(const QByteArray &path);
    // posix-rename (replacing) where the server has it, else a plain rename.
    quint32 Rename(const QByteArray &from, const QByteArray &to);
    quint32 Mkdir(const QByteArray &path, int mode);
    quint32 SetMode(const QByteArray &path, int mode);
    quint32 Extended(const QByteArray &name);
    quint32 OpenDir(const QByteArray &path);
    quint32 ReadDir(const QByteArray &handle);

    qsizetype Queued() const { return m_out.size(); }
    // Sends what is queued. false: broken.
    bool Flush();
    // Sends what is queued, then reads the next reply, waiting at most the idle time-out for a byte.
    // false: broken.
    bool Receive(sftp::Reply *reply);
    // A reply that has already arrived, without sending or waiting: true when there was one. Replies
    // come in bunches, and handling a whole bunch before sending again lets the next requests go out
    // together. false with BrokenText() set: the reply was malformed.
    bool TakeArrived(sftp::Reply *reply);
    // Marks the stream broken for reason; always false.
    bool Broken(const QString &reason);

    // One request per item with many in flight. dependsOn(i) names an earlier item that must be
    // answered before item i is sent, or -1. onReply(i, reply) runs in item order; onLost(i) for the
    // items left unanswered when the stream broke. false: the stream broke.
    bool RunRequests(int count, const std::function<quint32(int)> &send, const std::function<int(int)> &dependsOn,
                     const std::function<void(int, const sftp::Reply &)> &onReply,
                     const std::function<void(int)> &onLost);

    // After an interruption that left the stream itself whole: lets requests through again, without
    // asking for interruptions, for a last clean-up that waits at most ms for any reply.
    void ResumeForCleanUp(int ms);

    QString Address() const { return m_address; }
    void Fail(const QString &text) { m_fail(text); }

private:
    quint32 Request(quint8 type, const std::function<void(sftp::PacketWriter &)> &body);

    SftpStream &m_stream;
    QString m_address;
    std::function<bool()> m_interrupted;
    std::function<void(const QString &)> m_fail;
    sftp::ReplyFramer m_framer;
    QByteArray m_out;
    quint32 m_nextId = 1;
    bool m_ready = false;
    bool m_posixRename = false;
    Limits m_limits;
    QString m_broken;
    int m_idleMs = 8000;
};
