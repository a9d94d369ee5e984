/*
 * Verifies the key an SSH server offered against the known-hosts file and returns a verdict for
 * the caller. The key is taken from the libssh session, exported as base64, decoded to raw bytes
 * and looked up together with its type name. A matching key is accepted; an unknown key is
 * remembered and accepted even when storing fails; an unreadable file fails. A different key is
 * put to the ask callback, which may replace the stored entry, and is otherwise refused as Changed
 * with a message that shows both fingerprints.
 */
#include "transfer/ssh/hostkeycheck.h"

#include "base/handles.h"
#include "transfer/knownhosts.h"

#include <QByteArray>

namespace {

// Gives libssh's last error text for the session, or a fixed fallback when that text is null or
// empty.
QString LibraryError(ssh_session session)
{
    const char *text = ssh_get_error(session);
    return text && *text ? QString::fromUtf8(text) : QStringLiteral("причина неизвестна");
}

} // namespace

HostKeyVerdict CheckHostKey(ssh_session session, const QString &host, int port, const HostKeyQuestion &ask)
{
    HostKeyVerdict verdict;
    const QString address = host + QLatin1Char(':') + QString::number(port);
    ssh_key rawKey = nullptr;
    // A failed call and a null key are treated alike; result keeps its default Failed.
    if (ssh_get_server_publickey(session, &rawKey) != SSH_OK || !rawKey) {
        verdict.error =
            QStringLiteral("SSH-соединение с %1: сервер не предъявил ключ: %2").arg(address, LibraryError(session));
        return verdict;
    }
    handles::SshKey key(rawKey);
    handles::SshCharString base64;
    {
        char *text = nullptr;
        if (ssh_pki_export_pubkey_base64(key.get(), &text) != SSH_OK || !text) {
            verdict.error = QStringLiteral("SSH-соединение с %1: ключ сервера не прочитан.").arg(address);
            return verdict;
        }
        base64.reset(text);
    }
    // The known-hosts lookup compares raw key bytes, so the exported base64 is decoded back to
    // binary.
    const QByteArray blob = QByteArray::fromBase64(QByteArray(base64.get()));
    const char *typeName = ssh_key_type_to_char(ssh_key_type(key.get()));
    // A type the library cannot name is stored and compared as "unknown".
    const QString keyType = QString::fromLatin1(typeName ? typeName : "unknown");
    const QString file = KnownHosts::DefaultFilePath();
    const KnownHosts::Lookup known = KnownHosts::Check(file, host, port, keyType, blob);
    switch (known.result) {
    case KnownHosts::Lookup::Match:
        verdict.result = HostKeyVerdict::Accepted;
        return verdict;
    case KnownHosts::Lookup::Unknown:
        // A key that cannot be stored is still accepted for this connection; the caller says so.
        if (!KnownHosts::Remember(file, host, port, keyType, blob, &verdict.notRemembered)
            && verdict.notRemembered.isEmpty())
            verdict.notRemembered = QStringLiteral("причина неизвестна");
        verdict.result = HostKeyVerdict::Accepted;
        return verdict;
    // Only error is set here, so the result stays Failed.
    case KnownHosts::Lookup::Unreadable:
        verdict.error =
            QStringLiteral("SSH-соединение с %1: ключ сервера нельзя проверить: %2").arg(address, known.error);
        return verdict;
    case KnownHosts::Lookup::Mismatch:
        break;
    }
    // Both fingerprints are built the same way so the question and the message show comparable
    // SHA256 values.
    const HostKeyMismatch mismatch{address, known.storedType, KnownHosts::Sha256Fingerprint(known.storedBlob), keyType,
                                   KnownHosts::Sha256Fingerprint(blob)};
    // A null ask refuses the new key.
    if (ask && ask(mismatch)) {
        QString error;
        // The old entry is removed before the new one is written; any Forget result of 0 or more
        // counts as success. If either step fails the result stays Failed, not Changed.
        if (KnownHosts::Forget(file, host, port, &error) >= 0
            && KnownHosts::Remember(file, host, port, keyType, blob, &error)) {
            verdict.result = HostKeyVerdict::Accepted;
            return verdict;
        }
        verdict.error = QStringLiteral("SSH-соединение с %1: новый ключ сервера не запомнен: %2").arg(address, error);
        return verdict;
    }
    verdict.result = HostKeyVerdict::Changed;
    verdict.error = QStringLiteral(
                        "Ключ SSH-сервера %1 не совпадает с запомненным. Это может быть другое устройство "
                        "(или то же после переустановки), но и чужой узел, выдающий себя за него.\n"
                        "Запомненный ключ: %2 %3\n"
                        "Новый ключ: %4 %5\n"
                        "Если новый ключ ожидаем, забудьте старый командой\n"
                        "    brelo-upload --forget-host-key %6\n"
                        "или удалите строку %7 файла %8, и подключитесь снова.")
                        .arg(address, mismatch.storedType, mismatch.storedFingerprint, keyType,
                             mismatch.offeredFingerprint, port == 22 ? host : address, QString::number(known.line),
                             file);
    return verdict;
}
