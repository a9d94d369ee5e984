/*
 * Implements the program's modal windows, each behind an optional test hook held in a global
 * std::function: when that hook is set, the call forwards to it and no window is built. The real
 * boxes share the application title, plain text with CR LF turned into LF, and a width of at least
 * CaptionWidth(). The preformatted box sizes itself from its measured text within fixed fractions
 * of the screen.
 */
#include "base/ui/dialogs.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QSpacerItem>
#include <QVBoxLayout>

namespace {
// One hook per kind of window; ShowMessage and ShowPreformattedMessage share the message hook.
std::function<void(const QString &)> g_messageHook;
std::function<bool(const QString &)> g_questionHook;
std::function<QStringList()> g_openFilesHook;
std::function<int(QDialog *)> g_execHook;

// The window icon and the close, minimise and maximise buttons of common title bars.
constexpr int kTitleBarControlsWidth = 160;

// The texts carry CR LF line breaks; Qt breaks lines at LF alone.
QString WithLineFeeds(const QString &text)
{
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return shown;
}
} // namespace

namespace Dialogs {

namespace {
// The box sizes itself to its layout's smallest width; a spacer across the layout sets that.
void KeepCaptionVisible(QMessageBox &box)
{
    // Only a grid layout gets the spacer; with any other layout the box keeps its own width.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        const QMargins margins = grid->contentsMargins();
        // The spacer spans every column of a new last row, and its width leaves out the grid's
        // side margins, so the whole box, margins included, comes to CaptionWidth().
        grid->addItem(new QSpacerItem(CaptionWidth() - margins.left() - margins.right(), 0, QSizePolicy::Minimum,
                                      QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}
} // namespace

void ShowMessage(QWidget *parent, const QString &text)
{
    if (g_messageHook) {
        g_messageHook(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), WithLineFeeds(text), QMessageBox::Ok,
                    parent);
    // Plain text, so a message holding "<" or "&" is shown as written rather than read as markup.
    box.setTextFormat(Qt::PlainText);
    KeepCaptionVisible(box);
    box.exec();
}

bool AskYesNo(QWidget *parent, const QString &text)
{
    if (g_questionHook)
        return g_questionHook(text);
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), WithLineFeeds(text),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    // Enter and Escape both answer No, so a stray key never confirms.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    KeepCaptionVisible(box);
    return box.exec() == QMessageBox::Yes;
}

void ShowPreformattedMessage(QWidget *parent, const QString &text)
{
    if (g_messageHook) {
        g_messageHook(text);
        return;
    }
    QDialog box(parent);
    box.setWindowTitle(QString::fromUtf8(kApplicationTitle));
    auto *layout = new QVBoxLayout(&box);
    auto *view = new QPlainTextEdit(&box);
    view->setObjectName(QStringLiteral("text"));
    view->setReadOnly(true);
    view->setLineWrapMode(QPlainTextEdit::NoWrap);
    view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    view->setPlainText(WithLineFeeds(text));
    layout->addWidget(view);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &box);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
    layout->addWidget(buttons);

    // As large as the text needs, within most of the screen; scroll bars show the rest.
    const QFontMetrics metrics(view->font());
    int longest = 0;
    const QStringList lines = view->toPlainText().split(QLatin1Char('\n'));
    for (const QString &line : lines)
        longest = qMax(longest, metrics.horizontalAdvance(line));
    // Both frame borders, the document margin on each side and a few pixels of slack.
    const int frame = 2 * view->frameWidth() + 2 * int(view->document()->documentMargin()) + 4;
    const int scrollBar = view->verticalScrollBar()->sizeHint().width();
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    const QSize available = screen ? screen->availableGeometry().size() : QSize(1024, 768);
    const QMargins margins = layout->contentsMargins();
    // The longest line plus frame, scroll bar and side margins, clamped between CaptionWidth() and
    // three quarters of the screen; e.g. a 1920 pixel wide screen caps it at 1440. The upper bound
    // is never below the lower one.
    const int width = qBound(CaptionWidth(), longest + frame + scrollBar + margins.left() + margins.right(),
                             qMax(CaptionWidth(), available.width() * 3 / 4));
    // The scroll bar width added to the height makes room for a horizontal bar under long lines.
    const int textHeight = int(lines.size()) * metrics.lineSpacing() + frame + scrollBar;
    // The button row, spacing and vertical margins are added, then the height is capped at two
    // thirds of the screen; there is no lower bound.
    const int height = qMin(textHeight + buttons->sizeHint().height() + layout->spacing() + margins.top()
                                + margins.bottom(),
                            available.height() * 2 / 3);
    box.resize(width, height);
    box.exec();
}

int CaptionWidth()
{
    // The system title font, bolded and enlarged by a quarter in whichever of point or pixel size
    // it carries, stands in for the title-bar font; a font with neither is measured as it is.
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    // Title bars often use a larger font than the windows do.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 1.25);
    else if (font.pixelSize() > 0)
        font.setPixelSize(font.pixelSize() * 5 / 4);
    // E.g. a title 200 pixels wide in that font gives 360.
    return QFontMetrics(font).horizontalAdvance(QString::fromUtf8(kApplicationTitle)) + kTitleBarControlsWidth;
}

QStringList GetOpenFileNames(QWidget *parent, const QString &filter, const QString &selectedFilter)
{
    // The hook gets none of the arguments and only supplies the list.
    if (g_openFilesHook)
        return g_openFilesHook();
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(filter);
    dialog.selectNameFilter(selectedFilter);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

int ExecModal(QDialog *dialog)
{
    if (g_execHook)
        return g_execHook(dialog);
    return dialog->exec();
}

void SetMessageHook(std::function<void(const QString &)> hook)
{
    g_messageHook = std::move(hook);
}

void SetQuestionHook(std::function<bool(const QString &text)> hook)
{
    g_questionHook = std::move(hook);
}
void SetOpenFilesHook(std::function<QStringList()> hook)
{
    g_openFilesHook = std::move(hook);
}
void SetExecHook(std::function<int(QDialog *)> hook)
{
    g_execHook = std::move(hook);
}

} // namespace Dialogs
