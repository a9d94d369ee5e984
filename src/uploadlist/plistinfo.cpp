#include "uploadlist/plistinfo.h"

#include "base/handles.h"
#include "base/packagekind.h"
#include "base/ziparchive.h"
#include "uploadlist/plistbounds.h"

#include <QDomDocument>
#include <QStringConverter>
#include <QStringDecoder>
#include <QTextStream>
#include <QXmlStreamReader>

namespace {

const QString kInfoPlistName = QStringLiteral("Info.plist");
const QByteArray kBinaryPlistMagic = QByteArrayLiteral("bplist");
// An Info.plist is a few KiB; anything near this is no property list worth showing.
constexpr qint64 kMaxPlistBytes = 64 << 20;
// Internal entities may expand to this many characters in all (guards against "billion laughs").
constexpr int kEntityExpansionLimit = 4096;

PackageInfo Failure(PackageInfo::Status status, const QString &message)
{
    PackageInfo info;
    info.status = status;
    info.message = message;
    return info;
}

// libplist in process plays the converter's role: binary property list in, XML text out.
bool BinaryPlistToXml(const QByteArray &binary, QByteArray &xml)
{
    if (binary.size() > kMaxPlistBytes)
        return false;
    // libplist expands every reference into a node of its own and recurses per level: the object
    // graph is walked first, within bounds, so a small hostile list cannot exhaust memory or stack.
    if (!CheckBinaryPlist(binary))
        return false;
    plist_t root = nullptr;
    plist_from_bin(binary.constData(), uint32_t(binary.size()), &root);
    const handles::Plist plist(root);
    if (!plist)
        return false;
    char *text = nullptr;
    uint32_t length = 0;
    plist_to_xml(plist.get(), &text, &length);
    if (!text)
        return false;
    xml = QByteArray(text, qsizetype(length));
    plist_to_xml_free(text);
    return !xml.isEmpty();
}

} // namespace

bool IsIpaPath(const QString &path)
{
    return KindOf(path) == PackageKind::Ipa;
}

QString DecodeText(const QByteArray &bytes)
{
    const std::optional<QStringConverter::Encoding> byMark = QStringConverter::encodingForData(bytes);
    QStringDecoder decoder(byMark.value_or(QStringConverter::Utf8));
    return decoder.decode(bytes);
}

QString NodeXmlText(const QDomNode &node)
{
    QString text;
    QTextStream stream(&text);
    node.save(stream, -1);
    stream.flush();
    return text;
}

QString PlistNodeText(const QDomNode &node)
{
    if (node.isElement() && node.childNodes().count() == 1 && node.firstChild().isText())
        return node.firstChild().toText().data();
    const QString xml = NodeXmlText(node);
    if (xml == QLatin1String("<true/>"))
        return QStringLiteral("true");
    if (xml == QLatin1String("<false/>"))
        return QStringLiteral("false");
    return QString::fromUtf8(kNotPlainStringText);
}

PackageInfo PackageInfoFromPlist(const QByteArray &content)
{
    QString text;
    if (content.startsWith(kBinaryPlistMagic)) {
        QByteArray xml;
        if (!BinaryPlistToXml(content, xml))
            return Failure(PackageInfo::Status::ConvertFailed,
                           QStringLiteral("Ошибка при конвертировании binary в text"));
        text = DecodeText(xml);
    } else {
        text = DecodeText(content);
    }
    if (text.isEmpty())
        return Failure(PackageInfo::Status::EmptyText, QStringLiteral("Файл Info.plist пуст"));

    // The DOM grows slowly (quadratically) with deep nesting and frees it recursively: a stream pass
    // that builds nothing refuses such a list first.
    const int maxDepth = MaxXmlPlistDepth();
    qint64 deepLine = 0;
    qint64 deepColumn = 0;
    if (XmlNestsDeeperThan(text, maxDepth, &deepLine, &deepColumn))
        return Failure(PackageInfo::Status::TooDeep,
                       QStringLiteral("Info.plist вложен слишком глубоко: больше %1 уровней (строка %2, позиция %3)")
                           .arg(maxDepth)
                           .arg(deepLine)
                           .arg(deepColumn));

    // QXmlStreamReader reads a DOCTYPE but never fetches anything it names; an external entity stays
    // unresolved, and internal entities are bounded by the expansion limit. White-space-only text
    // between elements is not kept by QDomDocument.
    QXmlStreamReader reader(text);
    reader.setEntityExpansionLimit(kEntityExpansionLimit);
    QDomDocument document;
    QString error;
    int line = 0;
    int column = 0;
    if (!document.setContent(&reader, false, &error, &line, &column))
        return Failure(PackageInfo::Status::BadXml,
                       QStringLiteral("Info.plist не является правильным XML (строка %1, позиция %2): %3")
                           .arg(line)
                           .arg(column)
                           .arg(error));

    const QDomNode dict = document.documentElement().firstChild();
    if (!dict.isElement() || dict.toElement().tagName() != QLatin1String("dict"))
        return Failure(PackageInfo::Status::NoDictionary,
                       QStringLiteral("В Info.plist нет словаря (dict) верхнего уровня"));
    const QDomNodeList children = dict.childNodes();
    const int count = children.count();
    if (count % 2 != 0)
        return Failure(PackageInfo::Status::OddChildren,
                       QStringLiteral("Словарь в Info.plist повреждён: у ключа «%1» нет значения")
                           .arg(PlistNodeText(children.at(count - 1))));
    PackageInfo info;
    for (int i = 0; i < count; i += 2) {
        const QDomNode key = children.at(i);
        const QDomNode value = children.at(i + 1);
        info.pairs << PlistPair{PlistNodeText(key), PlistNodeText(value), NodeXmlText(key), NodeXmlText(value)};
    }
    return info;
}

PackageInfo ReadPackageInfo(const QString &ipaPath)
{
    ZipArchive zip;
    if (!zip.OpenZip(ipaPath))
        return Failure(PackageInfo::Status::OpenFailed, QStringLiteral("Ошибка при распаковке"));
    for (qint64 i = 0; i < zip.NumEntries(); ++i) {
        if (!zip.EntryName(i).contains(kInfoPlistName))
            continue;
        QByteArray content;
        if (!zip.ReadEntry(i, content, kMaxPlistBytes))
            return Failure(PackageInfo::Status::Unreadable,
                           QStringLiteral("Не удалось прочитать Info.plist из архива (%1)").arg(zip.LastError()));
        return PackageInfoFromPlist(content);
    }
    return Failure(PackageInfo::Status::NoInfoPlist, QStringLiteral("В архиве нет файла Info.plist"));
}
