// Fuzz target for what an IPA brings along: the Info.plist readers (binary list bounds, libplist's
// conversion, the XML nesting check and the DOM) and the archive-name mapping of IPA staging (entry
// name to device path and staging name, with its safety rule).
//
// Built only on request, best together with the sanitizers:
//     cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRELO_SANITIZE=ON -DBRELO_FUZZ=ON
//     cmake --build build-sanitize --target fuzz_inputs
// Run:
//     build-sanitize/tests/fuzz_inputs [--runs N] [--seconds S] [--seed X] [FILE...]
// It mutates its built-in seeds (and the given files) for N inputs (default 100000) or S seconds
// (default 60), whichever comes first, and feeds each to every reader. A broken invariant aborts with
// the input written to fuzz-crash.bin (replay: fuzz_inputs --runs 0 fuzz-crash.bin); a sanitizer
// report ends it too, and the same --seed and --runs give the same inputs again. Exit 0: nothing
// tripped. `bash scripts/test --sanitize` builds it and ctest runs it (label "fuzz") within a budget.
//
// LLVMFuzzerTestOneInput is libFuzzer's entry point, so a clang build may link this file with
// -fsanitize=fuzzer instead of the plain driver below (define BRELO_LIBFUZZER to leave the driver out).

#include "transfer/staging.h"
#include "base/ziparchive.h"
#include "uploadlist/bplistwriter.h"
#include "uploadlist/plistbounds.h"
#include "uploadlist/plistfixtures.h"
#include "uploadlist/plistinfo.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

// The input under test, written out when an invariant breaks.
const QByteArray *g_current = nullptr;
// How the inputs ended, for the summary: lists shown (binary, XML), lists refused.
qint64 g_shownBinary = 0;
qint64 g_shownXml = 0;
qint64 g_refused = 0;

void Require(bool condition, const char *what)
{
    if (condition)
        return;
    std::fprintf(stderr, "fuzz_inputs: invariant broken: %s (input in fuzz-crash.bin)\n", what);
    QFile file(QStringLiteral("fuzz-crash.bin"));
    if (g_current && file.open(QIODevice::WriteOnly))
        file.write(*g_current);
    std::abort();
}

bool HasDotDotPart(const QString &path)
{
    return path.split(QLatin1Char('/')).contains(QStringLiteral(".."));
}

void CheckPlist(const QByteArray &data)
{
    const PackageInfo info = PackageInfoFromPlist(data);
    Require(info.ok() == info.message.isEmpty(), "a failure has a message, a success none");
    Require(info.ok() || info.pairs.isEmpty(), "a failure lists no pairs");
    ++(info.ok() ? (data.startsWith("bplist") ? g_shownBinary : g_shownXml) : g_refused);
    if (data.startsWith("bplist")) {
        QString why;
        const bool bounded = CheckBinaryPlist(data, &why);
        Require(bounded || !why.isEmpty(), "a refused binary list says why");
        Require(bounded || !info.ok(), "a refused binary list is not shown");
    } else {
        const QString text = DecodeText(data);
        if (XmlNestsDeeperThan(text, MaxXmlPlistDepth()))
            Require(info.status == PackageInfo::Status::TooDeep || info.status == PackageInfo::Status::EmptyText,
                    "deep XML is refused before the DOM");
    }
}

void CheckEntryName(const QByteArray &data)
{
    const QString name = QString::fromUtf8(data);
    const IpaEntryMapping mapping = MapIpaEntry(name);
    AppNameFromEntry(mapping.newName);
    if (IsUnsafeIpaEntryName(name))
        return;
    // What staging extracts and lists may never leave the staging folder or /Applications/.
    Require(!ZipArchive::IsEscapingName(mapping.newName), "a safe name stays in the staging folder");
    Require(!mapping.newName.startsWith(QLatin1Char('/')), "a safe name is relative");
    if (mapping.listed != IpaEntryMapping::Listed::Nothing) {
        Require(mapping.devicePath.startsWith(QStringLiteral("/Applications/")),
                "a listed path lies below /Applications/");
        Require(!HasDotDotPart(mapping.devicePath), "a listed path has no .. part");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    g_current = &input;
    CheckPlist(input);
    // The same bytes as a binary list for sure (libplist's side) and as an entry name.
    if (!input.startsWith("bplist"))
        CheckPlist(QByteArrayLiteral("bplist00") + input);
    CheckEntryName(input.left(4096));
    g_current = nullptr;
    return 0;
}

#ifndef BRELO_LIBFUZZER
namespace {

// Property lists first, then entry names; the names are mutated less often.
QList<QByteArray> BuiltInSeeds(qsizetype *listSeeds)
{
    QList<QByteArray> seeds{PlistFixtures::BinaryInfoPlist(), PlistFixtures::XmlInfoPlist(),
                            HostilePlists::FanOut(3, 3), HostilePlists::Deep(20), HostilePlists::DeepXml(20)};
    BinaryPlistWriter narrow(1);
    const quint64 key = narrow.Add(narrow.Ascii("CFBundleName"));
    const quint64 value = narrow.Add(narrow.Ascii(QByteArray(40, 'n')));
    const quint64 number = narrow.Add(narrow.Integer(7));
    const quint64 list = narrow.Add(narrow.Array({value, number, value}));
    seeds << narrow.Finish(narrow.Add(narrow.Dict({key}, {list})), 1);
    *listSeeds = seeds.size();
    for (const char *name :
         {"Payload/", "Payload/Demo.app/", "Payload/Demo.app/Info.plist", "Payload/Demo.app/.DS_Store",
          "__MACOSX/Payload/Demo.app/._Demo", "..Payload/x", "Payload//etc/passwd", "x/Payload/a",
          "payload/Demo.app/Demo", "Payload/Demo.APP/Plugins/W.appex/W"})
        seeds << QByteArray(name);
    return seeds;
}

class Mutator {
public:
    explicit Mutator(quint64 seed) : m_random(seed) {}

    QByteArray Mutate(QByteArray data, const QList<QByteArray> &pool)
    {
        const int rounds = Below(4) == 0 ? 2 + int(Below(4)) : 1;
        for (int i = 0; i < rounds; ++i)
            MutateOnce(data, pool);
        return data.left(1 << 20);
    }

private:
    quint64 Below(quint64 n) { return n == 0 ? 0 : m_random() % n; }

    void MutateOnce(QByteArray &data, const QList<QByteArray> &pool)
    {
        static const unsigned char interesting[] = {0x00, 0x01, 0x0F, 0x10, 0x13, 0x1F, 0x3C, 0x3E,
                                                    0x7F, 0x80, 0xA1, 0xAF, 0xD1, 0xDF, 0xFE, 0xFF};
        const qsizetype size = data.size();
        switch (Below(7)) {
        case 0: // flip a bit
            if (size > 0) {
                const qsizetype at = qsizetype(Below(quint64(size)));
                data[at] = char(data.at(at) ^ char(1 << Below(8)));
            }
            break;
        case 1: // an interesting byte
            if (size > 0)
                data[Below(quint64(size))] = char(interesting[Below(sizeof interesting)]);
            break;
        case 2: { // a trailer field of a binary list: a count, the top object or the table's place
            if (size >= 40) {
                const qsizetype at = size - 32 + qsizetype(6 + Below(26));
                data[at] = char(interesting[Below(sizeof interesting)]);
            }
            break;
        }
        case 3: // cut out a piece
            if (size > 0) {
                const qsizetype at = qsizetype(Below(quint64(size)));
                data.remove(at, qsizetype(Below(quint64(size - at) + 1)));
            }
            break;
        case 4: { // repeat a piece
            if (size > 0) {
                const qsizetype at = qsizetype(Below(quint64(size)));
                const QByteArray piece = data.mid(at, qsizetype(1 + Below(64)));
                data.insert(qsizetype(Below(quint64(size) + 1)), piece.repeated(int(1 + Below(8))));
            }
            break;
        }
        case 5: { // splice in a piece of another seed
            const QByteArray &other = pool.at(qsizetype(Below(quint64(pool.size()))));
            if (!other.isEmpty()) {
                const qsizetype from = qsizetype(Below(quint64(other.size())));
                data.insert(qsizetype(Below(quint64(size) + 1)), other.mid(from, qsizetype(1 + Below(256))));
            }
            break;
        }
        default: { // markup or path parts that the readers care about
            static const char *const parts[] = {"<array>", "</array>", "<dict>", "<key>k</key>", "<!ENTITY a \"&a;\">",
                                                "&#0;",    "/",        "..",     "Payload/",     ".app/",
                                                "_MACOSX", "\xd0\x94"};
            data.insert(qsizetype(Below(quint64(size) + 1)), parts[Below(sizeof parts / sizeof *parts)]);
            break;
        }
        }
    }

    std::mt19937_64 m_random;
};

} // namespace

int main(int argc, char **argv)
{
    qint64 runs = 100000;
    qint64 seconds = 60;
    quint64 seed = 1;
    qsizetype listSeeds = 0;
    QList<QByteArray> pool = BuiltInSeeds(&listSeeds);
    QList<QByteArray> given;
    for (int i = 1; i < argc; ++i) {
        const QByteArray arg(argv[i]);
        if ((arg == "--runs" || arg == "--seconds" || arg == "--seed") && i + 1 < argc) {
            const qint64 value = QByteArray(argv[++i]).toLongLong();
            if (arg == "--runs")
                runs = value;
            else if (arg == "--seconds")
                seconds = value;
            else
                seed = quint64(value);
            continue;
        }
        QFile file(QFile::decodeName(arg));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "fuzz_inputs: cannot read %s\n", argv[i]);
            return 2;
        }
        given << file.readAll();
    }
    // The given inputs as they are first (a crash input replays so), then mutations of every seed.
    for (const QByteArray &input : std::as_const(given))
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    for (const QByteArray &input : std::as_const(given))
        pool.insert(listSeeds++, input);
    for (const QByteArray &input : std::as_const(pool))
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));

    std::printf("fuzz_inputs: seed %llu\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    Mutator mutator(seed);
    QElapsedTimer clock;
    clock.start();
    qint64 done = 0;
    for (; done < runs && clock.elapsed() < seconds * 1000; ++done) {
        // three of four inputs grow from a property list (or a given file), the fourth from a name
        const qsizetype pick = done % 4 != 3 ? qsizetype(done / 4) % listSeeds
                                             : listSeeds + qsizetype(done / 4) % (pool.size() - listSeeds);
        const QByteArray input = mutator.Mutate(pool.at(pick), pool);
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.constData()), size_t(input.size()));
    }
    std::printf(
        "fuzz_inputs: %lld inputs in %lld ms, nothing tripped (lists shown: %lld binary, %lld XML; refused: %lld)\n",
        static_cast<long long>(done), static_cast<long long>(clock.elapsed()), static_cast<long long>(g_shownBinary),
        static_cast<long long>(g_shownXml), static_cast<long long>(g_refused));
    return 0;
}
#endif
