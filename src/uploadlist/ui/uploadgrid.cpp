/*
 * Keeps the upload list as a two-column QTableWidget that UploadGridDelegate draws in full. Rows
 * are filled only through SetRowCells, and the empty list is one row with empty cells, so
 * AddToUploadList fills that row before it appends any, and Paths reads an empty first path as no
 * list. The row the user chose is kept apart in m_selectedFileRow, which cursor changes and clicks
 * update; m_quiet stops that update while the program itself moves the current cell or removes
 * rows. Mouse handling turns a release over column 0 into a removal plus rowRemoved, a double
 * click into fngridDblClick, and pointer moves into pointerOverFile or pointerOffFiles.
 */
#include "uploadlist/ui/uploadgrid.h"

#include "base/ui/dialogs.h"
#include "uploadlist/uploadrules.h"

#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

// Q_INIT_RESOURCE cannot be used inside a namespace, so the call sits in a static function at
// global scope.
static void InitUploadListResources()
{
    Q_INIT_RESOURCE(uploadlist);
}

namespace {
constexpr int kIconSize = 24;
const QColor kMarkColour(255, 128, 128);

QPixmap LoadImage(const QString &resource)
{
    // QIcon renders the resource image at 24 x 24, the size the delegate leaves room for in column
    // 1.
    return QIcon(resource).pixmap(QSize(kIconSize, kIconSize));
}
} // namespace

// Draws every cell of the grid: white ground, the red bold "x" in column 0, the package image and the
// path in column 1, and a dotted focus rectangle on the chosen row's path cell. Text is not cut at
// the cell's right edge.
class UploadGridDelegate : public QStyledItemDelegate {
public:
    explicit UploadGridDelegate(UploadGrid *grid) : QStyledItemDelegate(grid), m_grid(grid) {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QRect cell = option.rect;
        painter->save();
        // The white ground covers any selection highlight; the chosen row shows only through the
        // dotted rectangle.
        painter->fillRect(cell, Qt::white);
        QFont font = m_grid->font();
        font.setBold(index.column() == 0);
        painter->setFont(font);
        painter->setPen(index.column() == 0 ? kMarkColour : QColor(Qt::black));
        const QString text = index.data().toString();
        // The rectangle follows m_selectedFileRow, not the view's selection, and is drawn only on
        // the path cell.
        if (index.row() == m_grid->SelectedFileRow() && index.column() == 1) {
            QPen dotted(Qt::black, 1, Qt::DotLine);
            painter->save();
            painter->setPen(dotted);
            // The -1 shrink keeps the right and bottom lines inside the cell.
            painter->drawRect(cell.adjusted(0, 0, -1, -1));
            painter->restore();
        }
        // A rectangle 100000 pixels wide keeps the text from being cut or elided at the cell's
        // width.
        const QRect unbounded(0, 0, 100000, cell.height());
        if (index.column() != 1) {
            painter->drawText(unbounded.translated(cell.topLeft() + QPoint(5, 5)), Qt::AlignLeft | Qt::AlignTop, text);
        } else {
            const int image = UploadGrid::ImageIndexFor(text);
            if (image >= 0)
                painter->drawPixmap(cell.topLeft() + QPoint(5, 1), m_grid->Image(image));
            // Text starts at x 36, after the 24-pixel image at x 5, even for a path without an
            // image.
            painter->drawText(unbounded.translated(cell.topLeft() + QPoint(36, 6)), Qt::AlignLeft | Qt::AlignTop, text);
        }
        painter->restore();
    }

private:
    UploadGrid *m_grid;
};

// Starts with one row and two columns: the empty list.
UploadGrid::UploadGrid(QWidget *parent) : QTableWidget(1, 2, parent)
{
    InitUploadListResources();
    setObjectName(QStringLiteral("fngrid"));
    m_iconz = {LoadImage(QStringLiteral(":/uploadlist/ipa.svg")), LoadImage(QStringLiteral(":/uploadlist/deb.svg"))};

    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setMinimumSectionSize(kRowHeight);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setMinimumSectionSize(1);
    setShowGrid(false);
    setWordWrap(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectItems);
    setTabKeyNavigation(false);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setAcceptDrops(false);
    // Tracking delivers mouseMoveEvent with no button held, which pointerOverFile depends on.
    setMouseTracking(true);
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setItemDelegate(new UploadGridDelegate(this));
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    setPalette(pal);
    SetRowCells(0, QString(), QString());
    ApplyColumnWidths();
}

void UploadGrid::ApplyColumnWidths()
{
    setColumnWidth(0, kMarkColumnWidth);
    // For example, a width of 400 gives column 1 a width of 400 - 14 - 20 = 366.
    setColumnWidth(1, width() - kMarkColumnWidth - 20);
}

// The indices follow the order of m_iconz; -1 tells the delegate to draw no image.
int UploadGrid::ImageIndexFor(const QString &path)
{
    switch (KindOf(path)) {
    case PackageKind::Ipa:
        return 0;
    case PackageKind::Deb:
        return 1;
    case PackageKind::Other:
        break;
    }
    return -1;
}

void UploadGrid::SetRowCells(int row, const QString &mark, const QString &path)
{
    auto *markItem = new QTableWidgetItem(mark);
    // The mark cell is enabled but not selectable, so the selection can never stand on it.
    markItem->setFlags(Qt::ItemIsEnabled);
    auto *pathItem = new QTableWidgetItem(path);
    pathItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    setItem(row, 0, markItem);
    setItem(row, 1, pathItem);
}

QString UploadGrid::PathAt(int row) const
{
    // Out-of-range rows, -1 included, give an empty path instead of a null item access.
    if (row < 0 || row >= rowCount())
        return {};
    const QTableWidgetItem *cell = item(row, 1);
    return cell ? cell->text() : QString();
}

bool UploadGrid::IsInUploadList(const QString &path) const
{
    for (int row = 0; row < rowCount(); ++row) {
        if (PathAt(row) == path)
            return true;
    }
    return false;
}

bool UploadGrid::AddToUploadList(const QString &path)
{
    // A path counts as a duplicate only if its text exactly equals a listed path.
    if (IsInUploadList(path)) {
        Dialogs::ShowMessage(window(), QStringLiteral("Уже есть в списке: \r\n") + path);
        return false;
    }
    int last = rowCount() - 1;
    // Only the empty list ends in an empty row: with one empty row, row 0 is filled; with paths in
    // rows 0 and 1, row 2 is appended and filled.
    if (!PathAt(last).isEmpty()) {
        insertRow(rowCount());
        last = rowCount() - 1;
    }
    SetRowCells(last, QStringLiteral("x"), path);
    return true;
}

QStringList UploadGrid::Paths() const
{
    QStringList paths;
    // The empty list's single empty row gives no paths rather than one empty string.
    if (PathAt(0).isEmpty())
        return paths;
    for (int row = 0; row < rowCount(); ++row)
        paths << PathAt(row);
    return paths;
}

void UploadGrid::SetCurrentCellQuietly(int row)
{
    m_quiet = true;
    // The row is clamped to the list: -1 becomes 0, and 5 in a 3-row list becomes 2. Column 1 is
    // used because column 0 takes no selection.
    setCurrentCell(qBound(0, row, rowCount() - 1), 1);
    m_quiet = false;
}

void UploadGrid::ClearList()
{
    const int current = currentRow();
    m_quiet = true;
    // Shrinking the row count can move the current cell, so it happens while m_quiet is set.
    setRowCount(1);
    m_quiet = false;
    SetRowCells(0, QString(), QString());
    // Puts the current cell back at its old row number, clamped to the one row left;
    // m_selectedFileRow is left as it was.
    SetCurrentCellQuietly(current);
    viewport()->update();
}

void UploadGrid::RemoveRow(int row)
{
    if (row < 0 || row >= rowCount())
        return;
    if (rowCount() == 1) {
        // The last row is emptied rather than removed, so the grid keeps its one empty row.
        SetRowCells(0, QString(), QString());
        viewport()->update();
        return;
    }
    // The selection stays on the same row number, as it would in a grid whose rows move up.
    const int current = currentRow();
    m_quiet = true;
    removeRow(row);
    m_quiet = false;
    // For example, with the cursor on row 4 and row 2 removed, row 4 now shows the path that was
    // on row 5; if row 4 was the last row, the cursor is clamped to the new last row.
    SetCurrentCellQuietly(current);
    viewport()->update();
}

void UploadGrid::keyPressEvent(QKeyEvent *event)
{
    int key = event->key();
    if (key == Qt::Key_Left)
        key = Qt::Key_Up;
    else if (key == Qt::Key_Right)
        key = Qt::Key_Down;
    if (key == event->key()) {
        QTableWidget::keyPressEvent(event);
        return;
    }
    // A copy of the event carries the changed key; its acceptance is copied back so that
    // propagation follows what the base class decided.
    QKeyEvent turned(event->type(), key, event->modifiers(), event->text(), event->isAutoRepeat(), event->count());
    QTableWidget::keyPressEvent(&turned);
    event->setAccepted(turned.isAccepted());
}

void UploadGrid::keyboardSearch(const QString &)
{
    // Typing does not jump to a row: the list has no search.
}

QModelIndex UploadGrid::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers)
{
    const QModelIndex target = QTableWidget::moveCursor(cursorAction, modifiers);
    // Any cursor move into column 0 is refused by keeping the current index.
    if (target.isValid() && target.column() == 0)
        return currentIndex(); // column 0 cannot be selected: the selection stays
    return target;
}

void UploadGrid::currentChanged(const QModelIndex &current, const QModelIndex &previous)
{
    QTableWidget::currentChanged(current, previous);
    // Moves made under m_quiet, and any move to column 0, leave the chosen file row unchanged.
    if (!m_quiet && current.isValid() && current.column() != 0) {
        m_selectedFileRow = current.row();
        viewport()->update();
    }
}

void UploadGrid::mousePressEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // A press on a mark skips the base handling, so the current cell stays put; the removal itself
    // comes on release.
    if (index.isValid() && index.column() == 0) {
        setFocus(Qt::MouseFocusReason);
        event->accept(); // the selection does not move to a remove mark
        return;
    }
    QTableWidget::mousePressEvent(event);
    // A click on a path cell selects it even when it is the current cell already.
    if (index.isValid() && event->button() == Qt::LeftButton && index.row() != m_selectedFileRow) {
        m_selectedFileRow = index.row();
        viewport()->update();
    }
}

void UploadGrid::mouseReleaseEvent(QMouseEvent *event)
{
    QTableWidget::mouseReleaseEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || index.column() != 0)
        return;
    // The row is removed before rowRemoved is emitted, so receivers already see the shorter list.
    RemoveRow(index.row());
    Q_EMIT rowRemoved();
}

void UploadGrid::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The base double-click handling is skipped; only a left double click emits fngridDblClick.
    event->accept();
    if (event->button() == Qt::LeftButton)
        Q_EMIT fngridDblClick();
}

void UploadGrid::mouseMoveEvent(QMouseEvent *event)
{
    QTableWidget::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid() || index.column() != 1) {
        Q_EMIT pointerOffFiles();
        return;
    }
    const QString path = PathAt(index.row());
    // The empty list's blank row emits neither signal.
    if (!path.isEmpty())
        Q_EMIT pointerOverFile(event->globalPosition().toPoint(), path);
}

void UploadGrid::leaveEvent(QEvent *event)
{
    QTableWidget::leaveEvent(event);
    // Leaving the widget counts as leaving every file.
    Q_EMIT pointerOffFiles();
}
