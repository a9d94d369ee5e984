/*
 * Shows the top-level key and value pairs that ReadPackageInfo gives for an IPA in a read-only
 * two-column table inside a modal dialog. ShowFor reads the package, keeps its pairs in m_pairs
 * and runs the dialog; showEvent then calls FormShow, which rebuilds the table from m_pairs, so
 * the pairs have to be stored before the dialog is shown. An event filter on the table's viewport
 * turns a double click anywhere in the grid into a move of the current cell followed by
 * vleDblClick, which shows that row's raw XML. The close button ends the dialog as accepted.
 */
#include "uploadlist/ui/infodialog.h"

#include "base/ui/dialogs.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

PackageInfoDialog::PackageInfoDialog(QWidget *parent)
    : QDialog(parent), m_vle(new QTableWidget(0, 2, this)), m_closeButton(new QPushButton(this))
{
    setObjectName(QStringLiteral("TForm3"));
    setWindowTitle(QStringLiteral("Информация о приложении"));
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);

    m_vle->setObjectName(QStringLiteral("vle"));
    m_vle->setHorizontalHeaderLabels({QStringLiteral("Параметр"), QStringLiteral("Значение")});
    m_vle->verticalHeader()->hide();
    m_vle->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    m_vle->horizontalHeader()->setStretchLastSection(false);
    m_vle->setColumnWidth(0, 186);
    m_vle->setColumnWidth(1, 379);
    m_vle->setShowGrid(true);
    // Read only, and a click marks one whole row, so the current row is all that vleDblClick
    // needs.
    m_vle->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_vle->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_vle->setSelectionMode(QAbstractItemView::SingleSelection);
    m_vle->setWordWrap(false);
    // The double click counts anywhere in the grid, also below the last row.
    m_vle->viewport()->installEventFilter(this);

    m_closeButton->setObjectName(QStringLiteral("FlatButton5"));
    m_closeButton->setText(QStringLiteral("Закрыть"));
    m_closeButton->setStyleSheet(
        QStringLiteral("QPushButton { border: 1px solid #919191; background: #f0f0f0; padding: 4px 18px; }"
                       "QPushButton:focus { background: #e5e5e5; }"
                       "QPushButton:pressed { background: #cfcfcf; }"));
    connect(m_closeButton, &QPushButton::clicked, this, &PackageInfoDialog::FlatButton5Click);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(m_closeButton);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_vle);
    layout->addLayout(buttons);

    // A fixed border: wide enough for both first column widths and the grid's frame.
    setFixedSize(186 + 379 + 2 * m_vle->frameWidth() + 24 + 20, 420);
}

void PackageInfoDialog::ShowFor(const QString &path)
{
    // A path that is not an IPA returns here without any message box.
    if (!IsIpaPath(path))
        return;
    // A reader of its own: whatever an upload job is extracting meanwhile is left alone.
    const PackageInfo info = ReadPackageInfo(path);
    if (!info.ok()) {
        // A failed read is reported on the parent widget, because this dialog is not shown yet;
        // some failures report nothing.
        if (!info.quietInWindow())
            Dialogs::ShowMessage(parentWidget(), info.message);
        return;
    }
    // Must come before ExecModal: the table is filled from m_pairs only when the dialog is shown.
    m_pairs = info.pairs;
    Dialogs::ExecModal(this);
}

void PackageInfoDialog::FormShow()
{
    m_vle->clearContents();
    // Dropping every row first keeps no row of an earlier showing, even when the new list is the
    // same length.
    m_vle->setRowCount(0);
    m_vle->setRowCount(int(m_pairs.size()));
    for (int row = 0; row < m_pairs.size(); ++row) {
        m_vle->setItem(row, 0, new QTableWidgetItem(m_pairs.at(row).key));
        m_vle->setItem(row, 1, new QTableWidgetItem(m_pairs.at(row).value));
    }
    // A first current row lets a double click below the last row still name a pair.
    if (!m_pairs.isEmpty())
        m_vle->setCurrentCell(0, 0);
}

void PackageInfoDialog::vleDblClick()
{
    const int row = m_vle->currentRow();
    // currentRow is -1 when the table has no current cell, for example for a package with no
    // pairs.
    if (row < 0 || row >= m_pairs.size()) {
        Dialogs::ShowMessage(this, QStringLiteral("В этой строке нет пары ключ-значение"));
        return;
    }
    const PlistPair &pair = m_pairs.at(row);
    // The key's XML and the value's XML are joined by CRLF into one preformatted text.
    Dialogs::ShowPreformattedMessage(this, pair.keyXml + QStringLiteral("\r\n") + pair.valueXml);
}

void PackageInfoDialog::FlatButton5Click()
{
    done(QDialog::Accepted);
}

void PackageInfoDialog::showEvent(QShowEvent *event)
{
    FormShow();
    QDialog::showEvent(event);
}

bool PackageInfoDialog::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_vle->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        // The row under the pointer, when there is one; below the last row the current row stays.
        const int row = m_vle->rowAt(static_cast<QMouseEvent *>(event)->position().toPoint().y());
        // rowAt gives -1 below the last row; the current column is kept, or 0 when there is none.
        if (row >= 0)
            m_vle->setCurrentCell(row, m_vle->currentColumn() < 0 ? 0 : m_vle->currentColumn());
        vleDblClick();
    }
    return QDialog::eventFilter(watched, event);
}
