#pragma once

// Binary property lists ("bplist00") written object by object, for lists no ordinary tool would
// make: shared references, cycles, deep nesting, damaged trailers.

#include <QByteArray>
#include <QList>

class BinaryPlistWriter {
public:
    // References are refSize bytes wide (1..8).
    explicit BinaryPlistWriter(int refSize = 4) : m_refSize(refSize) {}

    // Adds an object (marker and payload, references in place) and gives its index.
    quint64 Add(const QByteArray &object)
    {
        m_objects << object;
        return quint64(m_objects.size() - 1);
    }

    // Objects of the usual kinds.
    QByteArray Ascii(const QByteArray &text) const { return Marker(0x5, quint64(text.size())) + text; }
    QByteArray Integer(quint8 value) const { return QByteArray("\x10", 1) + char(value); }
    QByteArray True() const { return QByteArray("\x09", 1); }
    QByteArray Array(const QList<quint64> &items) const
    {
        QByteArray object = Marker(0xA, quint64(items.size()));
        for (quint64 item : items)
            object += Ref(item);
        return object;
    }
    QByteArray Dict(const QList<quint64> &keys, const QList<quint64> &values) const
    {
        QByteArray object = Marker(0xD, quint64(keys.size()));
        for (quint64 key : keys)
            object += Ref(key);
        for (quint64 value : values)
            object += Ref(value);
        return object;
    }

    // A reference of refSize bytes, big-endian.
    QByteArray Ref(quint64 index) const { return BigEndian(index, m_refSize); }

    // The whole list with top as its top object; offsets are offsetSize bytes wide.
    QByteArray Finish(quint64 top, int offsetSize = 4) const
    {
        QByteArray out = "bplist00";
        QList<quint64> offsets;
        for (const QByteArray &object : m_objects) {
            offsets << quint64(out.size());
            out += object;
        }
        const quint64 table = quint64(out.size());
        for (quint64 offset : offsets)
            out += BigEndian(offset, offsetSize);
        out += QByteArray(6, '\0');
        out += char(offsetSize);
        out += char(m_refSize);
        out += BigEndian(quint64(m_objects.size()), 8);
        out += BigEndian(top, 8);
        out += BigEndian(table, 8);
        return out;
    }

    static QByteArray BigEndian(quint64 value, int size)
    {
        QByteArray out(size, '\0');
        for (int i = size - 1; i >= 0; --i) {
            out[i] = char(value & 0xFF);
            value >>= 8;
        }
        return out;
    }

private:
    // A kind's marker with a count: in its low four bits below 15, else in an integer that follows.
    static QByteArray Marker(int kind, quint64 count)
    {
        if (count < 15)
            return QByteArray(1, char((kind << 4) | int(count)));
        return QByteArray(1, char((kind << 4) | 0xF)) + QByteArray("\x13", 1) + BigEndian(count, 8);
    }

    int m_refSize;
    QList<QByteArray> m_objects;
};

namespace HostilePlists {

// { "k": A } where A holds `width` references to B, B `width` references to C, and so on for
// `levels` arrays, the last holding `width` references to one string: width^levels strings once the
// references are expanded, in a few kilobytes.
inline QByteArray FanOut(int width, int levels)
{
    BinaryPlistWriter w;
    const quint64 key = w.Add(w.Ascii("k"));
    quint64 below = w.Add(w.Ascii("leaf"));
    for (int level = 0; level < levels; ++level)
        below = w.Add(w.Array(QList<quint64>(width, below)));
    const quint64 top = w.Add(w.Dict({key}, {below}));
    return w.Finish(top);
}

// { "k": [[[ ... [] ... ]]] } with `depth` arrays, each inside the one before.
inline QByteArray Deep(int depth)
{
    BinaryPlistWriter w;
    const quint64 key = w.Add(w.Ascii("k"));
    quint64 inner = w.Add(w.Array({}));
    for (int level = 1; level < depth; ++level)
        inner = w.Add(w.Array({inner}));
    const quint64 top = w.Add(w.Dict({key}, {inner}));
    return w.Finish(top);
}

// An XML list with `depth` arrays nested in the top dictionary's value.
inline QByteArray DeepXml(int depth)
{
    QByteArray xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>";
    xml += QByteArray("<array>").repeated(depth);
    xml += QByteArray("</array>").repeated(depth);
    xml += "</dict></plist>";
    return xml;
}

} // namespace HostilePlists
