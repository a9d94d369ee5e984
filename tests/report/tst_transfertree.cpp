// The transfer tree: its fill, the progress of the file being uploaded, the progress cell to the pixel,
// the node widths and the columns.
//
// No QAbstractItemModelTester here: the model is QTreeWidget's own, which (Qt 6.4) answers the same
// children for every column of a parent and so fails the tester's column check by design. The tree's
// content is checked node by node instead.
#include "report/transferplan.h"
#include "report/ui/transfertree.h"

#include <QApplication>
#include <QHeaderView>
#include <QImage>
#include <QPainter>
#include <QTest>

namespace {
const QRgb kBackground = qRgb(0xFF, 0x00, 0xFF);
const QRgb kFrame = qRgb(0xCC, 0xCC, 0xCC);
const QRgb kFill = qRgb(0xEE, 0xEE, 0xEE);
const QRgb kBar = qRgb(0xCB, 0xCB, 0xCB);
const QRgb kText = qRgb(0x33, 0x33, 0x33);

QFont SmallFont()
{
    // Small and aliased: the text keeps clear of the bar's last row, and its pixels are exact.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(7);
    font.setStyleStrategy(QFont::NoAntialias);
    return font;
}

// Counts paints of a widget.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// "Package[child|remote|index, ...]" for every package node, in tree order.
QStringList Render(const TransferTree &tree)
{
    QStringList out;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        const QTreeWidgetItem *package = tree.topLevelItem(i);
        QStringList files;
        for (int c = 0; c < package->childCount(); ++c) {
            const QTreeWidgetItem *file = package->child(c);
            const TransferNodeData data = TransferTree::NodeData(file);
            files << data.DisplayName + QLatin1Char('|') + data.RemotePath + QLatin1Char('|')
                         + file->data(0, TransferTree::FileIndexRole).toString();
        }
        out << TransferTree::NodeData(package).DisplayName + QLatin1Char('[') + files.join(QStringLiteral(", "))
                   + QLatin1Char(']');
    }
    return out;
}

struct Job {
    QStringList packages; // "name|folder"
    TPaths paths;
};

// The two DEB cases and an IPA staged below the folder of one of the DEBs.
Job MixedJob()
{
    const QString app = QStringLiteral("/home/u/.cache/brelo-upload/unpacked/Demo.app/");
    Job job;
    job.packages = QStringList{QStringLiteral("a.deb|/home/u/"), QStringLiteral("Demo.ipa|") + app,
                               QStringLiteral("b.deb|/home/u/")};
    job.paths.LocalFiles = QStringList{app + QStringLiteral("Demo"), app + QStringLiteral("Info.plist"),
                                       QStringLiteral("/home/u/a.deb"), QStringLiteral("/home/u/b.deb")};
    job.paths.RemoteFiles = QStringList{QStringLiteral("/Applications/Demo.app/Demo"),
                                        QStringLiteral("/Applications/Demo.app/Info.plist"),
                                        QStringLiteral("/etc/a.deb"), QStringLiteral("/etc/b.deb")};
    job.paths.DebPackages = QStringList{QStringLiteral("/etc/a.deb"), QStringLiteral("/etc/b.deb")};
    return job;
}

// The plan of the tree's package nodes, as the job makes it.
TransferPlan PlanOf(const TransferTree &tree, const TPaths &paths)
{
    QList<TransferPackageNode> nodes;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        const TransferNodeData data = TransferTree::NodeData(tree.topLevelItem(i));
        nodes.append({data.DisplayName, data.LocalPath, {}});
    }
    return MakeTransferPlan(nodes, paths);
}

void Fill(TransferTree &tree, const Job &job)
{
    tree.ClearTree();
    for (const QString &packageLine : job.packages)
        tree.AddPackageNode(packageLine.section(QLatin1Char('|'), 0, 0), packageLine.section(QLatin1Char('|'), 1));
    tree.AddFileNodes(PlanOf(tree, job.paths));
    tree.ExpandTree();
}
} // namespace

class TestTransferTree : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fill();
    void nodeRecordsAndWidths();
    void uploadProgress();
    void paintedTreeShowsBarAndTexts();
    void progressCell_data();
    void progressCell();
    void columns();
};

void TestTransferTree::fill()
{
    TransferTree tree;
    Fill(tree, MixedJob());
    QCOMPARE(Render(tree),
             (QStringList{
                 QStringLiteral("a.deb[a.deb|/etc/a.deb|2]"),
                 QStringLiteral(
                     "Demo.ipa[Demo|/Applications/Demo.app/Demo|0, Info.plist|/Applications/Demo.app/Info.plist|1]"),
                 QStringLiteral("b.deb[b.deb|/etc/b.deb|3]"),
             }));
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        QVERIFY(tree.topLevelItem(i)->isExpanded());

    // A package whose folder holds nothing listed stays, without children.
    tree.AddPackageNode(QStringLiteral("Empty.ipa"), QStringLiteral("/nowhere/Empty.app/"));
    tree.AddFileNodes(PlanOf(tree, MixedJob().paths));
    QCOMPARE(tree.topLevelItemCount(), 4);
    QCOMPARE(tree.topLevelItem(3)->childCount(), 0);
    // Filling again replaced the file nodes instead of adding them twice.
    QCOMPARE(tree.topLevelItem(1)->childCount(), 2);
    QCOMPARE(tree.FileNode(1), tree.topLevelItem(1)->child(1));

    tree.ClearTree();
    QCOMPARE(tree.topLevelItemCount(), 0);
    QCOMPARE(tree.FileNode(0), nullptr);
}

void TestTransferTree::nodeRecordsAndWidths()
{
    TransferTree tree;
    Fill(tree, MixedJob());
    const QFontMetrics metrics = tree.fontMetrics();

    const TransferNodeData package = TransferTree::NodeData(tree.topLevelItem(1));
    QCOMPARE(package.DisplayName, QStringLiteral("Demo.ipa"));
    QCOMPARE(package.LocalPath, QStringLiteral("/home/u/.cache/brelo-upload/unpacked/Demo.app/"));
    QVERIFY(package.RemotePath.isEmpty());
    QCOMPARE(package.LocalColumnWidth, metrics.horizontalAdvance(QStringLiteral("Demo.ipa")));
    QCOMPARE(package.RemoteColumnWidth, 0);
    QCOMPARE(package.Progress, 0);

    const TransferNodeData file = TransferTree::NodeData(tree.FileNode(1));
    QCOMPARE(file.DisplayName, QStringLiteral("Info.plist"));
    QCOMPARE(file.LocalPath, QStringLiteral("/home/u/.cache/brelo-upload/unpacked/Demo.app/Info.plist"));
    QCOMPARE(file.RemotePath, QStringLiteral("/Applications/Demo.app/Info.plist"));
    // The local width is that of the whole local path, not of the shorter text shown.
    QCOMPARE(file.LocalColumnWidth, metrics.horizontalAdvance(file.LocalPath));
    QCOMPARE(file.RemoteColumnWidth, metrics.horizontalAdvance(file.RemotePath));
    QCOMPARE(file.Progress, 0);

    QCOMPARE(TransferTree::logtreeGetNodeWidth(file, 0, 999), file.LocalColumnWidth + 4);
    QCOMPARE(TransferTree::logtreeGetNodeWidth(file, 1, 999), file.RemoteColumnWidth + 4);
    QCOMPARE(TransferTree::logtreeGetNodeWidth(file, 2, 57), 57);
    QCOMPARE(TransferTree::logtreeGetNodeWidth(package, 1, 999), 4);

    // The tree sizes the device column from the stored widths.
    int widest = 0;
    for (const QString &remote : MixedJob().paths.RemoteFiles)
        widest = std::max(widest, metrics.horizontalAdvance(remote));
    tree.resize(566, 208);
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    tree.resizeColumnToContents(1);
    QCOMPARE(tree.header()->sectionSize(1), std::max(widest + 4, tree.header()->sectionSizeHint(1)));
    QVERIFY(widest + 4 > tree.header()->sectionSizeHint(1));
}

void TestTransferTree::uploadProgress()
{
    TransferTree tree;
    Fill(tree, MixedJob());
    tree.resize(566, 208);
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    PaintCounter counter;
    tree.viewport()->installEventFilter(&counter);

    // No current node: the report only repaints, synchronously.
    QCOMPARE(tree.CurrentUploadNode(), nullptr);
    tree.ShowUploadProgress(30);
    QCOMPARE(counter.paints, 1);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(TransferTree::NodeData(tree.FileNode(i)).Progress, 0);

    tree.SetCurrentUploadNode(0);
    QCOMPARE(tree.CurrentUploadNode(), tree.FileNode(0));
    tree.ShowUploadProgress(45);
    QCOMPARE(counter.paints, 2); // painted before the call returned, not merely scheduled
    QCOMPARE(TransferTree::NodeData(tree.FileNode(0)).Progress, 45);
    tree.ShowUploadProgress(100);
    QCOMPARE(TransferTree::NodeData(tree.FileNode(0)).Progress, 100);
    QCOMPARE(TransferTree::NodeData(tree.FileNode(1)).Progress, 0);

    // Uploaded: the node goes, and with it the current node.
    tree.DeleteFileNode(0);
    QCOMPARE(tree.FileNode(0), nullptr);
    QCOMPARE(tree.CurrentUploadNode(), nullptr);
    QCOMPARE(tree.topLevelItem(1)->childCount(), 1);
    tree.ShowUploadProgress(60);
    QCOMPARE(TransferTree::NodeData(tree.FileNode(1)).Progress, 0);

    // A failed file keeps the percentage it reached.
    tree.SetCurrentUploadNode(1);
    tree.ShowUploadProgress(12);
    tree.SetCurrentUploadNode(2);
    tree.ShowUploadProgress(100);
    tree.DeleteFileNode(2);
    QCOMPARE(TransferTree::NodeData(tree.FileNode(1)).Progress, 12);
    QCOMPARE(tree.topLevelItemCount(), 3); // package nodes stay

    // Unknown indices and "none" change nothing.
    tree.DeleteFileNode(2);
    tree.DeleteFileNode(99);
    tree.SetCurrentUploadNode(-1);
    QCOMPARE(tree.CurrentUploadNode(), nullptr);
    QCOMPARE(tree.FileNode(1) != nullptr, true);
}

void TestTransferTree::paintedTreeShowsBarAndTexts()
{
    TransferTree tree;
    Fill(tree, MixedJob());
    tree.resize(566, 208);
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    tree.SetCurrentUploadNode(0);
    tree.ShowUploadProgress(50);

    const QImage image = tree.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const auto countIn = [&](const QRect &rect, QRgb colour) {
        int count = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                count += image.pixel(x, y) == colour ? 1 : 0;
        return count;
    };
    const auto progressCell = [&](QTreeWidgetItem *node) {
        return tree.visualItemRect(node).intersected(
            QRect(tree.header()->sectionViewportPosition(2), 0, tree.header()->sectionSize(2), image.height()));
    };
    const QRect uploading = progressCell(tree.FileNode(0));
    QVERIFY(uploading.isValid());
    QVERIFY(countIn(uploading, kBar) > 0);
    QVERIFY(countIn(uploading, kFrame) > 0);
    // Files at 0 and package nodes show nothing there.
    QCOMPARE(countIn(progressCell(tree.FileNode(1)), kBar) + countIn(progressCell(tree.FileNode(1)), kFrame), 0);
    QCOMPARE(countIn(progressCell(tree.topLevelItem(1)), kFrame), 0);
    // The texts are drawn in black in the first two columns.
    const QRect remote = tree.visualItemRect(tree.FileNode(0))
                             .intersected(QRect(tree.header()->sectionViewportPosition(1), 0,
                                                tree.header()->sectionSize(1), image.height()));
    QVERIFY(countIn(remote, qRgb(0, 0, 0)) > 0);
}

void TestTransferTree::progressCell_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("p");
    QTest::addColumn<int>("contentInset"); // content rectangle starts this far right of the cell
    QTest::addColumn<int>("barWidth");     // p * width / 108, half to even

    for (int width : {80, 200}) {
        QTest::addRow("w%d p0", width) << width << 0 << 0 << 0;
    }
    QTest::newRow("w80 p1") << 80 << 1 << 0 << 1;                     // 0.74
    QTest::newRow("w80 p50") << 80 << 50 << 0 << 37;                  // 37.04
    QTest::newRow("w80 p100") << 80 << 100 << 0 << 74;                // ends at left + 77
    QTest::newRow("w200 p1") << 200 << 1 << 0 << 2;                   // 1.85
    QTest::newRow("w200 p50") << 200 << 50 << 0 << 93;                // 92.59
    QTest::newRow("w200 p100") << 200 << 100 << 0 << 185;             // ends at left + 188
    QTest::newRow("w54 p1: half to even, down") << 54 << 1 << 0 << 0; // 0.5
    QTest::newRow("w54 p3: half to even, up") << 54 << 3 << 0 << 2;   // 1.5
    QTest::newRow("w54 p5: half to even, down") << 54 << 5 << 0 << 2; // 2.5
    QTest::newRow("w200 p50 text centred in the content") << 200 << 50 << 60 << 93;
}

void TestTransferTree::progressCell()
{
    QFETCH(int, width);
    QFETCH(int, p);
    QFETCH(int, contentInset);
    QFETCH(int, barWidth);

    const int height = 18;
    const QRect cell(10, 5, width, height);
    const QRect content = cell.adjusted(contentInset, 0, 0, 0);
    QImage image(width + 20, height + 10, QImage::Format_RGB32);
    image.fill(kBackground);
    {
        QPainter painter(&image);
        painter.setFont(SmallFont());
        const QPen pen(Qt::blue);
        painter.setPen(pen);
        painter.setBrush(Qt::green);
        TransferTree::DrawProgressCell(painter, cell, content, p);
        // The painter is left as it was given.
        QCOMPARE(painter.pen(), pen);
        QCOMPARE(painter.brush(), QBrush(Qt::green));
    }

    const int left = cell.x();
    const int top = cell.y();
    const int right = cell.x() + width;   // exclusive
    const int bottom = cell.y() + height; // exclusive

    // Nothing leaves the cell, and 0 draws nothing at all.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const bool inside = x >= left + 1 && x < right - 1 && y >= top + 1 && y < bottom - 1;
            if (!inside || p == 0)
                QVERIFY2(image.pixel(x, y) == kBackground, qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
        }
    }
    if (p == 0)
        return;

    // Frame from (left + 1, top + 1) to (right - 1, bottom - 1), exclusive.
    const int row = bottom - 4; // the bar's last row, clear of the text
    QCOMPARE(image.pixel(left + 1, row), kFrame);
    QCOMPARE(image.pixel(right - 2, row), kFrame);
    QCOMPARE(image.pixel(left + 5, top + 1), kFrame);
    QCOMPARE(image.pixel(left + 5, bottom - 2), kFrame);
    QCOMPARE(image.pixel(left + 2, row), kFill);
    QCOMPARE(image.pixel(right - 3, row), kFill);

    // Bar from (left + 3, top + 3) to (left + 3 + n, bottom - 3), exclusive.
    for (int x = left + 3; x < left + 3 + barWidth; ++x)
        QVERIFY2(image.pixel(x, row) == kBar, qPrintable(QString::number(x - left)));
    QCOMPARE(image.pixel(left + 3 + barWidth, row), kFill);
    if (barWidth > 0) {
        QCOMPARE(image.pixel(left + 3, top + 3), kBar);
        QCOMPARE(image.pixel(left + 3, top + 2), kFill);
        QCOMPARE(image.pixel(left + 3, bottom - 4), kBar);
        QCOMPARE(image.pixel(left + 3, bottom - 3), kFill);
    }
    if (p == 100)
        QCOMPARE(left + 3 + barWidth, width == 80 ? left + 77 : left + 188);

    // "p%" in dark grey, centred across the content rectangle.
    const QString text = QString::number(p) + QLatin1Char('%');
    const int textWidth = QFontMetrics(SmallFont()).horizontalAdvance(text);
    const int contentRight = content.x() + content.width();
    const int textLeft = int(std::nearbyint(contentRight - content.width() / 2.0 - textWidth / 2.0));
    int first = INT_MAX;
    int last = -1;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) == kText) {
                first = std::min(first, x);
                last = std::max(last, x);
                QVERIFY(y >= top + 2);
            }
        }
    }
    QVERIFY2(last >= 0, "no text drawn");
    QVERIFY2(first >= textLeft && last < textLeft + textWidth,
             qPrintable(QStringLiteral("text %1..%2, expected within %3..%4")
                            .arg(first)
                            .arg(last)
                            .arg(textLeft)
                            .arg(textLeft + textWidth - 1)));
    QVERIFY(first - textLeft <= 2); // starts at its place, not merely somewhere inside
}

void TestTransferTree::columns()
{
    TransferTree tree;
    QCOMPARE(tree.objectName(), QStringLiteral("logtree"));
    QCOMPARE(tree.columnCount(), 3);
    QCOMPARE(tree.headerItem()->text(0), QStringLiteral("Локальные файлы"));
    QCOMPARE(tree.headerItem()->text(1), QStringLiteral("Файлы на девайсе"));
    QCOMPARE(tree.headerItem()->text(2), QStringLiteral("Прогресс"));
    QCOMPARE(Qt::Alignment(tree.headerItem()->textAlignment(2)) & Qt::AlignHCenter, Qt::AlignHCenter);
    QCOMPARE(tree.header()->sectionSize(0), 150);
    QCOMPARE(tree.header()->sectionSize(1), 334);
    QCOMPARE(tree.header()->sectionSize(2), 80);
    QCOMPARE(tree.header()->height(), 18);
    QCOMPARE(tree.selectionMode(), QAbstractItemView::SingleSelection);
    QVERIFY(tree.rootIsDecorated());

    // The device column takes up the tree's width; the others keep theirs.
    tree.resize(566, 208);
    tree.show();
    QVERIFY(QTest::qWaitForWindowExposed(&tree));
    const auto total = [&] {
        return tree.header()->sectionSize(0) + tree.header()->sectionSize(1) + tree.header()->sectionSize(2);
    };
    QCOMPARE(total(), tree.viewport()->width());
    tree.resize(766, 208);
    QTRY_COMPARE(total(), tree.viewport()->width());
    QCOMPARE(tree.header()->sectionSize(0), 150);
    QCOMPARE(tree.header()->sectionSize(2), 80);
    tree.resize(300, 208);
    QTRY_COMPARE(tree.header()->sectionSize(1), 100); // never below its minimum

    // The user can resize every column; the first two not below 100.
    tree.header()->resizeSection(0, 60);
    QCOMPARE(tree.header()->sectionSize(0), 100);
    tree.header()->resizeSection(0, 220);
    QCOMPARE(tree.header()->sectionSize(0), 220);
    tree.header()->resizeSection(2, 40);
    QCOMPARE(tree.header()->sectionSize(2), 40);
    for (int c = 0; c < 3; ++c)
        QCOMPARE(tree.header()->sectionResizeMode(c), QHeaderView::Interactive);
}

QTEST_MAIN(TestTransferTree)
#include "tst_transfertree.moc"
