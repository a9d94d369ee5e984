#pragma once

#include <QByteArray>
#include <QString>

// The host keys the program has accepted, one per device address, in OpenSSH's known_hosts format
// ("host keytype base64" for port 22, "[host]:port keytype base64" otherwise). The first key seen for
// an address is remembered; a different key later is refused until the user forgets the old one.
namespace KnownHosts {

// AppPaths::DataDir() + "/known_hosts"
QString DefaultFilePath();

// The name an address has in the file: "host" for port 22, "[host]:port" otherwise.
QString EntryName(const QString &host, int port);

// "SHA256:" + unpadded base64 of the SHA-256 of the key blob, as ssh-keygen -l shows it.
QString Sha256Fingerprint(const QByteArray &keyBlob);

struct Lookup {
    enum Result { Unknown, Match, Mismatch, Unreadable };
    Result result = Unknown;
    // Mismatch: the first remembered key of the address, with its 1-based line number.
    int line = 0;
    QString storedType;
    QByteArray storedBlob;
    QString error; // Unreadable: why
};

// Compares a server key (type as in the file, e.g. "ssh-ed25519", and its decoded blob) with the keys
// remembered for host:port. A missing file means Unknown.
Lookup Check(const QString &filePath, const QString &host, int port, const QString &keyType, const QByteArray &keyBlob);

// Appends the key for host:port (creating the folder and the file, mode 0600). false: *error says why.
bool Remember(const QString &filePath, const QString &host, int port, const QString &keyType, const QByteArray &keyBlob,
              QString *error);

// Removes every key remembered for host:port. Returns the number of keys removed, or -1 with *error.
int Forget(const QString &filePath, const QString &host, int port, QString *error);

} // namespace KnownHosts
