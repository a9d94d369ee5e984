#pragma once

#include "envcheck/wineprefix.h"

#include <QString>

#include <optional>

// Where Apple's software is installed, from the machine registry of the Wine prefix that the
// environment names. Each look-up reads the registry anew; only its last result is kept.
class AppleComponents {
public:
    // Each look-up takes the prefix that the environment names at that moment.
    AppleComponents();
    // Every look-up reads this prefix.
    explicit AppleComponents(WinePrefix prefix);

    // The Program Files folder as 32-bit programs see it, without a trailing backslash; empty when unknown.
    QString ReadProgramFilesDir() const;

    // Works out ITunesExePath: the Program Files folder, a backslash, iTunes' "ProgramFolder" value and
    // "iTunes.exe". No file has to exist there.
    void LocateAppleComponents();

    // The Windows path of the last look-up; empty before the first.
    QString ITunesExePath() const { return m_iTunesExePath; }

    // The version text of the iTunes program file found by the last look-up; empty when there is none.
    QString ITunesVersionText() const;

private:
    WinePrefix CurrentPrefix() const;

    std::optional<WinePrefix> m_fixedPrefix;
    WinePrefix m_lookedUpIn;
    QString m_iTunesExePath;
};
