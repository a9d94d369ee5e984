/*
 * Shows one error text in a fixed-size, modal, always-on-top dialog that has a read-only text box
 * and a close button. ShowErrorDetails fills the box and then runs the dialog modally.
 */
#include "report/ui/errordetailsdialog.h"

#include "base/ui/dialogs.h"
#include "report/ui/reportstyle.h"

#include <QPlainTextEdit>
#include <QPushButton>

ErrorDetailsDialog::ErrorDetailsDialog(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint
                          | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("TForm2"));
    setWindowTitle(QStringLiteral("Подробности об ошибке"));
    setFont(ReportStyle::WindowFont());
    setFixedSize(329, 314);
    setModal(true);

    m_memo = new QPlainTextEdit(this);
    m_memo->setObjectName(QStringLiteral("Memo1"));
    // The box takes the full width and the top 273 of the 314 pixels. The button sits below it at
    // y 281, centred: 121 + 89/2 is about 165, half of 329.
    m_memo->setGeometry(0, 0, 329, 273);
    m_memo->setReadOnly(true);
    m_memo->setFrameShape(QFrame::NoFrame);
    m_memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    QPushButton *close = ReportStyle::MakeFlatButton(this, QStringLiteral("FlatButton5"), QStringLiteral("Закрыть"),
                                                     QRect(121, 281, 89, 25));
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

void ErrorDetailsDialog::ShowErrorDetails(const QString &text)
{
    QString shown = text;
    // Windows "\r\n" and lone "\r" line ends both become "\n", so each shows as one break. "\r\n"
    // is replaced first; otherwise it would turn into two breaks.
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    m_memo->setPlainText(shown);
    Dialogs::ExecModal(this);
}
