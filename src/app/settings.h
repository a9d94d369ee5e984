#pragma once

#include "base/paths.h"

#include <QString>

// One entry of the settings table: key in section [Main] and its default when the key is missing.
struct SettingKey {
    const char *key;
    const char *defaultValue;
};

namespace SettingKeys {
inline constexpr SettingKey iport{"iport", "1022"};
inline constexpr SettingKey rootpass{"rootpass", "tundra"};
inline constexpr SettingKey wifiIp{"wifi-ip", "192.168.0.2"};
inline constexpr SettingKey directconnect{"directconnect", "0"};
inline constexpr SettingKey tunnel{"tunnel", "iproxy {port}:22"};
// The account the actions log in with: empty: root, and mobile with sudo when the device refuses
// root; "root": root only; any other name: that user, with sudo.
inline constexpr SettingKey login{"login", ""};
} // namespace SettingKeys

// settings.ini, section [Main], read and written like the Windows profile functions do: a present
// key with an empty value reads empty, a write changes only its own line (creating file and section
// when missing), every other byte of the file is kept. Writes are atomic (temporary file + rename).
class Settings {
public:
    explicit Settings(QString filePath = AppPaths::SettingsFile());

    const QString &FilePath() const { return m_filePath; }

    // The raw value as stored (at most 2047 characters), or the key's default when it is missing.
    QString Read(const SettingKey &key) const;
    // false when the file could not be written (or could not be read first, or the value holds a
    // line break, which would end the line early); the file is then unchanged.
    bool Write(const SettingKey &key, const QString &value);

    // rootpass undone to the plain password. A plain stored value is returned as it is.
    // A protected value that cannot be undone gives an empty text and sets *unreadable.
    QString ReadPassword(bool *unreadable = nullptr) const;
    // Stores the protected form of the password; false (nothing written) when it cannot be protected.
    bool WritePassword(const QString &plainPassword);

    // A number other than 0 or "true" in any case: true; 0, "false" or anything else: false.
    static bool ParseDirectConnect(const QString &value);

private:
    QString m_filePath;
};
