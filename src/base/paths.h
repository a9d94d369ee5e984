#pragma once

#include <QString>

// Where the program keeps its writable files (XDG base directories). Tests point the XDG variables
// at temporary folders.
namespace AppPaths {
QString ConfigDir();    // $XDG_CONFIG_HOME/brelo-upload (default ~/.config/brelo-upload)
QString SettingsFile(); // ConfigDir()/settings.ini
QString DataDir();      // $XDG_DATA_HOME/brelo-upload (default ~/.local/share/brelo-upload)
QString CacheDir();     // $XDG_CACHE_HOME/brelo-upload (default ~/.cache/brelo-upload)
QString StagingDir();   // CacheDir()/unpacked, without a trailing "/"
QString RuntimeDir();   // $XDG_RUNTIME_DIR/brelo-upload, else a per-user folder below /tmp

// Creates the runtime folder (mode 0700) and tells whether it is this user's own private folder: a
// real folder (not a link) owned by this user. A folder that belongs to someone else is never used,
// since another user could plant files in it (a lock, a socket, a pid file naming a victim's process).
bool PrepareRuntimeDir(const QString &runtimeDir);
} // namespace AppPaths
