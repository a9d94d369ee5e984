/*
 * Encrypts and decrypts the saved password with libsodium's secretbox under a per-user key file.
 * Protect loads the key, or creates it when none can be read, then seals the UTF-8 text under a
 * fresh random nonce and returns the prefix plus base64 of nonce and ciphertext. Unprotect
 * reverses this but only reads an existing key. The key bytes sit in a KeyGuard and are wiped when
 * it leaves scope. libsodium is set up once per process on first use.
 */
#include "app/passwordvault.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace {
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key from memory whatever way the caller leaves.
struct KeyGuard {
    Key key{};
    ~KeyGuard() { sodium_memzero(key.data(), key.size()); }
};

bool SodiumReady()
{
    // A function-local static is initialised only once, so sodium_init runs a single time and a
    // failure is remembered for every later call.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Reads the key; false when the file is missing or is not exactly one key long.
bool ReadKey(const QString &keyFile, Key &key)
{
    const QByteArray path = QFile::encodeName(keyFile);
    // O_NOFOLLOW makes open fail on a symbolic link, so a link at the key path counts as no key.
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    unsigned char extra = 0;
    ssize_t got = 0;
    std::size_t total = 0;
    // read may return fewer bytes than asked for, so this loops. It stops at end of file (0) or on
    // an error (negative).
    while (total < key.size() && (got = ::read(fd, key.data() + total, key.size() - total)) > 0)
        total += static_cast<std::size_t>(got);
    // The extra one-byte read must find end of file. A longer file fails here and is then treated
    // as damaged by LoadOrCreateKey.
    const bool oneKeyLong = total == key.size() && ::read(fd, &extra, 1) == 0;
    ::close(fd);
    return oneKeyLong;
}

bool WriteAll(int fd, const unsigned char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        // A write interrupted by a signal is retried. A result of 0 counts as failure so the loop
        // cannot spin forever.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// A new random key, written to a private temporary file first and then moved into place, so that a
// reader never sees half a key. replace: a damaged key file is overwritten; otherwise a key file that
// appeared meanwhile wins.
bool CreateKey(const QString &keyFile, bool replace)
{
    const QString folder = QFileInfo(keyFile).absolutePath();
    if (!QDir().mkpath(folder))
        return false;
    ::chmod(QFile::encodeName(folder).constData(), 0700);

    KeyGuard fresh;
    randombytes_buf(fresh.key.data(), fresh.key.size());
    // mkstemp replaces the six X characters in tmpl itself, so tmpl afterwards holds the real
    // temporary name used by link, rename and unlink.
    QByteArray tmpl = QFile::encodeName(keyFile) + ".XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    // The fsync happens before the file gets its final name, so the named file already holds the
    // whole key.
    const bool written = WriteAll(fd, fresh.key.data(), fresh.key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    bool placed = false;
    if (written) {
        const QByteArray target = QFile::encodeName(keyFile);
        // rename replaces a damaged file in one step. link fails with EEXIST when another process
        // put a key there meanwhile, and that still counts as placed, because the caller then
        // reads that key.
        placed = replace ? ::rename(tmpl.constData(), target.constData()) == 0
                         : ::link(tmpl.constData(), target.constData()) == 0 || errno == EEXIST;
    }
    ::unlink(tmpl.constData());
    return placed;
}

bool LoadOrCreateKey(const QString &keyFile, Key &key)
{
    if (ReadKey(keyFile, key))
        return true;
    // ReadKey has failed by this point. If a file still exists, it has the wrong size, cannot be
    // opened or is a link, so it is replaced; a missing file is created without replacing, so a
    // concurrent creator wins.
    const bool damaged = QFileInfo::exists(keyFile);
    // The key is read back instead of using the generated bytes, so all copies end up with
    // whichever key actually got placed.
    return CreateKey(keyFile, damaged) && ReadKey(keyFile, key);
}
} // namespace

PasswordVault::PasswordVault(QString keyFile) : m_keyFile(std::move(keyFile))
{}

QString PasswordVault::DefaultKeyFile()
{
    return AppPaths::DataDir() + QStringLiteral("/password.key");
}

bool PasswordVault::IsProtected(const QString &storedValue)
{
    return storedValue.startsWith(QLatin1String(kProtectedPrefix));
}

bool PasswordVault::Protect(const QString &plain, QString *protectedValue) const
{
    if (!SodiumReady())
        return false;
    KeyGuard guard;
    if (!LoadOrCreateKey(m_keyFile, guard.key))
        return false;
    QByteArray message = plain.toUtf8();
    // The layout is nonce, then MAC, then ciphertext. With libsodium's 24-byte nonce and 16-byte
    // MAC, a 5-byte password gives a 45-byte box.
    QByteArray box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + message.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(box.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(message.constData()),
                          static_cast<unsigned long long>(message.size()), nonce, guard.key.data());
    // This wipes the UTF-8 copy made here; the caller's plain text is left alone.
    sodium_memzero(message.data(), static_cast<std::size_t>(message.size()));
    *protectedValue = QLatin1String(kProtectedPrefix) + QString::fromLatin1(box.toBase64());
    return true;
}

bool PasswordVault::Unprotect(const QString &protectedValue, QString *plain) const
{
    if (!IsProtected(protectedValue) || !SodiumReady())
        return false;
    // With AbortOnBase64DecodingErrors, a malformed base64 text makes decoded test false.
    const auto decoded = QByteArray::fromBase64Encoding(
        protectedValue.mid(static_cast<qsizetype>(qstrlen(kProtectedPrefix))).toLatin1(),
        QByteArray::AbortOnBase64DecodingErrors);
    // A box shorter than nonce plus MAC cannot hold even an empty message, and it would make the
    // message size below negative.
    if (!decoded || decoded.decoded.size() < qsizetype(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES))
        return false;
    KeyGuard guard;
    // ReadKey is used, not LoadOrCreateKey, because a newly made key could never open a value
    // sealed before.
    if (!ReadKey(m_keyFile, guard.key))
        return false;
    const QByteArray &box = decoded.decoded;
    const auto *nonce = reinterpret_cast<const unsigned char *>(box.constData());
    const qsizetype cipherSize = box.size() - qsizetype(crypto_secretbox_NONCEBYTES);
    QByteArray message(cipherSize - qsizetype(crypto_secretbox_MACBYTES), Qt::Uninitialized);
    // open_easy checks the MAC first. It fails for another key or for changed bytes, and *plain is
    // then left untouched.
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char *>(message.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, static_cast<unsigned long long>(cipherSize),
                                   nonce, guard.key.data())
        != 0)
        return false;
    *plain = QString::fromUtf8(message);
    sodium_memzero(message.data(), static_cast<std::size_t>(message.size()));
    return true;
}
