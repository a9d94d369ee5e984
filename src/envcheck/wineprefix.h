#pragma once

#include <QString>

// A Wine prefix seen from outside Wine: the machine part of its registry (system.reg), read-only, and
// the mapping of its Windows paths onto this file system. Nothing here starts Wine or writes a file.
class WinePrefix {
public:
    explicit WinePrefix(QString dir);

    // $WINEPREFIX when it is set and not empty, else ~/.wine.
    static WinePrefix FromEnvironment();

    QString Dir() const { return m_dir; }

    // "C:\..." or "C:/...": a path from the root of a drive, the only kind HostPath maps.
    static bool IsDriveRootedPath(const QString &windowsPath);

    // A string value under HKEY_LOCAL_MACHINE as a 32-bit Windows program reads it: on a 64-bit prefix
    // a key below "SOFTWARE\" is looked up below "SOFTWARE\Wow6432Node\". Key and value names are
    // compared without regard to case; a leading backslash on the key is ignored. A missing file, key or
    // value, or a value that is not a string, reads as empty text.
    QString ReadMachineString(const QString &key, const QString &valueName) const;

    // The local path of an absolute Windows path ("C:\Program Files\x.exe"), through the prefix's
    // dosdevices links or, for drive C:, its drive_c folder. Each part that does not exist as written is
    // matched without regard to case, as Windows would. Empty when the path is not absolute on a drive
    // or the drive is unknown.
    QString HostPath(const QString &windowsPath) const;

private:
    QString m_dir;
};
