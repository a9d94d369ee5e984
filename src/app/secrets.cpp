/*
 * Keeps secrets out of core files: it turns off dumping for the process and zeroes string buffers
 * in place with sodium_memzero before clearing them.
 */
#include "app/secrets.h"

#include <sodium.h>

#include <sys/prctl.h>
#include <sys/resource.h>

bool DisableCoreDumps()
{
    // Both calls are made even if the first fails, and the function reports true only when both
    // succeed.
    const bool notDumpable = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    const rlimit none{0, 0};
    const bool noCore = ::setrlimit(RLIMIT_CORE, &none) == 0;
    return notDumpable && noCore;
}

void WipeSecret(QString &text)
{
    // Writing through data() would first detach, and wipe only the new copy.
    if (!text.isEmpty() && text.data_ptr().isMutable())
        sodium_memzero(text.data_ptr().data(), size_t(text.size()) * sizeof(char16_t));
    text.clear();
}

void WipeSecret(QByteArray &bytes)
{
    if (!bytes.isEmpty() && bytes.data_ptr().isMutable())
        sodium_memzero(bytes.data_ptr().data(), size_t(bytes.size()));
    bytes.clear();
}

void WipeSecret(std::string &text)
{
    if (!text.empty())
        sodium_memzero(text.data(), text.size());
    text.clear();
}
