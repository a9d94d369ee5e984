#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

class SimulatedDevice;

// A sample IPA written by a test, and what its bundle must look like on the device.
struct SampleBundle {
    QString ipaPath;
    QString appName;                 // the bundle is <device.ApplicationsPath()>/<appName>.app
    QMap<QString, QByteArray> files; // path below the bundle folder -> content
    QStringList folders;             // paths below the bundle folder, without trailing "/"
};

namespace SamplePackages {

// A realistic small IPA: folder entries, a deflated and a stored file, a 1.5 MB file, a folder and a
// file with blanks, quotes and Cyrillic letters, plus what must never reach the device: ".DS_Store",
// "__MACOSX" entries, iTunesArtwork and iTunesMetadata.plist outside Payload. `variant` changes every
// file's content (a re-upload), and `extraFile` adds one more file below the bundle.
SampleBundle WriteIpa(const QString &folder, const QString &appName, int variant = 0,
                      const QString &extraFile = QString());

// A file name holding blanks, both quotes, "$(...)", backticks, ";" and Cyrillic letters; every
// command it tries to run would create a file whose name starts with "pwned".
QString HostileDebName();

// Empty when the bundle landed completely: every file with identical content and mode 0755, every
// folder, and nothing else below the bundle folder (no temporary file, no ".DS_Store"); otherwise
// what differs.
QString CheckBundle(const SimulatedDevice &device, const SampleBundle &bundle);

// Empty when nothing of the IPAs' extra entries reached the device's apps folder and no file
// named "pwned..." exists anywhere on the device; otherwise what was found.
QString CheckNoStrayFiles(const SimulatedDevice &device);

// Every DEB file left in the device's /etc.
QStringList DebFilesInEtc(const SimulatedDevice &device);

} // namespace SamplePackages
