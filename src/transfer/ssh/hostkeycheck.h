#pragma once

#include <libssh/libssh.h>

#include <QString>

#include <functional>

// What the user is shown when a device offers a key other than the remembered one.
struct HostKeyMismatch {
    QString address; // host:port
    QString storedType;
    QString storedFingerprint; // SHA256:...
    QString offeredType;
    QString offeredFingerprint;
};

// Answers whether the offered key should replace the remembered one. Without an answerer a changed
// key is refused, as OpenSSH does.
using HostKeyQuestion = std::function<bool(const HostKeyMismatch &)>;

struct HostKeyVerdict {
    enum Result { Accepted, Changed, Failed };
    Result result = Failed;
    QString error;         // Changed or Failed: the text for the error details
    QString notRemembered; // Accepted, but the new key could not be stored: why
};

// The first key seen for host:port is remembered; a different one later is refused unless ask says
// to replace it. Runs right after the SSH handshake of session.
HostKeyVerdict CheckHostKey(ssh_session session, const QString &host, int port, const HostKeyQuestion &ask);
