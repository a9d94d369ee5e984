// Which files stand under which package node of the transfer tree (and so are uploaded).
#include "report/transferplan.h"

#include <QSet>
#include <QTest>

namespace {
// The staging folder that the IPA rows' package folders sit below.
const QString kStage = QStringLiteral("/home/u/.cache/brelo-upload/unpacked/");

// "Name|/folder/" per package node, in the order the job adds them.
QList<TransferPackageNode> Packages(const QStringList &packageLines)
{
    // Each line becomes one package node, in the order given.
    QList<TransferPackageNode> packages;
    for (const QString &packageLine : packageLines) {
        TransferPackageNode node;
        // Section 0,0 is the text before the first '|'. Section 1 onward is the rest, so
        // "Odd.ipa|" yields an empty local folder.
        node.displayName = packageLine.section(QLatin1Char('|'), 0, 0);
        node.localFolder = packageLine.section(QLatin1Char('|'), 1);
        packages << node;
    }
    return packages;
}

// "Name[0:Demo,1:Info.plist]" per package node.
QStringList Render(const QList<TransferPackageNode> &packages)
{
    // A node without files renders as "Name[]", so empty nodes show up in the comparison as well.
    QStringList out;
    for (const TransferPackageNode &package : packages) {
        QStringList files;
        for (const TransferFileNode &file : package.files)
            files << QString::number(file.fileIndex) + QLatin1Char(':') + file.displayName;
        out << package.displayName + QLatin1Char('[') + files.join(QLatin1Char(',')) + QLatin1Char(']');
    }
    return out;
}
} // namespace

class TestTransferPlan : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fill_data();
    void fill();
    void refillReplacesEarlierFiles();
    void debName_data();
    void debName();
};

// localFiles and remoteFiles are parallel lists, matched by index. debPackages lists the device
// paths whose entries count as DEB packages. expected is in Render's format, one string per
// package node.
void TestTransferPlan::fill_data()
{
    QTest::addColumn<QStringList>("packages");
    QTest::addColumn<QStringList>("localFiles");
    QTest::addColumn<QStringList>("remoteFiles");
    QTest::addColumn<QStringList>("debPackages");
    QTest::addColumn<QStringList>("expected");

    const QString app = kStage + QStringLiteral("Demo.app/");
    QTest::newRow("ipa: two staged files in list order")
        << QStringList{QStringLiteral("Demo.ipa|") + app}
        << QStringList{app + QStringLiteral("Demo"), app + QStringLiteral("Info.plist")}
        << QStringList{QStringLiteral("/Applications/Demo.app/Demo"),
                       QStringLiteral("/Applications/Demo.app/Info.plist")}
        << QStringList{} << QStringList{QStringLiteral("Demo.ipa[0:Demo,1:Info.plist]")};

    QTest::newRow("ipa: nested file shows its path below the bundle")
        << QStringList{QStringLiteral("Demo.ipa|") + app}
        << QStringList{app + QStringLiteral("Frameworks/Lib.framework/Lib")}
        << QStringList{QStringLiteral("/Applications/Demo.app/Frameworks/Lib.framework/Lib")} << QStringList{}
        << QStringList{QStringLiteral("Demo.ipa[0:Frameworks/Lib.framework/Lib]")};

    // A package folder that no local path lies below still yields a node, with no children.
    QTest::newRow("folder in no path keeps no children")
        << QStringList{QStringLiteral("Other.ipa|") + kStage + QStringLiteral("Other.app/"),
                       QStringLiteral("Demo.ipa|") + app}
        << QStringList{app + QStringLiteral("Demo")} << QStringList{QStringLiteral("/Applications/Demo.app/Demo")}
        << QStringList{} << QStringList{QStringLiteral("Other.ipa[]"), QStringLiteral("Demo.ipa[0:Demo]")};

    // Both DEBs share one folder, and each node takes only its own file, not its sibling's.
    QTest::newRow("two debs from one folder each collect only their own file")
        << QStringList{QStringLiteral("a.deb|/home/u/pkgs/"), QStringLiteral("b.deb|/home/u/pkgs/")}
        << QStringList{QStringLiteral("/home/u/pkgs/a.deb"), QStringLiteral("/home/u/pkgs/b.deb")}
        << QStringList{QStringLiteral("/etc/a.deb"), QStringLiteral("/etc/b.deb")}
        << QStringList{QStringLiteral("/etc/a.deb"), QStringLiteral("/etc/b.deb")}
        << QStringList{QStringLiteral("a.deb[0:a.deb]"), QStringLiteral("b.deb[1:b.deb]")};

    // The app files lie below the DEB's folder "/home/u/", but they are not DEB entries, so they
    // go to the IPA node.
    QTest::newRow("deb above the staging folder leaves the app files to the ipa")
        << QStringList{QStringLiteral("t.deb|/home/u/"), QStringLiteral("Demo.ipa|") + app}
        << QStringList{QStringLiteral("/home/u/t.deb"), app + QStringLiteral("Demo"),
                       app + QStringLiteral("Info.plist")}
        << QStringList{QStringLiteral("/etc/t.deb"), QStringLiteral("/Applications/Demo.app/Demo"),
                       QStringLiteral("/Applications/Demo.app/Info.plist")}
        << QStringList{QStringLiteral("/etc/t.deb")}
        << QStringList{QStringLiteral("t.deb[0:t.deb]"), QStringLiteral("Demo.ipa[1:Demo,2:Info.plist]")};

    // x.deb lies inside the app folder, but its device path is listed as a DEB. It therefore goes
    // to the DEB node and not to the IPA.
    QTest::newRow("deb lying inside a staged bundle stays with the deb node")
        << QStringList{QStringLiteral("Demo.ipa|") + app, QStringLiteral("x.deb|") + app}
        << QStringList{app + QStringLiteral("Demo"), app + QStringLiteral("x.deb")}
        << QStringList{QStringLiteral("/Applications/Demo.app/Demo"), QStringLiteral("/etc/x.deb")}
        << QStringList{QStringLiteral("/etc/x.deb")}
        << QStringList{QStringLiteral("Demo.ipa[0:Demo]"), QStringLiteral("x.deb[1:x.deb]")};

    // "/x/s/unpacked/Demo.app/Demo" contains the folder but does not start with it, so only entry
    // 1 matches.
    QTest::newRow("the folder must be a leading path, not a part of one")
        << QStringList{QStringLiteral("Demo.ipa|/s/unpacked/Demo.app/")}
        << QStringList{QStringLiteral("/x/s/unpacked/Demo.app/Demo"), QStringLiteral("/s/unpacked/Demo.app/Demo")}
        << QStringList{QStringLiteral("/r/0"), QStringLiteral("/r/1")} << QStringList{}
        << QStringList{QStringLiteral("Demo.ipa[1:Demo]")};

    // With no trailing slash on the folder, a plain string prefix test would also take
    // "Demo.app2/". The expected result shows the match is made on whole path components.
    QTest::newRow("whole components: a folder without its slash does not take a sibling")
        << QStringList{QStringLiteral("Demo.ipa|/s/unpacked/Demo.app")}
        << QStringList{QStringLiteral("/s/unpacked/Demo.app2/Demo"), QStringLiteral("/s/unpacked/Demo.app/Demo")}
        << QStringList{QStringLiteral("/r/0"), QStringLiteral("/r/1")} << QStringList{}
        << QStringList{QStringLiteral("Demo.ipa[1:Demo]")};

    // Both nodes name the same folder; an entry goes to the first matching node only, and the
    // second stays empty.
    QTest::newRow("two ipas of one app: the first takes the files")
        << QStringList{QStringLiteral("Demo.ipa|") + app, QStringLiteral("Demo-copy.ipa|") + app}
        << QStringList{app + QStringLiteral("Demo")} << QStringList{QStringLiteral("/Applications/Demo.app/Demo")}
        << QStringList{} << QStringList{QStringLiteral("Demo.ipa[0:Demo]"), QStringLiteral("Demo-copy.ipa[]")};

    // A DEB listed twice yields two entries, 0 and 1, and each node takes exactly one of them.
    QTest::newRow("one deb listed twice: one entry per node")
        << QStringList{QStringLiteral("a.deb|/p/"), QStringLiteral("a.deb|/p/")}
        << QStringList{QStringLiteral("/p/a.deb"), QStringLiteral("/p/a.deb")}
        << QStringList{QStringLiteral("/etc/a.deb"), QStringLiteral("/etc/a.deb")}
        << QStringList{QStringLiteral("/etc/a.deb"), QStringLiteral("/etc/a.deb")}
        << QStringList{QStringLiteral("a.deb[0:a.deb]"), QStringLiteral("a.deb[1:a.deb]")};

    // The DEB suffix is recognised in any letter case.
    QTest::newRow("deb name in capitals")
        << QStringList{QStringLiteral("Tweak.DEB|/p/"), QStringLiteral("Other.Deb|/p/")}
        << QStringList{QStringLiteral("/p/Tweak.DEB"), QStringLiteral("/p/Other.Deb")}
        << QStringList{QStringLiteral("/etc/Tweak.DEB"), QStringLiteral("/etc/Other.Deb")}
        << QStringList{QStringLiteral("/etc/Tweak.DEB"), QStringLiteral("/etc/Other.Deb")}
        << QStringList{QStringLiteral("Tweak.DEB[0:Tweak.DEB]"), QStringLiteral("Other.Deb[1:Other.Deb]")};

    // The local file has a DEB name, but its device path is missing from debPackages, so the DEB
    // node collects nothing.
    QTest::newRow("deb file not listed as a deb is not its node's")
        << QStringList{QStringLiteral("a.deb|/p/")} << QStringList{QStringLiteral("/p/a.deb")}
        << QStringList{QStringLiteral("/etc/a.deb")} << QStringList{} << QStringList{QStringLiteral("a.deb[]")};

    // "demo.app" does not match "Demo.app" because the paths are compared case-sensitively.
    QTest::newRow("paths are compared with their letter case")
        << QStringList{QStringLiteral("Demo.ipa|/s/Demo.app/")} << QStringList{QStringLiteral("/s/demo.app/Demo")}
        << QStringList{QStringLiteral("/r/0")} << QStringList{} << QStringList{QStringLiteral("Demo.ipa[]")};

    // Entry 0 equals the folder itself and is not taken. The empty folder of "Odd.ipa" collects
    // nothing; as a prefix it would otherwise match every path.
    QTest::newRow("the folder itself is no file of it; empty folder collects nothing")
        << QStringList{QStringLiteral("Demo.ipa|/s/Demo.app/"), QStringLiteral("Odd.ipa|")}
        << QStringList{QStringLiteral("/s/Demo.app/"), QStringLiteral("/s/Demo.app/Demo")}
        << QStringList{QStringLiteral("/r/0"), QStringLiteral("/r/1")} << QStringList{}
        << QStringList{QStringLiteral("Demo.ipa[1:Demo]"), QStringLiteral("Odd.ipa[]")};

    // The local list has two entries but the remote list only one, so entry 1 has no device path
    // and is dropped.
    QTest::newRow("an entry without a device path is left out")
        << QStringList{QStringLiteral("Demo.ipa|/s/Demo.app/")}
        << QStringList{QStringLiteral("/s/Demo.app/A"), QStringLiteral("/s/Demo.app/B")}
        << QStringList{QStringLiteral("/r/A")} << QStringList{} << QStringList{QStringLiteral("Demo.ipa[0:A]")};
}

void TestTransferPlan::fill()
{
    QFETCH(QStringList, packages);
    QFETCH(QStringList, localFiles);
    QFETCH(QStringList, remoteFiles);
    QFETCH(QStringList, debPackages);
    QFETCH(QStringList, expected);

    QList<TransferPackageNode> nodes = Packages(packages);
    const TPaths paths{localFiles, remoteFiles, debPackages};
    // The nodes are filled in place, which is why the same list is rendered afterwards.
    FillTransferNodes(nodes, paths);
    QCOMPARE(Render(nodes), expected);

    // Every file node carries its own entry's paths, and no entry is planned twice.
    QSet<int> seen;
    for (const TransferPackageNode &package : nodes) {
        for (const TransferFileNode &file : package.files) {
            QVERIFY2(!seen.contains(file.fileIndex), qPrintable(QString::number(file.fileIndex)));
            seen.insert(file.fileIndex);
            // Both lists are read at the node's fileIndex, so an index out of range for either
            // list also fails here.
            QCOMPARE(file.localPath, localFiles.at(file.fileIndex));
            QCOMPARE(file.remotePath, remoteFiles.at(file.fileIndex));
        }
    }
}

void TestTransferPlan::refillReplacesEarlierFiles()
{
    QList<TransferPackageNode> nodes = Packages({QStringLiteral("Demo.ipa|/s/Demo.app/")});
    const TPaths paths{{QStringLiteral("/s/Demo.app/Demo")}, {QStringLiteral("/r/Demo")}, {}};
    // The second fill must replace the first fill's files. An appending fill would render
    // "Demo.ipa[0:Demo,0:Demo]".
    FillTransferNodes(nodes, paths);
    FillTransferNodes(nodes, paths);
    QCOMPARE(Render(nodes), QStringList{QStringLiteral("Demo.ipa[0:Demo]")});
}

void TestTransferPlan::debName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("deb");
    // Only the last suffix counts, in any case. ".deb" followed by ".ipa" does not, and "adeb" has
    // no dot before the suffix.
    QTest::newRow("lower") << QStringLiteral("a.deb") << true;
    QTest::newRow("mixed") << QStringLiteral("a.dEb") << true;
    QTest::newRow("ipa") << QStringLiteral("a.ipa") << false;
    QTest::newRow("deb inside the name") << QStringLiteral("a.deb.ipa") << false;
    QTest::newRow("no dot") << QStringLiteral("adeb") << false;
}

void TestTransferPlan::debName()
{
    QFETCH(QString, name);
    QFETCH(bool, deb);
    QCOMPARE(IsDebPackageName(name), deb);
}

QTEST_GUILESS_MAIN(TestTransferPlan)
#include "tst_transferplan.moc"
