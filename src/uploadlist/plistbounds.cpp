/*
 * Checks property lists against size and nesting bounds before any parser builds them. For the
 * binary form, BinaryWalk reads the 32-byte trailer and validates the offset table. It then walks
 * the objects from the top reference, using an explicit stack of container frames instead of
 * recursion, counting every visit and summing string and data bytes. The first failure stores its
 * reason and unwinds with false. For XML, a streaming reader counts open elements and stops at the
 * first one past the allowed depth.
 */
#include "uploadlist/plistbounds.h"

#include <QXmlStreamReader>

#include <cstring>
#include <vector>

namespace {

constexpr quint64 kHeaderSize = 8; // "bplist00"
constexpr quint64 kTrailerSize = 32;
// The same bound on internal entities as the DOM parse itself uses.
constexpr int kEntityExpansionLimit = 4096;

// Object kinds: the high four bits of an object's marker byte.
enum Kind : int {
    kSimple = 0x0, // null, false, true, fill
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kAscii = 0x5,
    kUtf16 = 0x6,
    kUid = 0x8,
    kArray = 0xA,
    kOrderedSet = 0xB,
    kSet = 0xC,
    kDict = 0xD,
};

// Reads size bytes as an unsigned big-endian number; for example, bytes 01 02 give 258. Every
// caller passes at most 8, so no bits are shifted out.
quint64 ReadBigEndian(const uchar *p, quint64 size)
{
    quint64 value = 0;
    for (quint64 i = 0; i < size; ++i)
        value = (value << 8) | p[i];
    return value;
}

class BinaryWalk {
public:
    BinaryWalk(const QByteArray &bytes, const PlistLimits &limits)
        : m_data(reinterpret_cast<const uchar *>(bytes.constData())), m_size(quint64(bytes.size())), m_limits(limits)
    {}

    bool Run()
    {
        // At least 40 bytes (header plus trailer) must exist before the trailer can be read.
        if (m_size < kHeaderSize + kTrailerSize || std::memcmp(m_data, "bplist00", kHeaderSize) != 0)
            return Fail("нет заголовка bplist00");
        const uchar *trailer = m_data + m_size - kTrailerSize;
        // The trailer holds the offset and reference widths at bytes 6 and 7, then three 8-byte
        // fields: object count, top object index and offset table start.
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_count = ReadBigEndian(trailer + 8, 8);
        const quint64 top = ReadBigEndian(trailer + 16, 8);
        m_table = ReadBigEndian(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return Fail("неверный размер смещений или ссылок");
        const quint64 tableEnd = m_size - kTrailerSize;
        // Objects then occupy the bytes from the end of the header up to m_table, which every
        // later bound check uses.
        if (m_table < kHeaderSize || m_table > tableEnd)
            return Fail("таблица смещений вне файла");
        // Dividing instead of multiplying avoids overflow; with 100 bytes before the trailer and
        // 2-byte offsets, at most 50 entries fit.
        if (m_count == 0 || m_count > (tableEnd - m_table) / m_offsetSize)
            return Fail("таблица смещений не умещается в файле");
        if (top >= m_count)
            return Fail("ссылка на несуществующий объект");

        // The top object is at depth 1. Containers push frames rather than recursing, so the
        // native stack stays flat however deep the list nests.
        if (!Visit(top, 1))
            return false;
        while (!m_stack.empty()) {
            Frame &frame = m_stack.back();
            // An exhausted frame is popped; the walk succeeds once no container has references
            // left.
            if (frame.left == 0) {
                m_stack.pop_back();
                continue;
            }
            // VisitContainer already checked that all of this frame's references lie in the object
            // area.
            const quint64 ref = ReadBigEndian(m_data + frame.refs, m_refSize);
            frame.refs += m_refSize;
            --frame.left;
            const int depth = frame.depth; // Visit may grow the stack and move the frame
            if (ref >= m_count)
                return Fail("ссылка на несуществующий объект");
            if (!Visit(ref, depth))
                return false;
        }
        return true;
    }

    QString Why() const { return m_why; }

private:
    // One frame per open container: the references still to visit and the depth of their objects.
    struct Frame {
        quint64 refs; // file offset of the next reference
        quint64 left; // references left
        int depth;
    };

    bool Visit(quint64 index, int depth)
    {
        // Counted first, so a shared object adds to the count on every visit. A cycle keeps
        // revisiting until this bound or the depth bound stops it.
        if (++m_nodes > m_limits.maxNodes)
            return Fail("слишком много объектов после раскрытия ссылок");
        if (depth > m_limits.maxDepth)
            return Fail("слишком глубокая вложенность");
        // index < m_count holds here, so the entry lies inside the offset table.
        const quint64 offset = ReadBigEndian(m_data + m_table + index * m_offsetSize, m_offsetSize);
        if (offset < kHeaderSize || offset >= m_table)
            return Fail("смещение объекта вне области объектов");
        const int marker = m_data[offset];
        const int kind = marker >> 4;
        const int info = marker & 0x0F;
        const quint64 at = offset + 1;
        switch (kind) {
        case kData:
        case kAscii:
        case kUtf16:
            return VisitString(kind, info, at);
        case kArray:
        case kOrderedSet:
        case kSet:
        case kDict:
            return VisitContainer(kind, info, at, depth);
        default:
            return VisitScalar(kind, info, at);
        }
    }

    // A simple value, number, date or UID: its bytes must lie in the object area.
    bool VisitScalar(int kind, int info, quint64 at)
    {
        switch (kind) {
        case kSimple:
            // Only the four markers listed on kSimple are accepted.
            if (info != 0x0 && info != 0x8 && info != 0x9 && info != 0xF)
                return Fail("неизвестный объект");
            return true;
        case kInteger:
            // info is the base-2 log of the byte count: info 3 means 8 bytes, and info 4 means 16
            // bytes.
            return info <= 4 ? Within(at, quint64(1) << info) : Fail("неверный размер числа");
        case kReal:
            return info == 2 || info == 3 ? Within(at, quint64(1) << info) : Fail("неверный размер числа");
        case kDate:
            return info == 3 ? Within(at, 8) : Fail("неверная дата");
        case kUid:
            // The low bits of a UID hold its byte count minus one.
            return Within(at, quint64(info) + 1);
        default:
            return Fail("неизвестный объект");
        }
    }

    // Data or a string: within the object area, and counted against the payload bound.
    bool VisitString(int kind, int info, quint64 at)
    {
        quint64 length = 0;
        if (!Length(at, info, length))
            return false;
        if (kind == kUtf16) {
            // UTF-16 lengths count two-byte units; this bound keeps the doubling from overflowing.
            if (length > (quint64(1) << 62))
                return Fail("объект выходит за область объектов");
            length *= 2;
        }
        if (!Within(at, length))
            return false;
        // Summed per visit, so a 1000-byte string referenced 100 times counts as 100000 bytes.
        m_payload += length;
        return m_payload <= quint64(m_limits.maxPayloadBytes) ? true
                                                              : Fail("слишком много данных после раскрытия ссылок");
    }

    // An array, set or dictionary: its references are visited later, one level deeper.
    bool VisitContainer(int kind, int info, quint64 at, int depth)
    {
        quint64 count = 0;
        if (!Length(at, info, count))
            return false;
        // A dictionary lists count key references and then count value references; 3 pairs with
        // 2-byte refs need 12 bytes.
        const quint64 refs = kind == kDict ? 2 : 1;
        if (count > (m_table - at) / (refs * m_refSize))
            return Fail("объект выходит за область объектов");
        if (count > 0)
            m_stack.push_back({at, count * refs, depth + 1});
        return true;
    }

    // A length in the marker's low bits, or (0xF) in the integer object that follows it.
    bool Length(quint64 &at, int info, quint64 &length)
    {
        // Low bits 0 to 14 are the length itself; 0xF means an integer object with the length
        // follows.
        if (info != 0xF) {
            length = quint64(info);
            return true;
        }
        if (!Within(at, 1))
            return false;
        const int marker = m_data[at];
        // Only 1-, 2-, 4- or 8-byte length integers are accepted.
        if ((marker >> 4) != kInteger || (marker & 0x0F) > 3)
            return Fail("неверная длина объекта");
        const quint64 size = quint64(1) << (marker & 0x0F);
        if (!Within(at + 1, size))
            return false;
        length = ReadBigEndian(m_data + at + 1, size);
        // Moves the caller's position past the length integer to the object's content.
        at += 1 + size;
        return true;
    }

    // true when size bytes from at lie inside the object area.
    bool Within(quint64 at, quint64 size)
    {
        // Written as a subtraction so that at + size cannot overflow.
        if (at > m_table || size > m_table - at)
            return Fail("объект выходит за область объектов");
        return true;
    }

    // Returns false so callers can write return Fail(...). The walk stops at the first failure, so
    // the reason kept is the first one.
    bool Fail(const char *why)
    {
        m_why = QString::fromUtf8(why);
        return false;
    }

    const uchar *m_data;
    const quint64 m_size;
    // Held by reference; the limits must outlive the walk, as they do in CheckBinaryPlist.
    const PlistLimits &m_limits;
    quint64 m_offsetSize = 0;
    quint64 m_refSize = 0;
    quint64 m_count = 0;
    quint64 m_table = 0;
    qint64 m_nodes = 0;
    quint64 m_payload = 0;
    std::vector<Frame> m_stack;
    QString m_why;
};

} // namespace

// *why is written only on failure, and only when why is not null.
bool CheckBinaryPlist(const QByteArray &data, QString *why, const PlistLimits &limits)
{
    BinaryWalk walk(data, limits);
    if (walk.Run())
        return true;
    if (why)
        *why = walk.Why();
    return false;
}

// With the default maxDepth of 128, the result is 129.
int MaxXmlPlistDepth(const PlistLimits &limits)
{
    // <plist>, then one element per level of the binary form: the top dictionary, its values, ...
    return limits.maxDepth + 1;
}

bool XmlNestsDeeperThan(const QString &text, int maxDepth, qint64 *line, qint64 *column)
{
    QXmlStreamReader reader(text);
    // Bounds internal entity expansion the same way the later DOM parse does.
    reader.setEntityExpansionLimit(kEntityExpansionLimit);
    int depth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            // depth counts open elements, so <plist><dict><key> reaches 3. Returning at the first
            // crossing means nothing after that point is read.
            if (++depth > maxDepth) {
                if (line)
                    *line = reader.lineNumber();
                if (column)
                    *column = reader.columnNumber();
                return true;
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return false;
}
