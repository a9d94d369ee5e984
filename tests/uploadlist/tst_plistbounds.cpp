// The bounds a property list must keep before anything is built from it: a binary list's object
// graph (damage, shared references, depth) and an XML list's nesting.
#include "uploadlist/bplistwriter.h"
#include "uploadlist/plistbounds.h"
#include "uploadlist/plistfixtures.h"
#include "uploadlist/plistinfo.h"

#include <QtTest>

using Status = PackageInfo::Status;

namespace {

// The fixture's bytes with the trailer field at offset `at` (from the trailer's start) replaced.
QByteArray WithTrailerField(QByteArray list, int at, quint64 value, int size)
{
    // The trailer is the last 32 bytes of a binary list. The field at offset at is overwritten
    // with size big-endian bytes of value; for example, offset 8 with size 8 sets the object count
    // in the rows below.
    list.replace(list.size() - 32 + at, size, BinaryPlistWriter::BigEndian(value, size));
    return list;
}

} // namespace

class TestPlistBounds : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void acceptsOrdinaryLists();
    void refusesDamagedAndHostileLists_data();
    void refusesDamagedAndHostileLists();
    void depthLimitIsTheSameInBothForms_data();
    void depthLimitIsTheSameInBothForms();
    void nodeLimitCountsExpandedReferences();
};

void TestPlistBounds::acceptsOrdinaryLists()
{
    QString why;
    // The fixture written by another tool passes, and why carries the checker's reason if it does
    // not.
    QVERIFY2(CheckBinaryPlist(PlistFixtures::BinaryInfoPlist(), &why), qPrintable(why));
    // narrow references and offsets, a long string (its length in an integer object after the marker)
    BinaryPlistWriter w(1);
    const quint64 key = w.Add(w.Ascii("CFBundleName"));
    const quint64 value = w.Add(w.Ascii(QByteArray(300, 'x')));
    const quint64 flag = w.Add(w.Ascii("UIFileSharingEnabled"));
    const quint64 yes = w.Add(w.True());
    // Dict takes the keys and the values as separate lists in matching order. The pairs therefore
    // come out as CFBundleName with 300 x's and UIFileSharingEnabled with true.
    const quint64 top = w.Add(w.Dict({key, flag}, {value, yes}));
    const QByteArray list = w.Finish(top, 2);
    QVERIFY2(CheckBinaryPlist(list, &why), qPrintable(why));
    // Beyond the check, the full reader must build both pairs from the same bytes.
    const PackageInfo info = PackageInfoFromPlist(list);
    QVERIFY2(info.ok(), qPrintable(info.message));
    QCOMPARE(info.pairs.size(), 2);
    QCOMPARE(info.pairs.at(0).value, QString(300, QLatin1Char('x')));
    QCOMPARE(info.pairs.at(1).value, QStringLiteral("true"));
    // The XML fixture stays within the nesting limit the reader uses.
    QVERIFY(!XmlNestsDeeperThan(QString::fromUtf8(PlistFixtures::XmlInfoPlist()), MaxXmlPlistDepth()));
}

void TestPlistBounds::refusesDamagedAndHostileLists_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("why");

    const QByteArray good = PlistFixtures::BinaryInfoPlist();
    // Replacing bytes 6 and 7 turns "bplist00" into "bplist01", which counts as having no header.
    QTest::newRow("another version") << QByteArray(good).replace(6, 2, "01") << "нет заголовка bplist00";
    // 39 bytes cannot hold both the eight-byte header and the 32-byte trailer, and the checker
    // reports this with the header message.
    QTest::newRow("no room for a trailer") << good.left(39) << "нет заголовка bplist00";
    // Trailer offset 6 holds the offset width and offset 7 the reference width; 0 and 9 are both
    // refused with one message.
    QTest::newRow("offset size 0") << WithTrailerField(good, 6, 0, 1) << "неверный размер смещений или ссылок";
    QTest::newRow("reference size 9") << WithTrailerField(good, 7, 9, 1) << "неверный размер смещений или ссылок";
    // Offset 8 holds the object count. Zero objects and 2^60 objects both give a table that cannot
    // fit in the file.
    QTest::newRow("no objects") << WithTrailerField(good, 8, 0, 8) << "таблица смещений не умещается в файле";
    QTest::newRow("more objects than the table holds")
        << WithTrailerField(good, 8, quint64(1) << 60, 8) << "таблица смещений не умещается в файле";
    // Offset 24 holds where the table starts; all ones places it outside the file.
    QTest::newRow("table past the end") << WithTrailerField(good, 24, quint64(-1), 8) << "таблица смещений вне файла";
    // Offset 16 holds the top object, and 1000 is far beyond the fixture's objects.
    QTest::newRow("top object missing") << WithTrailerField(good, 16, 1000, 8) << "ссылка на несуществующий объект";

    {
        BinaryPlistWriter w;
        const quint64 key = w.Add(w.Ascii("k"));
        // The dictionary's value refers to object 99 while only two objects exist.
        const quint64 top = w.Add(w.Dict({key}, {99}));
        QTest::newRow("reference to a missing object") << w.Finish(top) << "ссылка на несуществующий объект";
    }
    {
        BinaryPlistWriter w;
        const quint64 key = w.Add(w.Ascii("k"));
        // A string whose header claims 1<<20 bytes while only five follow, so reading it would run
        // past the object area.
        const quint64 value = w.Add(QByteArray("\x5f\x13", 2) + BinaryPlistWriter::BigEndian(1 << 20, 8) + "short");
        const quint64 top = w.Add(w.Dict({key}, {value}));
        QTest::newRow("string longer than the list") << w.Finish(top) << "объект выходит за область объектов";
    }
    {
        BinaryPlistWriter w;
        const quint64 key = w.Add(w.Ascii("k"));
        // a dictionary that claims a thousand pairs and holds one
        const quint64 top = w.Add(QByteArray("\xdf\x13", 2) + BinaryPlistWriter::BigEndian(1000, 8) + w.Ref(key)
                                  + w.Ref(key));
        QTest::newRow("references past the table") << w.Finish(top) << "объект выходит за область объектов";
    }
    {
        BinaryPlistWriter w;
        const quint64 key = w.Add(w.Ascii("k"));
        const quint64 odd = w.Add(QByteArray("\x70", 1));
        const quint64 top = w.Add(w.Dict({key}, {odd}));
        QTest::newRow("unknown kind of object") << w.Finish(top) << "неизвестный объект";
    }
    {
        BinaryPlistWriter w;
        const quint64 key = w.Add(w.Ascii("k"));
        // Objects are numbered as they are added: key is 0 and first is 1. The array added next is
        // 2 and refers back to 1, so the two arrays contain each other.
        const quint64 first = w.Add(w.Array({2})); // the array added next
        w.Add(w.Array({first}));
        const quint64 top = w.Add(w.Dict({key}, {first}));
        // The cycle is not reported as such; following it exceeds the depth limit.
        QTest::newRow("cycle") << w.Finish(top) << "слишком глубокая вложенность";
    }
    // FanOut and Deep build lists that are small on disk but expand to too many objects or too
    // many levels when references are followed.
    QTest::newRow("fan-out") << HostilePlists::FanOut(1000, 3) << "слишком много объектов после раскрытия ссылок";
    QTest::newRow("deep") << HostilePlists::Deep(200000) << "слишком глубокая вложенность";
    {
        // one megabyte of text, referenced a hundred times
        BinaryPlistWriter w;
        const quint64 key = w.Add(w.Ascii("k"));
        const quint64 big = w.Add(w.Ascii(QByteArray(1 << 20, 'b')));
        const quint64 list = w.Add(w.Array(QList<quint64>(100, big)));
        const quint64 top = w.Add(w.Dict({key}, {list}));
        // The string is stored once but counted for each of the 100 references, about 100 MiB once
        // expanded, which exceeds the payload limit.
        QTest::newRow("shared large string") << w.Finish(top) << "слишком много данных после раскрытия ссылок";
    }
}

void TestPlistBounds::refusesDamagedAndHostileLists()
{
    QFETCH(QByteArray, list);
    QFETCH(QString, why);
    QString reason;
    // The checker must refuse each row and give exactly that row's reason.
    QVERIFY(!CheckBinaryPlist(list, &reason));
    QCOMPARE(reason, why);
    // The reader gives the message the window shows for any list that does not convert.
    const PackageInfo info = PackageInfoFromPlist(list);
    // Whatever the checker's reason, the reader reports ConvertFailed with one fixed message.
    QCOMPARE(info.status, Status::ConvertFailed);
    QCOMPARE(info.message, QStringLiteral("Ошибка при конвертировании binary в text"));
}

void TestPlistBounds::depthLimitIsTheSameInBothForms_data()
{
    QTest::addColumn<int>("arrays");
    QTest::addColumn<bool>("accepted");
    // The top dictionary counts as one level, so maxDepth - 1 nested arrays is the deepest
    // allowed.
    const int most = PlistLimits().maxDepth - 1; // below the top dictionary
    QTest::newRow("as deep as allowed") << most << true;
    QTest::newRow("one level more") << most + 1 << false;
}

void TestPlistBounds::depthLimitIsTheSameInBothForms()
{
    QFETCH(int, arrays);
    QFETCH(bool, accepted);
    // The same depth is built once as a binary list and once as XML, so both forms must agree on
    // the limit.
    const PackageInfo binary = PackageInfoFromPlist(HostilePlists::Deep(arrays));
    const PackageInfo xml = PackageInfoFromPlist(HostilePlists::DeepXml(arrays));
    if (accepted) {
        QVERIFY2(binary.ok(), qPrintable(binary.message));
        QVERIFY2(xml.ok(), qPrintable(xml.message));
        QCOMPARE(binary.pairs.size(), 1);
        QCOMPARE(xml.pairs.size(), 1);
        // The nested array is not plain, so its value shows the placeholder.
        QCOMPARE(binary.pairs.first().value, QString::fromUtf8(PlistFixtures::kNotPlain));
        QCOMPARE(binary.pairs.first().valueXml.count(QLatin1String("<array>")),
                 arrays - 1); // the innermost is <array/>
    } else {
        // A binary list that is too deep fails conversion. The XML form reports TooDeep, giving
        // the limit and the line and position where it was exceeded.
        QCOMPARE(binary.status, Status::ConvertFailed);
        QCOMPARE(xml.status, Status::TooDeep);
        QVERIFY2(xml.message.startsWith(
                     QStringLiteral("Info.plist вложен слишком глубоко: больше %1 уровней (строка 1, позиция ")
                         .arg(MaxXmlPlistDepth())),
                 qPrintable(xml.message));
    }
}

void TestPlistBounds::nodeLimitCountsExpandedReferences()
{
    // dictionary, key, the outer array, 2 + 4 arrays below it, 8 strings: 17 objects once expanded
    const QByteArray list = HostilePlists::FanOut(2, 3);
    PlistLimits limits;
    // The limit is inclusive: the 17 expanded objects pass at maxNodes 17 and fail at 16.
    limits.maxNodes = 17;
    QString why;
    QVERIFY2(CheckBinaryPlist(list, &why, limits), qPrintable(why));
    limits.maxNodes = 16;
    QVERIFY(!CheckBinaryPlist(list, &why, limits));
    QCOMPARE(why, QStringLiteral("слишком много объектов после раскрытия ссылок"));
    // the same for the bytes of the strings: 8 times "leaf" and the key "k"
    limits = PlistLimits();
    // 8 × 4 bytes of "leaf" plus 1 byte of "k" makes 33, so 33 passes and 32 fails.
    limits.maxPayloadBytes = 33;
    QVERIFY2(CheckBinaryPlist(list, &why, limits), qPrintable(why));
    limits.maxPayloadBytes = 32;
    QVERIFY(!CheckBinaryPlist(list, &why, limits));
    QCOMPARE(why, QStringLiteral("слишком много данных после раскрытия ссылок"));
}

QTEST_GUILESS_MAIN(TestPlistBounds)
#include "tst_plistbounds.moc"
