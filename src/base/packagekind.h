#pragma once

#include <QString>

// What a path names, by its extension alone: the one rule of the upload list, the transfer tree,
// the upload job and the information command.
enum class PackageKind { Ipa, Deb, Other };

// From the last "." of the file name on, letters A to Z lowered (no other letter is touched, so the
// result never depends on the locale); empty when the name has no ".".
QString LowerExtension(const QString &path);

// ".ipa" is an app archive, ".deb" a Debian package, in any letter case; anything else is Other.
PackageKind KindOf(const QString &path);
