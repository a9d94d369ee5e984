#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLocalSocket;

// One copy per user: the first copy holds a lock file in the runtime folder for its whole life and
// listens on a local socket beside it; a second copy sends its command-line text there and ends.
//
// Wire form of a hand-over: a 4-byte big-endian length, then that many bytes of UTF-8 text. The
// first copy answers one byte once it has handled the text, so the second copy ends only after that.
namespace SingleInstance {

inline constexpr qint64 kMaxHandOverBytes = qint64(1024) * 1024;
inline constexpr int kClientTimeoutMs = 5000;

QString LockFilePath(const QString &runtimeDir);
QString ServerPath(const QString &runtimeDir);

// Sends text to the running copy: tries to reach it until connectWaitMs have passed, then waits
// (without limit) until it has handled the text or has gone. false when no copy was reached.
bool SendHandOver(const QString &serverPath, const QString &text, int connectWaitMs);

} // namespace SingleInstance

// The lock of the first copy. A lock left by a crashed copy is recognised (its process is gone) and
// taken over.
class InstanceLock {
public:
    explicit InstanceLock(const QString &runtimeDir);
    // true: this is the first copy (also when no lock could be made at all: the copy then runs
    // alone, without a hand-over point). false: another copy holds the lock.
    bool TryBecomeFirst();
    bool HoldsLock() const { return m_lock && m_lock->isLocked(); }

private:
    QString m_runtimeDir;
    std::unique_ptr<QLockFile> m_lock;
};

// The first copy's end of the hand-over. Reads each client's message (at most kMaxHandOverBytes,
// within kClientTimeoutMs), hands valid text to the handler on the calling thread and answers. A
// message that is too long, not UTF-8 or too slow is dropped without a word.
class HandOverServer : public QObject {
    Q_OBJECT
public:
    explicit HandOverServer(QObject *parent = nullptr);
    ~HandOverServer() override;

    // Listens at serverPath, replacing a socket file that a crashed copy left behind.
    bool Listen(const QString &serverPath);

Q_SIGNALS:
    // Connected directly: the handler runs before the second copy is answered.
    void handOverReceived(const QString &text);

private:
    void OnNewConnection();
    void OnReadyRead(QLocalSocket *socket);

    QLocalServer *m_server = nullptr;
};
