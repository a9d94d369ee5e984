/*
 * Shows a transfer as a tree of package nodes with file children, in three columns: local name,
 * device path and progress. Each node's drawing state is a TransferNodeData stored on column 0
 * under NodeDataRole, and FileIndexRole is -1 for packages. A custom delegate reads that data for
 * every column and draws through logtreeDrawNode. AddPackageNode must run before AddFileNodes,
 * which pairs plan packages with top-level nodes by position. m_fileNodes maps file indices to
 * nodes for the upload calls, and m_current is reset whenever its node is deleted.
 */
#include "report/ui/transfertree.h"

#include "report/transferplan.h"

#include <QEvent>
#include <QHeaderView>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyledItemDelegate>

#include <cmath>

namespace {

// The delegate's size hint returns this row height, and uniform row heights apply it to all rows.
constexpr int kNodeHeight = 18;
constexpr int kHeaderHeight = 18;
// KeepMinimumWidth and FitAutoSizeColumn hold these two columns at this width or wider. The
// progress column may shrink to the header's 20-pixel minimum.
constexpr int kMinimumColumnWidth = 100; // local and device columns
constexpr int kTextMargin = 2;

// Colours as 0xRRGGBB.
constexpr QRgb kFrameColour = 0xCCCCCC;
constexpr QRgb kFrameFill = 0xEEEEEE;
constexpr QRgb kBarColour = 0xCBCBCB;
constexpr QRgb kPercentColour = 0x333333;

// Dotted tree lines with plus/minus boxes come from the classic style; everything else from the
// program's own style.
class TreeLineStyle : public QProxyStyle {
public:
    // QStyleFactory returns null when the style is not available; the branch indicators then fall
    // back to the base style. Parenting the style to this proxy ties its lifetime to the proxy's.
    TreeLineStyle() : m_lines(QStyleFactory::create(QStringLiteral("Windows")))
    {
        if (m_lines)
            m_lines->setParent(this);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        // Only branch indicators, the tree lines and the expand boxes, are drawn by the classic
        // style.
        if (element == PE_IndicatorBranch && m_lines) {
            m_lines->drawPrimitive(element, option, painter, widget);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

private:
    QStyle *m_lines;
};

class TransferNodeDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        // Node data lives on column 0 only, so painting any column reads it from the column 0
        // sibling. A file index of 0 or more marks a file node.
        const QModelIndex first = index.siblingAtColumn(0);
        const auto data = first.data(TransferTree::NodeDataRole).value<TransferNodeData>();
        const bool fileNode = first.data(TransferTree::FileIndexRole).toInt() >= 0;

        painter->save();
        // The clip keeps long text and the progress bar inside this cell.
        painter->setClipRect(option.rect, Qt::IntersectClip);
        if (option.state.testFlag(QStyle::State_Selected)) {
            // A blended highlight keeps the black text and the bar readable.
            QColor highlight = option.palette.color(QPalette::Highlight);
            highlight.setAlpha(80);
            painter->fillRect(option.rect, highlight);
        }
        painter->setFont(option.font);
        // Only the first column is indented; elsewhere the content is the whole cell.
        TransferTree::logtreeDrawNode(*painter, option.rect, option.rect, index.column(), data, fileNode);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const auto data = index.siblingAtColumn(0).data(TransferTree::NodeDataRole).value<TransferNodeData>();
        // The base hint's width is used only for the progress column. The text columns use the
        // pixel widths that were measured when the node was added.
        const int proposed = QStyledItemDelegate::sizeHint(option, index).width();
        return {TransferTree::logtreeGetNodeWidth(data, index.column(), proposed), kNodeHeight};
    }
};

// Text with its top-left corner at (x, y), on a transparent background.
void DrawTextAt(QPainter &painter, int x, int y, const QString &text)
{
    // drawText takes a baseline point, so the ascent is added to put the top of the text at y.
    painter.drawText(QPoint(x, y + painter.fontMetrics().ascent()), text);
}

// Half goes to the even neighbour.
int RoundHalfEven(double value)
{
    // nearbyint rounds in the current rounding mode, which is round-to-nearest-even by default:
    // 2.5 gives 2 and 3.5 gives 4.
    return static_cast<int>(std::nearbyint(value));
}

} // namespace

TransferTree::TransferTree(QWidget *parent) : QTreeWidget(parent)
{
    setObjectName(QStringLiteral("logtree"));
    auto *lineStyle = new TreeLineStyle;
    // QWidget::setStyle does not take ownership, so parenting the style to the tree makes it
    // deleted along with the tree.
    lineStyle->setParent(this);
    setStyle(lineStyle);
    setItemDelegate(new TransferNodeDelegate(this));

    setColumnCount(3);
    setHeaderLabels(
        {QStringLiteral("Локальные файлы"), QStringLiteral("Файлы на девайсе"), QStringLiteral("Прогресс")});
    headerItem()->setTextAlignment(ProgressColumn, Qt::AlignCenter);
    QHeaderView *head = header();
    head->setFixedHeight(kHeaderHeight);
    // Stretching is off because FitAutoSizeColumn sizes the device column instead.
    head->setStretchLastSection(false);
    head->setSectionsMovable(true);
    head->setMinimumSectionSize(20);
    head->setSectionResizeMode(QHeaderView::Interactive);
    head->resizeSection(LocalColumn, 150);
    head->resizeSection(RemoteColumn, 334);
    head->resizeSection(ProgressColumn, 80);
    // A drag below the minimum snaps back. The resize inside emits sectionResized again, but at
    // the minimum size, so the recursion stops there.
    connect(head, &QHeaderView::sectionResized, this,
            [this](int column, int, int newSize) { KeepMinimumWidth(column, newSize); });

    setRootIsDecorated(true);
    setItemsExpandable(true);
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setAllColumnsShowFocus(true);
}

TransferNodeData TransferTree::NodeData(const QTreeWidgetItem *node)
{
    // A null node gives a default-constructed TransferNodeData.
    return node ? node->data(LocalColumn, NodeDataRole).value<TransferNodeData>() : TransferNodeData();
}

void TransferTree::KeepMinimumWidth(int column, int newSize)
{
    if ((column == LocalColumn || column == RemoteColumn) && newSize < kMinimumColumnWidth)
        header()->resizeSection(column, kMinimumColumnWidth);
}

void TransferTree::FitAutoSizeColumn()
{
    // The device column takes up whatever width the other two leave.
    const int others = header()->sectionSize(LocalColumn) + header()->sectionSize(ProgressColumn);
    // For example, a 600-pixel viewport with local 150 and progress 80 gives the device column
    // 370. A 300-pixel viewport would give 70, which is raised to 100.
    header()->resizeSection(RemoteColumn, std::max(kMinimumColumnWidth, viewport()->width() - others));
}

bool TransferTree::viewportEvent(QEvent *event)
{
    // Runs on each viewport resize, before the base class handles the event.
    if (event->type() == QEvent::Resize)
        FitAutoSizeColumn();
    return QTreeWidget::viewportEvent(event);
}

void TransferTree::ClearTree()
{
    // Both members hold pointers to items that clear() deletes, so they are reset along with it.
    m_current = nullptr;
    m_fileNodes.clear();
    clear();
}

void TransferTree::AddPackageNode(const QString &fileName, const QString &localFolder)
{
    TransferNodeData nodeData;
    nodeData.DisplayName = fileName;
    nodeData.LocalPath = localFolder;
    // The width is measured once here in the tree's font and read back by logtreeGetNodeWidth for
    // the size hint.
    nodeData.LocalColumnWidth = fontMetrics().horizontalAdvance(fileName);

    auto *node = new QTreeWidgetItem(this);
    node->setText(LocalColumn, nodeData.DisplayName);
    node->setData(LocalColumn, NodeDataRole, QVariant::fromValue(nodeData));
    // -1 marks a package node, and the delegate draws no progress cell for it.
    node->setData(LocalColumn, FileIndexRole, -1);
}

void TransferTree::AddFileNodes(const TransferPlan &transfer)
{
    const QList<TransferPackageNode> &plan = transfer.packages;
    const QFontMetrics metrics = fontMetrics();
    // Packages pair with top-level nodes by position, and any surplus on either side is skipped.
    // For example, 3 plan packages and 2 nodes fill only the first two.
    for (int i = 0; i < std::min<qsizetype>(plan.size(), topLevelItemCount()); ++i) {
        QTreeWidgetItem *package = topLevelItem(i);
        // A second fill replaces the first rather than listing files twice.
        for (QTreeWidgetItem *old : package->takeChildren()) {
            // Each old file node leaves the map, and m_current if it is that node, so no pointer
            // outlives the delete below.
            m_fileNodes.remove(old->data(LocalColumn, FileIndexRole).toInt());
            if (old == m_current)
                m_current = nullptr;
            delete old;
        }
        for (const TransferFileNode &file : plan.at(i).files) {
            TransferNodeData nodeData;
            nodeData.DisplayName = file.displayName;
            nodeData.LocalPath = file.localPath;
            nodeData.LocalColumnWidth = metrics.horizontalAdvance(file.localPath);
            nodeData.RemotePath = file.remotePath;
            nodeData.RemoteColumnWidth = metrics.horizontalAdvance(file.remotePath);

            auto *node = new QTreeWidgetItem(package);
            node->setText(LocalColumn, nodeData.DisplayName);
            node->setText(RemoteColumn, nodeData.RemotePath);
            node->setData(LocalColumn, NodeDataRole, QVariant::fromValue(nodeData));
            node->setData(LocalColumn, FileIndexRole, file.fileIndex);
            // insert replaces any node already stored under the same index, so with duplicate
            // indices only the last node stays reachable.
            m_fileNodes.insert(file.fileIndex, node);
        }
    }
}

void TransferTree::ExpandTree()
{
    expandAll();
}

void TransferTree::SetCurrentUploadNode(int fileIndex)
{
    // value() yields null for an unknown index, so later progress reports then change no node.
    m_current = m_fileNodes.value(fileIndex);
}

void TransferTree::ShowUploadProgress(int pctDone)
{
    if (m_current) {
        // The data is copied out, changed and stored back, because the item holds its own copy in
        // a QVariant.
        TransferNodeData nodeData = NodeData(m_current);
        nodeData.Progress = pctDone;
        m_current->setData(LocalColumn, NodeDataRole, QVariant::fromValue(nodeData));
    }
    // At once, so the bar moves in step with the reports.
    viewport()->repaint();
}

void TransferTree::DeleteFileNode(int fileIndex)
{
    // take removes the node from the map, and deleting the item also detaches it from its package.
    QTreeWidgetItem *node = m_fileNodes.take(fileIndex);
    if (!node)
        return;
    if (node == m_current)
        m_current = nullptr;
    delete node;
}

void TransferTree::logtreeDrawNode(QPainter &painter, const QRect &cell, const QRect &content, int column,
                                   const TransferNodeData &data, bool fileNode)
{
    const auto drawText = [&](const QString &text) {
        if (text.isEmpty())
            return;
        painter.setPen(Qt::black);
        DrawTextAt(painter, content.left() + kTextMargin, content.top() + kTextMargin, text);
    };
    switch (column) {
    case LocalColumn:
        drawText(data.DisplayName);
        break;
    case RemoteColumn:
        drawText(data.RemotePath);
        break;
    case ProgressColumn:
        // Package rows leave the progress cell empty.
        if (fileNode)
            DrawProgressCell(painter, cell, content, data.Progress);
        break;
    default:
        break;
    }
}

void TransferTree::DrawProgressCell(QPainter &painter, const QRect &cell, const QRect &content, int p)
{
    // 0% draws nothing at all, not even the frame, so a file that has not started shows a blank
    // cell.
    if (p == 0)
        return;
    painter.save();
    // Edges as left/top inclusive, right/bottom exclusive.
    const int left = cell.x();
    const int top = cell.y();
    const int right = cell.x() + cell.width();
    const int bottom = cell.y() + cell.height();
    const auto span = [](int x1, int y1, int x2, int y2) { return QRect(x1, y1, x2 - x1, y2 - y1); };

    // Frame: a one-pixel outline around a light fill.
    const QRect frame = span(left + 1, top + 1, right - 1, bottom - 1);
    if (frame.isValid()) {
        painter.fillRect(frame, QColor(kFrameColour));
        const QRect inside = frame.adjusted(1, 1, -1, -1);
        if (inside.isValid())
            painter.fillRect(inside, QColor(kFrameFill));
    }

    // The divisor 108 leaves room for the frame at the common cell widths.
    const double scale = (right - left) / 108.0;
    // For example, an 80-pixel cell at 50% gives a scale of 80/108, about 0.741, and a bar width
    // of 37.04, rounded to 37, spanning x 3 to 40. At 100% the bar is 74 pixels and ends at 77,
    // one pixel inside the fill.
    const int barWidth = RoundHalfEven(p * scale);
    const QRect bar = span(left + 3, top + 3, left + 3 + barWidth, bottom - 3);
    if (bar.isValid())
        painter.fillRect(bar, QColor(kBarColour));

    const QString text = QString::number(p) + QLatin1Char('%');
    const int textWidth = painter.fontMetrics().horizontalAdvance(text);
    const int contentLeft = content.x();
    const int contentRight = content.x() + content.width();
    // The text is centred on the content: content from 0 to 80 with a 20-pixel "50%" gives x = 80
    // - 40 - 10 = 30.
    const int x = RoundHalfEven(contentRight - (contentRight - contentLeft) / 2.0 - textWidth / 2.0);
    painter.setPen(QColor(kPercentColour));
    painter.setBrush(Qt::NoBrush);
    DrawTextAt(painter, x, content.top() + kTextMargin, text);
    painter.restore();
}

int TransferTree::logtreeGetNodeWidth(const TransferNodeData &data, int column, int proposedWidth)
{
    switch (column) {
    case LocalColumn:
        // The extra 4 pixels cover the two-pixel text margin on each side.
        return data.LocalColumnWidth + 4;
    case RemoteColumn:
        return data.RemoteColumnWidth + 4;
    default:
        return proposedWidth;
    }
}
