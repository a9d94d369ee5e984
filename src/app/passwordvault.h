#pragma once

#include "base/paths.h"

#include <QString>

// Protects the saved root password for the current user: libsodium's secretbox under a random key
// that only this user can read (a key file of mode 0600 in a folder of mode 0700). The stored form is
// kProtectedPrefix followed by base64(nonce + ciphertext).
class PasswordVault {
public:
    static constexpr const char *kProtectedPrefix = "sodium:";

    explicit PasswordVault(QString keyFile = DefaultKeyFile());

    static QString DefaultKeyFile(); // AppPaths::DataDir()/password.key
    static bool IsProtected(const QString &storedValue);

    // The protected form; creates the key on first need. false when no key could be made or read.
    bool Protect(const QString &plain, QString *protectedValue) const;
    // The plain password. false when the value is not protected, is damaged, or was made under
    // another key (another account or machine, or the key file is gone); the key is never created here.
    bool Unprotect(const QString &protectedValue, QString *plain) const;

    const QString &KeyFile() const { return m_keyFile; }

private:
    QString m_keyFile;
};
