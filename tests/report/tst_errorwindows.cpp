// The upload-errors window (lines coloured by severity, clear, non-modal show) and the error-details
// dialog (modal, through the dialog hook).
#include "base/ui/dialogs.h"
#include "report/reporter.h"
#include "report/ui/errordetailsdialog.h"
#include "report/ui/errorswindow.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

namespace {
// The colours AddErrorLine gives to severities 0, 1 and 2, as lineColours_data pairs them; Name
// turns each into the same "#rrggbb" form that ColouredLines reports.
const QColor kDarkGreen(0x00, 0x66, 0x00); // $006600
const QColor kDarkOlive(0x66, 0x66, 0x00); // $006666
const QColor kDarkRed(0x99, 0x00, 0x00);   // $000099

// For every block of the box: its text, and its colour when all of its characters share one
// ("default" when no colour is set on them, "mixed" otherwise).
QStringList ColouredLines(const QTextEdit *memo)
{
    QStringList out;
    // One QTextBlock per paragraph, so a text added with a line break in it shows up here as two
    // lines.
    for (QTextBlock block = memo->document()->begin(); block.isValid(); block = block.next()) {
        QStringList colours;
        // Each fragment is a run of characters sharing one format; an empty block has no
        // fragments, so its colours stay empty and the line reads "-".
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            // Only an explicit foreground property counts as a colour; characters written in the
            // box's own format report "default", which is how the unknown-severity rows are told
            // apart from coloured ones.
            colours << (format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color().name()
                                                                         : QStringLiteral("default"));
        }
        // A block split into several fragments of one colour still counts as one colour once
        // duplicates go.
        colours.removeDuplicates();
        const QString colour = colours.isEmpty()     ? QStringLiteral("-")
                               : colours.size() == 1 ? colours.first()
                                                     : QStringLiteral("mixed");
        // Example: a block "after" whose fragments are all #990000 gives "#990000 after"; the
        // caret's empty block gives "- ".
        out << colour + QLatin1Char(' ') + block.text();
    }
    return out;
}

// QColor::name gives the lowercase "#rrggbb" form that ColouredLines builds, so expected and
// actual strings compare exactly.
QString Name(const QColor &colour)
{
    return colour.name();
}
} // namespace

class TestErrorWindows : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void lineColours_data();
    void lineColours();
    void windowLayout();
    void showAndClear();
    void broughtToFrontWhenOpen();
    void viewKeepsLineStarts_data();
    void viewKeepsLineStarts();
    void detailsDialogLayout();
    void detailsThroughHook_data();
    void detailsThroughHook();
    void detailsClosedByButton();
    void detailsKeepLineStarts();
};

// Runs after every test function; dropping the exec hook keeps one test's hook from catching a
// later test's dialog.
void TestErrorWindows::cleanup()
{
    Dialogs::SetExecHook({});
}

void TestErrorWindows::lineColours_data()
{
    QTest::addColumn<QStringList>("lines");    // "SEVERITY:TEXT"
    QTest::addColumn<QStringList>("expected"); // "COLOUR TEXT" per line of the box

    // Severities 2, 0 and 1 must come out red, green and olive, in the order added.
    QTest::newRow("critical, minor, serious")
        << QStringList{QStringLiteral("2:Ошибка при закачке: /Applications/Demo.app/Demo"),
                       QStringLiteral("0:Ошибка при закрытии сессии"),
                       QStringLiteral("1:Ошибка при выставлении прав: /etc/a.deb")}
        << QStringList{Name(kDarkRed) + QStringLiteral(" Ошибка при закачке: /Applications/Demo.app/Demo"),
                       Name(kDarkGreen) + QStringLiteral(" Ошибка при закрытии сессии"),
                       Name(kDarkOlive) + QStringLiteral(" Ошибка при выставлении прав: /etc/a.deb")};
    // Severities 7 and -1 lie outside 0..2 and get no colour at all; coming right after the red
    // line, they also show that a colour does not carry over to the next line.
    QTest::newRow("unknown severity keeps the box's colour, after a coloured line")
        << QStringList{QStringLiteral("2:red"), QStringLiteral("7:plain"), QStringLiteral("-1:plain too"),
                       QStringLiteral("0:green")}
        << QStringList{Name(kDarkRed) + QStringLiteral(" red"), QStringLiteral("default plain"),
                       QStringLiteral("default plain too"), Name(kDarkGreen) + QStringLiteral(" green")};
    // "1:" adds an empty text; its block has no characters to colour, so it reads "- " rather than
    // olive.
    QTest::newRow("an empty line is a line")
        << QStringList{QStringLiteral("1:"), QStringLiteral("2:after")}
        << QStringList{QStringLiteral("- "), Name(kDarkRed) + QStringLiteral(" after")};
    // One call with "\r\n" gives two blocks, both green, and no empty block between them, so
    // "\r\n" counts as a single break.
    QTest::newRow("a text with a line break is coloured whole")
        << QStringList{QStringLiteral("0:one\r\ntwo"), QStringLiteral("1:three")}
        << QStringList{Name(kDarkGreen) + QStringLiteral(" one"), Name(kDarkGreen) + QStringLiteral(" two"),
                       Name(kDarkOlive) + QStringLiteral(" three")};
}

void TestErrorWindows::lineColours()
{
    QFETCH(QStringList, lines);
    QFETCH(QStringList, expected);

    UploadErrorsWindow window;
    auto *memo = window.findChild<QTextEdit *>(QStringLiteral("ErrMemo"));
    QVERIFY(memo);
    // section(':', 1) keeps everything after the first colon, so a text with colons of its own,
    // such as "Ошибка при закачке: /Applications/...", passes through whole; section(':', 0, 0) is
    // the severity.
    for (const QString &line : lines)
        window.AddErrorLine(line.section(QLatin1Char(':'), 1), line.section(QLatin1Char(':'), 0, 0).toInt());

    // Every line ends with a line break, so the caret's empty line follows the last one.
    QCOMPARE(ColouredLines(memo), expected + QStringList{QStringLiteral("- ")});
    // The count follows AddErrorLine calls, not blocks: the line-break row makes three text lines
    // from two calls and expects 2.
    QCOMPARE(window.ErrorLineCount(), lines.size());
    // The caret stands after the new line, at the start of that empty line, nothing selected.
    QVERIFY(!memo->textCursor().hasSelection());
    // atEnd together with positionInBlock 0 means the caret sits at the start of the trailing
    // empty block.
    QVERIFY(memo->textCursor().atEnd());
    QCOMPARE(memo->textCursor().positionInBlock(), 0);
    // Adding does not show the window.
    QVERIFY(!window.isVisible());
}

void TestErrorWindows::windowLayout()
{
    QWidget mainWindow;
    UploadErrorsWindow window(&mainWindow);
    // findChild here and in the other tests depends on these object names, so renaming a widget
    // breaks the lookups.
    QCOMPARE(window.objectName(), QStringLiteral("TForm4"));
    QCOMPARE(window.windowTitle(), QStringLiteral("Ошибки при заливке"));
    QCOMPARE(window.size(), QSize(562, 386));
    // Equal minimum and maximum sizes make the window fixed-size, alongside the missing minimize
    // and maximize buttons.
    QCOMPARE(window.minimumSize(), window.maximumSize());
    QVERIFY(!window.windowFlags().testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!window.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));

    auto *memo = window.findChild<QTextEdit *>(QStringLiteral("ErrMemo"));
    QVERIFY(memo);
    // The box sits below the top label and above the legend row at y 360.
    QCOMPARE(memo->geometry(), QRect(0, 32, 561, 314));
    QVERIFY(memo->isReadOnly());
    QCOMPARE(memo->lineWrapMode(), QTextEdit::NoWrap);
    // Both scroll bars stay on even when the text fits, matching NoWrap for long paths.
    QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);

    struct Expected {
        const char *name;
        QString text;
        QPoint at;
        QColor colour; // invalid: the window's own
    };
    // Labels 3 to 5 are the colour legend; the check reads the palette's WindowText role, so the
    // window has to colour them through the palette rather than through rich text.
    const Expected labels[] = {
        {"Label1", QStringLiteral("В процессе работы программы произошли следующие ошибки:"), {8, 8}, {}},
        {"Label2", QStringLiteral("Цветами обозначены:"), {8, 360}, {}},
        {"Label3", QStringLiteral("незначительные"), {143, 360}, QColor(0x00, 0x66, 0x00)},
        {"Label4", QStringLiteral("серъёзные"), {250, 360}, QColor(0x65, 0x66, 0x00)},
        {"Label5", QStringLiteral("критические"), {327, 360}, QColor(0x98, 0x00, 0x00)},
    };
    // Lines of every colour do not change the legend.
    window.AddErrorLine(QStringLiteral("a"), 0);
    window.AddErrorLine(QStringLiteral("b"), 1);
    window.AddErrorLine(QStringLiteral("c"), 2);
    for (const Expected &expected : labels) {
        auto *label = window.findChild<QLabel *>(QString::fromLatin1(expected.name));
        QVERIFY2(label, expected.name);
        QCOMPARE(label->text(), expected.text);
        QCOMPARE(label->pos(), expected.at);
        // An invalid colour, as for Label1 and Label2, skips the palette check.
        if (expected.colour.isValid())
            QCOMPARE(label->palette().color(QPalette::WindowText), expected.colour);
    }
    auto *close = window.findChild<QPushButton *>(QStringLiteral("FlatButton5"));
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("Закрыть"));
    QCOMPARE(close->geometry(), QRect(467, 354, 89, 25));
}

void TestErrorWindows::showAndClear()
{
    QWidget mainWindow;
    mainWindow.show();
    UploadErrorsWindow window(&mainWindow);
    auto *memo = window.findChild<QTextEdit *>(QStringLiteral("ErrMemo"));

    // No line: nothing to show.
    window.ShowUploadErrors();
    // With no line added, showing does nothing, so an action without errors never opens the
    // window.
    QVERIFY(!window.isVisible());

    window.AddErrorLine(QStringLiteral("first action"), 2);
    window.ShowUploadErrors();
    QVERIFY(window.isVisible());
    QCOMPARE(window.windowModality(), Qt::NonModal);
    // Non-modal: no modal widget exists while the window is open, so the main window keeps taking
    // input.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);

    // The next action empties the open window; with no new line it stays open and empty.
    window.ClearUploadErrors();
    // Clearing empties the box but does not hide an open window.
    QVERIFY(window.isVisible());
    QCOMPARE(memo->toPlainText(), QString());
    // A show with no lines on an already open window leaves it open rather than hiding it.
    window.ShowUploadErrors();
    QVERIFY(window.isVisible());

    // A second action shows its own lines only.
    window.AddErrorLine(QStringLiteral("second action"), 0);
    window.ShowUploadErrors();
    // Only the second action's line and the caret's empty block remain, so the clear removed the
    // first action's block as well.
    QCOMPARE(ColouredLines(memo),
             (QStringList{Name(kDarkGreen) + QStringLiteral(" second action"), QStringLiteral("- ")}));

    // "Закрыть" hides the window; the lines stay until the next clear.
    QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("FlatButton5")), Qt::LeftButton);
    QVERIFY(!window.isVisible());
    // The hidden window keeps its text, including the "\n" every added line ends with.
    QCOMPARE(memo->toPlainText(), QStringLiteral("second action\n"));
    window.ShowUploadErrors();
    QVERIFY(window.isVisible());
}

void TestErrorWindows::broughtToFrontWhenOpen()
{
    QWidget mainWindow;
    mainWindow.show();
    // Activation can only be checked once the window system has mapped the window, hence the waits
    // before each step.
    QVERIFY(QTest::qWaitForWindowExposed(&mainWindow));
    UploadErrorsWindow window(&mainWindow);
    window.AddErrorLine(QStringLiteral("x"), 1);
    window.ShowUploadErrors();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QWidget other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    other.activateWindow();
    // QTRY_COMPARE spins the event loop until activation, which the window system delivers later,
    // arrives.
    QTRY_COMPARE(QApplication::activeWindow(), &other);

    window.ShowUploadErrors();
    // Showing again while already visible raises and activates the window, so new errors are not
    // left behind another window.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget *>(&window));
    QVERIFY(window.isVisible());
}

void TestErrorWindows::viewKeepsLineStarts_data()
{
    QTest::addColumn<bool>("openBefore");
    QTest::newRow("lines added while the window is hidden") << false;
    QTest::newRow("lines added while the window is open") << true;
}

// Lines far wider than the box: the view stays at the left edge, where every line begins, and is
// scrolled down to the newest line.
void TestErrorWindows::viewKeepsLineStarts()
{
    QFETCH(bool, openBefore);
    QWidget mainWindow;
    mainWindow.show();
    UploadErrorsWindow window(&mainWindow);
    auto *memo = window.findChild<QTextEdit *>(QStringLiteral("ErrMemo"));
    // With openBefore the window is visible during all 40 additions, so the view has to be kept at
    // the line starts while adding, not only when shown.
    if (openBefore) {
        window.AddErrorLine(QStringLiteral("Ошибка при подключении, проверьте настройки."), 2);
        window.ShowUploadErrors();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }
    // Repeated four times, the folder part makes every line far wider than the 561-pixel box.
    const QString folder =
        QStringLiteral("/Applications/Очень длинное имя приложения.app/Папка с ресурсами/").repeated(4);
    // i % 3 cycles through all three severities.
    for (int i = 0; i < 40; ++i)
        window.AddErrorLine(QStringLiteral("Ошибка при закачке: ") + folder + QStringLiteral("file%1.png").arg(i),
                            i % 3);
    window.ShowUploadErrors();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Lets the deferred layout and scrolling settle before the scroll bars are read.
    QCoreApplication::processEvents();

    const QScrollBar *across = memo->horizontalScrollBar();
    const QScrollBar *down = memo->verticalScrollBar();
    QVERIFY(across->maximum() > 0); // the lines are wider than the box
    QCOMPARE(across->value(), 0);
    QVERIFY(down->maximum() > 0); // and there are more of them than it shows
    QVERIFY(down->value() > 0);
    // The start of the newest line and the caret's empty line below it are in view.
    const QTextBlock newest = memo->document()->lastBlock().previous();
    QVERIFY(newest.text().endsWith(QStringLiteral("file39.png")));
    // A cursor at the block's start marks the line's first character; its rectangle inside the
    // viewport means the line's start is in view both across and down.
    QVERIFY(memo->viewport()->rect().contains(memo->cursorRect(QTextCursor(newest))));
    QVERIFY(memo->viewport()->rect().contains(memo->cursorRect()));
}

void TestErrorWindows::detailsDialogLayout()
{
    QWidget mainWindow;
    ErrorDetailsDialog dialog(&mainWindow);
    QCOMPARE(dialog.objectName(), QStringLiteral("TForm2"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Подробности об ошибке"));
    QCOMPARE(dialog.size(), QSize(329, 314));
    // The details dialog stays above the main window while open.
    QVERIFY(dialog.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    auto *memo = dialog.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    QVERIFY(memo);
    QCOMPARE(memo->geometry(), QRect(0, 0, 329, 273));
    QVERIFY(memo->isReadOnly());
    // Wraps at the widget width, unlike the errors window's NoWrap, so no sideways scrolling is
    // needed.
    QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    auto *close = dialog.findChild<QPushButton *>(QStringLiteral("FlatButton5"));
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("Закрыть"));
    QCOMPARE(close->geometry(), QRect(121, 281, 89, 25));
}

void TestErrorWindows::detailsThroughHook_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // "\r\n" becomes "\n" in the shown text while a bare "\n" stays, so both end up as one line
    // break each.
    QTest::newRow("several lines") << QStringLiteral("Connect failed\r\nHost: 127.0.0.1\nPort: 2222")
                                   << QStringLiteral("Connect failed\nHost: 127.0.0.1\nPort: 2222");
    // An empty text has to replace the earlier text, not leave it standing.
    QTest::newRow("empty text, empty box") << QString() << QString();
}

void TestErrorWindows::detailsThroughHook()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);

    QWidget mainWindow;
    ErrorDetailsDialog dialog(&mainWindow);
    auto *memo = dialog.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    // Text from an earlier error, which ShowErrorDetails must overwrite before the dialog is
    // shown.
    memo->setPlainText(QStringLiteral("text of the error before"));

    QList<QDialog *> shownDialogs;
    QString textWhenShown;
    // The hook stands in for exec: it records which dialog came through and what the box held at
    // that moment, and returns Rejected without running a modal loop.
    Dialogs::SetExecHook([&](QDialog *d) {
        shownDialogs << d;
        textWhenShown = memo->toPlainText();
        return int(QDialog::Rejected);
    });
    dialog.ShowErrorDetails(text);
    // Exactly one dialog went through the hook, and it is this very object.
    QCOMPARE(shownDialogs, QList<QDialog *>{&dialog});
    QCOMPARE(textWhenShown, shown);
}

void TestErrorWindows::detailsClosedByButton()
{
    QWidget mainWindow;
    mainWindow.show();
    ErrorDetailsDialog dialog(&mainWindow);
    bool wasModal = false;
    // The real modal loop, ended by the dialog's own button as a user would.
    Dialogs::SetExecHook([&](QDialog *d) {
        // A zero-delay timer fires only once exec's loop runs, so the check and the click happen
        // inside the modal loop; d as context drops the timer if the dialog is gone.
        QTimer::singleShot(0, d, [&, d] {
            wasModal = QApplication::activeModalWidget() == d;
            QTest::mouseClick(d->findChild<QPushButton *>(QStringLiteral("FlatButton5")), Qt::LeftButton);
        });
        return d->exec();
    });
    dialog.ShowErrorDetails(
        QStringLiteral("a long error text that does not fit into one line of the box, so it wraps"));
    QVERIFY(wasModal);
    QVERIFY(!dialog.isVisible());
    // Accepted shows that the close button accepts the dialog.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
}

// A details text with lines wider than the box, some without a blank to break at: the box shows the
// start of the text and every line whole, wrapped, never scrolled sideways.
void TestErrorWindows::detailsKeepLineStarts()
{
    QWidget mainWindow;
    mainWindow.show();
    ErrorDetailsDialog dialog(&mainWindow);
    auto *memo = dialog.findChild<QPlainTextEdit *>(QStringLiteral("Memo1"));
    // Starting at -1 makes the comparisons below fail if the hook never ran.
    int across = -1;
    int acrossMaximum = -1;
    int down = -1;
    Dialogs::SetExecHook([&](QDialog *d) {
        QTimer::singleShot(0, d, [&, d] {
            across = memo->horizontalScrollBar()->value();
            acrossMaximum = memo->horizontalScrollBar()->maximum();
            down = memo->verticalScrollBar()->value();
            // Accepting right after reading ends the loop, so the values are the ones at the first
            // event after the dialog opened.
            d->accept();
        });
        return d->exec();
    });
    // A path with no blank in it, five times over, so wrapping has to break inside a word to fit
    // 329 pixels.
    const QString path = QStringLiteral("/var/mobile/Containers/Data/Application/").repeated(5);
    dialog.ShowErrorDetails(QStringLiteral("Не удалось подключиться к 127.0.0.1:2222: Connection refused\r\n") + path
                            + QStringLiteral("\r\nТуннель сообщил:\r\nNo connected device found, terminating."));
    QCOMPARE(across, 0);
    // A horizontal maximum of 0 means no line was left wider than the box.
    QCOMPARE(acrossMaximum, 0);
    QCOMPARE(down, 0);
}

// QTEST_MAIN creates a QApplication, which the widgets need.
QTEST_MAIN(TestErrorWindows)
#include "tst_errorwindows.moc"
