/*
 * Keeps one running copy per user. A starting copy tries the lock file through InstanceLock. If
 * the lock is held, it sends its command-line text with SendHandOver to the socket where the first
 * copy's HandOverServer listens. The server gathers each client's bytes in a socket property until
 * the 4-byte length and that many bytes have arrived. It then emits handOverReceived, answers one
 * byte and disconnects. A second property marks a socket whose handler is still running, so that a
 * disconnect meanwhile does not delete it.
 */
#include "app/singleinstance.h"

#include "base/paths.h"

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>
#include <QVariant>
#include <QtEndian>

namespace {
constexpr int kHeaderBytes = 4;
// Only the arrival of this byte matters to the sender; its value is never checked.
constexpr char kAnswer = 'K';
const char *const kBufferProperty = "breloBuffer";
const char *const kBusyProperty = "breloBusy";
} // namespace

namespace SingleInstance {

QString LockFilePath(const QString &runtimeDir)
{
    return runtimeDir + QStringLiteral("/instance.lock");
}

QString ServerPath(const QString &runtimeDir)
{
    return runtimeDir + QStringLiteral("/handover.socket");
}

bool SendHandOver(const QString &serverPath, const QString &text, int connectWaitMs)
{
    QLocalSocket socket;
    // The deadline starts once and covers every connection attempt and every pause.
    const QDeadlineTimer deadline(connectWaitMs);
    for (;;) {
        socket.connectToServer(serverPath);
        // Each wait lasts at most 500 ms, at least 1 ms and no longer than the time left. For
        // example, with 300 ms left it waits 300 ms.
        if (socket.waitForConnected(int(qMax<qint64>(1, qMin<qint64>(500, deadline.remainingTime())))))
            break;
        // abort resets the socket so that connectToServer can be called again.
        socket.abort();
        if (deadline.hasExpired())
            return false;
        // The first copy holds the lock but is still setting up its window.
        QThread::msleep(100);
    }
    const QByteArray body = text.toUtf8();
    // The size is checked only after connecting. Too much text returns false, the same as when no
    // copy was reached.
    if (body.size() > kMaxHandOverBytes)
        return false;
    char header[kHeaderBytes];
    // For example, a body of 5 bytes gives the header bytes 00 00 00 05.
    qToBigEndian<quint32>(quint32(body.size()), header);
    socket.write(header, kHeaderBytes);
    socket.write(body);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kClientTimeoutMs))
            return false;
    }
    // The running copy answers once every parameter is listed (message boxes closed included).
    while (socket.state() == QLocalSocket::ConnectedState && socket.bytesAvailable() == 0)
        socket.waitForReadyRead(-1);
    // This returns true once the copy was reached, even if it went away without answering.
    return true;
}

} // namespace SingleInstance

InstanceLock::InstanceLock(const QString &runtimeDir) : m_runtimeDir(runtimeDir)
{}

bool InstanceLock::TryBecomeFirst()
{
    if (!AppPaths::PrepareRuntimeDir(m_runtimeDir))
        return true;
    m_lock = std::make_unique<QLockFile>(SingleInstance::LockFilePath(m_runtimeDir));
    // The first copy may run for days: only a lock whose process is gone counts as stale.
    m_lock->setStaleLockTime(0);
    // A wait time of 0 makes this a single attempt that returns at once.
    if (m_lock->tryLock(0))
        return true;
    // Only a lock held by another copy gives false. Any other lock error lets this copy run alone
    // as the first copy.
    return m_lock->error() != QLockFile::LockFailedError;
}

HandOverServer::HandOverServer(QObject *parent) : QObject(parent)
{}

HandOverServer::~HandOverServer() = default;

bool HandOverServer::Listen(const QString &serverPath)
{
    // Listen may be called again. The old server is deleted first, and its child sockets go with
    // it.
    delete m_server;
    m_server = new QLocalServer(this);
    // UserAccessOption limits the socket to the current user.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &HandOverServer::OnNewConnection);
    if (m_server->listen(serverPath))
        return true;
    // Only the lock holder listens, so a socket file that is there is a crashed copy's.
    QLocalServer::removeServer(serverPath);
    return m_server->listen(serverPath);
}

void HandOverServer::OnNewConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        // The timer is a child of the socket and dies with it. It aborts a client that has not
        // sent a complete message within kClientTimeoutMs.
        auto *timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
        timer->start(SingleInstance::kClientTimeoutMs);
        connect(socket, &QLocalSocket::disconnected, socket, [socket] {
            // A busy socket is not deleted here; OnReadyRead deletes it once the handler returns.
            if (!socket->property(kBusyProperty).toBool())
                socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
        // Bytes may already have arrived before readyRead was connected, so they are read now.
        if (socket->bytesAvailable() > 0)
            OnReadyRead(socket);
    }
}

void HandOverServer::OnReadyRead(QLocalSocket *socket)
{
    // While the handler runs, for example in a message box's event loop, more readyRead signals
    // are ignored, so the handler is never re-entered for this socket.
    if (socket->property(kBusyProperty).toBool())
        return;
    // Bytes from earlier calls are kept in the socket's property between calls.
    QByteArray buffer = socket->property(kBufferProperty).toByteArray() + socket->readAll();
    if (buffer.size() >= kHeaderBytes) {
        // For example, 00 00 00 05 followed by 5 bytes gives length 5, and the message is complete
        // at 9 bytes.
        const quint32 length = qFromBigEndian<quint32>(buffer.constData());
        if (length > SingleInstance::kMaxHandOverBytes) {
            socket->abort();
            return;
        }
        if (buffer.size() > kHeaderBytes + qsizetype(length)) {
            socket->abort(); // more than announced: not one of ours
            return;
        }
        if (buffer.size() == kHeaderBytes + qsizetype(length)) {
            socket->setProperty(kBufferProperty, QVariant());
            // The whole body is decoded in one go. Any invalid UTF-8 sets hasError, and the client
            // is dropped.
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = decoder.decode(QByteArrayView(buffer).sliced(kHeaderBytes));
            if (decoder.hasError()) {
                socket->abort();
                return;
            }
            // Windows' receiver copies up to the first null character; so do we.
            const qsizetype nul = text.indexOf(QChar(0));
            if (nul >= 0)
                text.truncate(nul);
            // The timeout is stopped so that the time the handler takes is not limited.
            if (auto *timer = socket->findChild<QTimer *>())
                timer->stop();
            // The handler may show message boxes; the socket must outlive it even if the second
            // copy goes away meanwhile.
            socket->setProperty(kBusyProperty, true);
            QPointer<QLocalSocket> guard(socket);
            Q_EMIT handOverReceived(text);
            // The QPointer becomes null if the socket was destroyed while the handler ran; it must
            // not be touched then.
            if (!guard)
                return;
            socket->setProperty(kBusyProperty, false);
            // If the client is still connected, it gets the answer and is disconnected, and the
            // disconnected handler then deletes the socket. Otherwise the disconnect came while
            // the socket was busy, so it is deleted here.
            if (socket->state() == QLocalSocket::ConnectedState) {
                socket->write(&kAnswer, 1);
                socket->flush();
                socket->disconnectFromServer();
            } else {
                socket->deleteLater();
            }
            return;
        }
    }
    // The message is still incomplete, so the bytes are stored until the next readyRead.
    socket->setProperty(kBufferProperty, buffer);
}
