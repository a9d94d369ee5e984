#pragma once

#include <QByteArray>
#include <QDomNode>
#include <QList>
#include <QString>

// The top-level keys and values of an IPA's Info.plist, read in memory (no file is written): the
// first entry whose name holds "Info.plist" (case-sensitive, archive order), a binary property list
// turned into XML by libplist, the XML read into a DOM that never resolves external entities. Both
// forms are checked against the bounds of plistbounds.h before anything is built from them.
// The window (PackageInfoDialog) and the headless "--info" share it.

// One row: the texts shown, and the XML of both elements for the double click on the row.
struct PlistPair {
    QString key;
    QString value;
    QString keyXml;
    QString valueXml;
};

struct PackageInfo {
    enum class Status {
        Ok,
        OpenFailed,    // "Ошибка при распаковке"
        NoInfoPlist,   // no entry name holds "Info.plist"
        Unreadable,    // the entry could not be read out of the archive
        ConvertFailed, // "Ошибка при конвертировании binary в text"
        EmptyText,     // the entry holds no text
        BadXml,        // the text does not parse as XML
        TooDeep,       // the XML elements nest deeper than a property list sensibly does
        NoDictionary,  // the root element does not start with a dictionary
        OddChildren,   // the dictionary's children do not come in key/value pairs
    };

    Status status = Status::Ok;
    QString message;        // what to tell the user when status is not Ok
    QList<PlistPair> pairs; // in document order; keys are not made unique

    bool ok() const { return status == Status::Ok; }
    // The window shows nothing at all in these cases (the list row simply has nothing to show).
    bool quietInWindow() const { return status == Status::NoInfoPlist || status == Status::EmptyText; }
};

// true when the path's extension, in any letter case, is ".ipa".
bool IsIpaPath(const QString &path);
// Reads the Info.plist of the IPA at path with an archive reader of its own.
PackageInfo ReadPackageInfo(const QString &ipaPath);
// The pairs of an Info.plist given as file content (XML or binary).
PackageInfo PackageInfoFromPlist(const QByteArray &content);
// Text of a file: a byte-order mark decides the encoding when present, otherwise UTF-8.
QString DecodeText(const QByteArray &bytes);

// The text a key or value shows: the text of an element with one text child, "true"/"false" for
// exactly "<true/>"/"<false/>", otherwise "[не простая строка, двойной клик для просмотра]".
QString PlistNodeText(const QDomNode &node);
// The node written out as XML, without added white space.
QString NodeXmlText(const QDomNode &node);

inline constexpr const char *kNotPlainStringText = "[не простая строка, двойной клик для просмотра]";
