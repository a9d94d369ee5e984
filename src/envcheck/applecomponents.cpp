#include "envcheck/applecomponents.h"

#include "envcheck/versioninfo.h"

namespace {
const QString kWindowsVersionKey = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
const QString kITunesKey = QStringLiteral("\\SOFTWARE\\Apple Computer, Inc.\\iTunes");

QString ProgramFilesDirIn(const WinePrefix &prefix)
{
    return prefix.ReadMachineString(kWindowsVersionKey, QStringLiteral("ProgramFilesDir"));
}
} // namespace

AppleComponents::AppleComponents() : m_lookedUpIn(QString())
{}

AppleComponents::AppleComponents(WinePrefix prefix) : m_fixedPrefix(prefix), m_lookedUpIn(std::move(prefix))
{}

WinePrefix AppleComponents::CurrentPrefix() const
{
    return m_fixedPrefix ? *m_fixedPrefix : WinePrefix::FromEnvironment();
}

QString AppleComponents::ReadProgramFilesDir() const
{
    return ProgramFilesDirIn(CurrentPrefix());
}

void AppleComponents::LocateAppleComponents()
{
    m_lookedUpIn = CurrentPrefix();
    QString programFolder = m_lookedUpIn.ReadMachineString(kITunesKey, QStringLiteral("ProgramFolder"));
    // The value is joined to the file name as it stands, so it needs its closing backslash; a value
    // that is a whole path already is not put below Program Files a second time.
    if (!programFolder.isEmpty() && !programFolder.endsWith(QLatin1Char('\\')))
        programFolder += QLatin1Char('\\');
    if (WinePrefix::IsDriveRootedPath(programFolder) || programFolder.startsWith(QStringLiteral("\\\\")))
        m_iTunesExePath = programFolder + QStringLiteral("iTunes.exe");
    else
        m_iTunesExePath = ProgramFilesDirIn(m_lookedUpIn) + QLatin1Char('\\') + programFolder
                          + QStringLiteral("iTunes.exe");
}

QString AppleComponents::ITunesVersionText() const
{
    return FileVersionText(m_lookedUpIn.HostPath(m_iTunesExePath));
}
