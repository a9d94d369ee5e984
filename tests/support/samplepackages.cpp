/*
 * Builds sample IPA archives whose bundle content is known in advance, and checks the simulated
 * device's file tree after an upload. WriteIpa records every file and folder that belongs in the
 * bundle, then writes them below Payload/<app>.app together with junk entries that must not
 * arrive. CheckBundle compares the device's bundle folder with that record, covering content, mode
 * and extra entries. CheckNoStrayFiles searches the whole device for "pwned" marker files and for
 * junk under the apps folder. DebFilesInEtc lists what is left in /etc. Each check returns one
 * problem per line, or an empty string when there is none.
 */
#include "support/samplepackages.h"

#include "support/device.h"
#include "support/zipwriter.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QSet>

#include <sys/stat.h>

namespace SamplePackages {

namespace {

// A given seed always yields the same bytes, so the same variant reproduces the same content; each
// byte is the low byte of one 32-bit draw.
QByteArray Noise(int size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = char(random.generate() & 0xff);
    return bytes;
}

} // namespace

SampleBundle WriteIpa(const QString &folder, const QString &appName, int variant, const QString &extraFile)
{
    SampleBundle bundle;
    bundle.appName = appName;
    bundle.ipaPath = folder + QLatin1Char('/') + appName + QStringLiteral(".ipa");
    const QString app = appName + QStringLiteral(".app");
    // For example, appName "Demo" with variant 2 gives the tag "Demo v2", which goes into the text
    // files so that every variant differs.
    const QByteArray tag = appName.toUtf8() + " v" + QByteArray::number(variant);

    // The seeds variant * 7 + 1 and + 2 differ per file and per variant: variant 0 uses 1 and 2,
    // and variant 1 uses 8 and 9.
    bundle.files.insert(appName,
                        "\x7f"
                        "ELF executable of "
                            + tag + '\n' + Noise(40000, quint32(variant * 7 + 1)));
    bundle.files.insert(QStringLiteral("Info.plist"),
                        "<?xml version=\"1.0\"?><plist><dict><key>CFBundleName</key><string>" + tag
                            + "</string></dict></plist>\n");
    bundle.files.insert(QStringLiteral("en.lproj/Localizable.strings"), "\"hello\" = \"" + tag + "\";\n");
    // The file is 1536 KiB of random bytes, which deflate cannot shrink.
    bundle.files.insert(QStringLiteral("Assets/big.dat"), Noise(1536 * 1024, quint32(variant * 7 + 2)));
    bundle.files.insert(QStringLiteral("Ресурсы с пробелом/файл 'в' \"кавычках\".txt"), "текст " + tag + '\n');
    bundle.files.insert(QStringLiteral("Assets/empty"), QByteArray());
    // CheckBundle expects only these keys and the listed folders, so an extraFile inside a folder
    // that is not listed makes that folder show up as unexpected.
    if (!extraFile.isEmpty())
        bundle.files.insert(extraFile, "extra " + tag + '\n');
    bundle.folders = {QStringLiteral("en.lproj"), QStringLiteral("Assets"), QStringLiteral("Ресурсы с пробелом")};

    const QString payload = QStringLiteral("Payload/") + app + QLatin1Char('/');
    QList<ZipEntrySpec> entries;
    // Folder entries come before the files they contain, starting with the Payload/ parent.
    entries << ZipEntrySpec::Folder(QStringLiteral("Payload/")) << ZipEntrySpec::Folder(payload);
    for (const QString &f : std::as_const(bundle.folders))
        entries << ZipEntrySpec::Folder(payload + f);
    for (auto it = bundle.files.cbegin(); it != bundle.files.cend(); ++it) {
        ZipEntrySpec file = ZipEntrySpec::File(payload + it.key(), it.value());
        // big.dat is the only entry that is stored; every other bundle file is deflated.
        file.compress = it.key() != QLatin1String("Assets/big.dat"); // one stored entry
        entries << file;
    }
    // None of these entries is in bundle.files, so if any of them arrives on the device,
    // CheckBundle or CheckNoStrayFiles reports it.
    entries << ZipEntrySpec::File(payload + QStringLiteral(".DS_Store"), "finder data")
            << ZipEntrySpec::File(payload + QStringLiteral("en.lproj/.DS_Store"), "finder data")
            << ZipEntrySpec::Folder(QStringLiteral("__MACOSX/"))
            << ZipEntrySpec::Folder(QStringLiteral("__MACOSX/Payload/") + app)
            << ZipEntrySpec::File(QStringLiteral("__MACOSX/Payload/") + app + QStringLiteral("/._") + appName,
                                  "resource fork")
            << ZipEntrySpec::File(QStringLiteral("iTunesArtwork"), "png")
            << ZipEntrySpec::File(QStringLiteral("iTunesMetadata.plist"), "<plist/>");
    // On failure ipaPath is cleared while files and folders stay filled, so callers have to check
    // ipaPath.
    if (!WriteZip(bundle.ipaPath, entries))
        bundle.ipaPath.clear();
    return bundle;
}

// The name ends in ".deb", so DebFilesInEtc matches it if it is left in /etc.
QString HostileDebName()
{
    return QStringLiteral("пакет два 'q' \"d\" $(touch pwned1) `touch pwned2`; touch pwned3 #.deb");
}

QString CheckBundle(const SimulatedDevice &device, const SampleBundle &bundle)
{
    // device.Path maps the device path of the bundle to the host folder behind it.
    const QString root = device.Path(device.ApplicationsPath() + QLatin1Char('/') + bundle.appName
                                     + QStringLiteral(".app"));
    QStringList problems;
    QSet<QString> expected;
    for (auto it = bundle.files.cbegin(); it != bundle.files.cend(); ++it) {
        expected << it.key();
        const QString path = root + QLatin1Char('/') + it.key();
        QFile file(path);
        // A missing file skips the content and mode checks, so it is reported only once.
        if (!file.open(QIODevice::ReadOnly)) {
            problems << QStringLiteral("missing: ") + it.key();
            continue;
        }
        if (file.readAll() != it.value())
            problems << QStringLiteral("content differs: ") + it.key();
        struct stat st {};
        // Every file must have mode 0755, text files included; the mode is printed in octal, for
        // example "mode 644: Info.plist", and a failed stat prints "mode 0".
        if (::stat(QFile::encodeName(path).constData(), &st) != 0 || (st.st_mode & 07777) != 0755)
            problems << QStringLiteral("mode %1: ").arg(st.st_mode & 07777, 0, 8) + it.key();
    }
    for (const QString &folder : bundle.folders) {
        expected << folder;
        if (!QFileInfo(root + QLatin1Char('/') + folder).isDir())
            problems << QStringLiteral("folder missing: ") + folder;
    }
    // Hidden entries are included, so leftover dot files and temporary files are found anywhere in
    // the tree.
    QDirIterator walk(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        // Cutting the root and one slash turns "<root>/Assets/big.dat" into "Assets/big.dat", the
        // same form as the keys of files and folders.
        const QString relative = walk.next().mid(root.size() + 1);
        if (!expected.contains(relative))
            problems << QStringLiteral("unexpected: ") + relative;
    }
    return problems.join(QLatin1Char('\n'));
}

QString CheckNoStrayFiles(const SimulatedDevice &device)
{
    QStringList problems;
    QDirIterator walk(device.Root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext()) {
        const QString path = walk.next();
        const QString name = walk.fileName();
        // The device-side path is the host path minus the root prefix; it is compared with
        // ApplicationsPath() plus "/".
        const QString devicePath = path.mid(device.Root().size());
        // A "pwned" file counts anywhere on the device, not only below the apps folder.
        if (name.startsWith(QLatin1String("pwned")))
            problems << QStringLiteral("a command ran: ") + devicePath;
        // Junk names are checked only below the apps folder; the "MACOSX" test covers "__MACOSX".
        if (devicePath.startsWith(device.ApplicationsPath() + QLatin1Char('/'))
            && (name == QLatin1String(".DS_Store") || name.contains(QLatin1String("MACOSX"))
                || name == QLatin1String("iTunesArtwork") || name == QLatin1String("iTunesMetadata.plist")
                || name.startsWith(QLatin1String("._"))))
            problems << QStringLiteral("stray entry: ") + devicePath;
    }
    return problems.join(QLatin1Char('\n'));
}

QStringList DebFilesInEtc(const SimulatedDevice &device)
{
    // Only files directly in /etc are listed, not files in its subfolders; both case spellings
    // match, and hidden files are included.
    return QDir(device.Path(QStringLiteral("/etc")))
        .entryList({QStringLiteral("*.deb"), QStringLiteral("*.DEB")}, QDir::Files | QDir::Hidden | QDir::System);
}

} // namespace SamplePackages
