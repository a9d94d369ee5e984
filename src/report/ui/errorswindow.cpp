#include "report/ui/errorswindow.h"

#include "report/reporter.h"
#include "report/ui/reportstyle.h"

#include <QLabel>
#include <QPushButton>
#include <QTextCursor>
#include <QTextEdit>

namespace {

// Line colours by severity, and the slightly different colours of their legend labels.
constexpr quint32 kMinorColour = 0x006600;
constexpr quint32 kSeriousColour = 0x006666;
constexpr quint32 kCriticalColour = 0x000099;
constexpr quint32 kSeriousLegendColour = 0x006665;
constexpr quint32 kCriticalLegendColour = 0x000098;

QLabel *MakeLabel(QWidget *parent, const QString &name, const QString &text, QPoint at)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->move(at);
    label->adjustSize();
    return label;
}

void SetTextColour(QLabel *label, quint32 bgr)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, ReportStyle::FromBgr(bgr));
    label->setPalette(palette);
}

} // namespace

UploadErrorsWindow::UploadErrorsWindow(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("TForm4"));
    setWindowTitle(QStringLiteral("Ошибки при заливке"));
    setFont(ReportStyle::WindowFont());
    setFixedSize(562, 386);
    setModal(false);

    MakeLabel(this, QStringLiteral("Label1"), QStringLiteral("В процессе работы программы произошли следующие ошибки:"),
              {8, 8});

    m_errMemo = new QTextEdit(this);
    m_errMemo->setObjectName(QStringLiteral("ErrMemo"));
    m_errMemo->setGeometry(0, 32, 561, 314);
    m_errMemo->setReadOnly(true);
    m_errMemo->setAcceptRichText(false);
    m_errMemo->setLineWrapMode(QTextEdit::NoWrap);
    m_errMemo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_errMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_errMemo->setFont(ReportStyle::WindowFont());
    QPalette memoPalette = m_errMemo->palette();
    memoPalette.setColor(QPalette::Base, memoPalette.color(QPalette::Button));
    m_errMemo->setPalette(memoPalette);

    MakeLabel(this, QStringLiteral("Label2"), QStringLiteral("Цветами обозначены:"), {8, 360});
    SetTextColour(MakeLabel(this, QStringLiteral("Label3"), QStringLiteral("незначительные"), {143, 360}),
                  kMinorColour);
    SetTextColour(MakeLabel(this, QStringLiteral("Label4"), QStringLiteral("серъёзные"), {250, 360}),
                  kSeriousLegendColour);
    SetTextColour(MakeLabel(this, QStringLiteral("Label5"), QStringLiteral("критические"), {327, 360}),
                  kCriticalLegendColour);

    QPushButton *close = ReportStyle::MakeFlatButton(this, QStringLiteral("FlatButton5"), QStringLiteral("Закрыть"),
                                                     QRect(467, 354, 89, 25));
    connect(close, &QPushButton::clicked, this, &QDialog::close);
}

void UploadErrorsWindow::ClearUploadErrors()
{
    m_errMemo->clear();
    m_lineCount = 0;
}

void UploadErrorsWindow::AddErrorLine(const QString &text, int severity)
{
    QTextCharFormat format; // no colour of its own: the box's colour for new text
    switch (severity) {
    case SeverityMinor:
        format.setForeground(ReportStyle::FromBgr(kMinorColour));
        break;
    case SeveritySerious:
        format.setForeground(ReportStyle::FromBgr(kSeriousColour));
        break;
    case SeverityCritical:
        format.setForeground(ReportStyle::FromBgr(kCriticalColour));
        break;
    default:
        break;
    }

    QString line = text;
    line.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));

    // The text goes into the empty last line, where the caret stands, and is followed by a line
    // break: every line ends with one, as lines added to a memo do.
    QTextCursor cursor(m_errMemo->document());
    cursor.movePosition(QTextCursor::End);
    cursor.setBlockCharFormat(format);
    cursor.insertText(line, format);
    // A fresh block format and character format, so no colour runs over into the next line.
    cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    ++m_lineCount;
    // The caret at the start of the new empty line: the view keeps the lines' beginnings in sight
    // (scrolled to the left edge) and shows the newest line.
    m_errMemo->setTextCursor(cursor);
}

void UploadErrorsWindow::ShowUploadErrors()
{
    if (m_lineCount == 0)
        return;
    show();
    raise();
    activateWindow();
}
