#pragma once

#include <QByteArray>
#include <QString>

#include <string>

// Keeping the root password out of core files and out of freed memory.

// Switches core dumps off for this process, as password managers do: it is no longer dumpable
// (PR_SET_DUMPABLE 0, which also keeps other processes of the user from reading its memory) and its
// core file limit is 0. Called first thing at start. true when both took.
bool DisableCoreDumps();

// Overwrites the characters with zeros in place and leaves the text empty. The buffer is wiped as it
// is, also when copies share it (they must no longer be needed); read-only literal data is left alone.
void WipeSecret(QString &text);
void WipeSecret(QByteArray &bytes);
void WipeSecret(std::string &text);
