#pragma once

#include "base/canceltoken.h"
#include "base/handles.h"
#include "transfer/ssh/hostkeycheck.h"

#include <QString>

#include <atomic>
#include <memory>
#include <mutex>

// One SSH connection to the device: TCP, the handshake with the algorithms the program allows, the
// host-key check, the password login, and the interruption of a call under way. The two device
// clients (SftpClient, SshClient) build on it. Every call blocks until done and reports success by a
// status of 1; nothing throws. LastErrorText() says what failed and why; it never holds the password.
class SshTransport {
public:
    SshTransport();
    virtual ~SshTransport();
    SshTransport(const SshTransport &) = delete;
    SshTransport &operator=(const SshTransport &) = delete;

    // TCP and the SSH handshake, then the host-key check against the remembered key for host:port.
    // A client still connected from an abandoned action starts afresh.
    int Connect(const QString &host, int port);
    // true when the last Connect failed because the host key differs from the remembered one.
    bool HostKeyChanged() const;
    // Set when the last Connect accepted a new key that could not be remembered: why.
    QString HostKeyNotRemembered() const;
    int AuthenticatePw(const QString &login, const QString &password);
    void Disconnect();
    QString LastErrorText() const;

    // One short command on a session channel of its own: input, when given, is written first and
    // then the command's input ends; the command is waited for within timeoutMs. 1 once it ran to its
    // end (*output: what it printed on standard output and error, bounded; *exitStatus: its status,
    // -1 when the device sent none); 0 when it could not (LastErrorText says why). The input never
    // appears in an error text.
    int RunCommand(const QString &commandLine, const QByteArray &input, int timeoutMs, QString *output,
                   int *exitStatus);

    // Safe from any thread: makes the call under way (and every later one) fail at once.
    // Connect clears it.
    void Interrupt();
    // The action's cancellation: once cancelled, the call under way and every later one fail at
    // once, Connect included. The token must outlive the client's connection.
    void SetCancelToken(const CancelToken *token);
    // Asked when a device offers a key other than the remembered one; none: refused.
    void SetHostKeyQuestion(HostKeyQuestion ask);

    // The state shared by the parts of a client (session, channels, SFTP).
    struct Session;

protected:
    Session &session() { return *m_session; }
    const Session &session() const { return *m_session; }
    // Releases what a derived client built on the session (channels) before the session goes.
    virtual void CloseChannels() {}

private:
    std::unique_ptr<Session> m_session;
};

struct SshTransport::Session {
    handles::SshSession ssh;
    // A duplicate of the session's socket, kept so that an interrupt can shut the socket down from
    // another thread while libssh owns (and may close) its own descriptor.
    std::mutex fdMutex;
    int interruptFd = -1;
    std::atomic_bool interrupted{false};
    const CancelToken *cancel = nullptr;
    CancelToken::Registration wake; // shuts the socket down when the action is cancelled
    // While set, a cancel leaves the socket open: the call under way notices the cancel by itself
    // and still has the connection for its clean-up.
    std::atomic_bool keepSocketOnCancel{false};
    HostKeyQuestion askHostKey;

    bool connected = false;
    bool hostKeyChanged = false;
    QString hostKeyNotRemembered;
    QString host;
    int port = 0;
    QString lastError;

    ~Session();
    QString Address() const { return host + QLatin1Char(':') + QString::number(port); }
    bool Interrupted() const;
    void Fail(const QString &text) { lastError = text; }
    // The library's error text of the session.
    QString LibraryError() const;
    // Why the last library call failed: the interruption, or the library's text.
    QString Cause() const;
    // Fails with what + Cause(): the one form of a failed library call.
    void FailCall(const QString &what) { Fail(what + Cause()); }
    // true when the call may go on; otherwise lastError says why not.
    bool Usable(const QString &operation);
    // Waits ms, less when interrupted. false: interrupted.
    bool Pause(int ms) const;
    // A newly opened session channel; none when the device refuses it even after a few tries
    // (FailCall(failText) has then run).
    handles::SshChannel OpenChannel(const QString &failText);
    void ShutDownSocket();
    void Release();
};
