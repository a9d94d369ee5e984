#include "report/ui/loggrid.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>

namespace {
constexpr int kEventColumn = 0;
constexpr int kProgressColumn = 1;
constexpr int kRowHeight = 16;
// The letter C of the Russian layout lies on the C key; Ctrl+C means that key in either layout.
constexpr int kKeyCyrillicEs = 0x0421;
} // namespace

LogGrid::LogGrid(QWidget *parent) : QTableWidget(kPoolRows, 2, parent)
{
    setObjectName(QStringLiteral("loggrid"));
    setHorizontalHeaderLabels({QString(), QString()});
    setColumnWidth(kEventColumn, 482);
    setColumnWidth(kProgressColumn, 64);

    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(kRowHeight);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setSectionsClickable(false);
    horizontalHeader()->setFixedHeight(kRowHeight + 1);

    // White cells and header, one line under the header and none between the cells.
    setShowGrid(false);
    setStyleSheet(
        QStringLiteral("QTableWidget { background: white; }"
                       "QHeaderView::section { background: white; border: none; border-bottom: 1px solid #a0a0a0;"
                       " padding: 0 2px; }"));

    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ContiguousSelection);
    setWordWrap(false);
    // A new line moves the highlight only; the view stays where the user left it.
    setAutoScroll(false);
}

void LogGrid::WriteHeader()
{
    setHorizontalHeaderLabels({QStringLiteral("Событие"), QStringLiteral("Прогресс")});
}

QString LogGrid::EventText(int row) const
{
    const QTableWidgetItem *cell = item(row, kEventColumn);
    return cell ? cell->text() : QString();
}

QString LogGrid::ProgressText(int row) const
{
    const QTableWidgetItem *cell = item(row, kProgressColumn);
    return cell ? cell->text() : QString();
}

int LogGrid::FirstFreePoolRow() const
{
    const int poolRows = std::min(kPoolRows, rowCount());
    for (int row = 0; row < poolRows; ++row) {
        if (EventText(row).isEmpty())
            return row;
    }
    return -1;
}

void LogGrid::SetCellText(int row, int column, const QString &text)
{
    if (QTableWidgetItem *cell = item(row, column)) {
        cell->setText(text);
        return;
    }
    if (!text.isEmpty())
        setItem(row, column, new QTableWidgetItem(text));
}

void LogGrid::SelectOnly(int row)
{
    const QModelIndex index = model()->index(row, kEventColumn);
    selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void LogGrid::AddLogLine(const QString &text)
{
    int row = FirstFreePoolRow();
    if (row < 0) {
        row = rowCount();
        insertRow(row);
    }
    SetCellText(row, kEventColumn, text);
    SelectOnly(row);
}

void LogGrid::ShowUnzipProgress(int percentDone)
{
    const int freeRow = FirstFreePoolRow();
    // No line written yet: there is no latest line, and the header is not a place for the figure.
    if (freeRow == 0)
        return;
    const int latest = freeRow > 0 ? freeRow - 1 : rowCount() - 1;
    SetCellText(latest, kProgressColumn, QStringLiteral("%1%").arg(percentDone, 3, 10, QLatin1Char('0')));
}

void LogGrid::ResetLog()
{
    setRowCount(kPoolRows);
    for (int row = 0; row < kPoolRows; ++row) {
        SetCellText(row, kEventColumn, QString());
        SetCellText(row, kProgressColumn, QString());
    }
    selectionModel()->setCurrentIndex(model()->index(0, kEventColumn), QItemSelectionModel::ClearAndSelect);
    selectionModel()->select(QItemSelection(model()->index(0, kEventColumn), model()->index(1, kProgressColumn)),
                             QItemSelectionModel::Select);
}

QString LogGrid::CopyText() const
{
    QString text;
    for (int row = 0; row < rowCount(); ++row) {
        const QString event = EventText(row);
        if (!event.isEmpty())
            text += event + QStringLiteral("\r\n");
    }
    return text;
}

void LogGrid::keyPressEvent(QKeyEvent *event)
{
    const bool ctrl = event->modifiers().testFlag(Qt::ControlModifier);
    if (ctrl && (event->key() == Qt::Key_C || event->key() == kKeyCyrillicEs)) {
        QGuiApplication::clipboard()->setText(CopyText());
        event->accept();
        return;
    }
    // The view's own copy (Ctrl+Insert and the like) would put a single cell on the clipboard; the
    // log's clipboard is written by Ctrl+C alone.
    if (event->matches(QKeySequence::Copy)) {
        event->accept();
        return;
    }
    QTableWidget::keyPressEvent(event);
}
