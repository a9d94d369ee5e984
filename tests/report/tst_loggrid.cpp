// The event log: the pool of twelve line rows, growth past it, the progress figure beside the latest
// line, the reset, and Ctrl+C.
#include "report/ui/loggrid.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <QTest>

namespace {
// Operations: "line:TEXT" (TEXT may be empty), "lines:N" (N lines "eN"), "unzip:P", "reset".
void Run(LogGrid &grid, const QStringList &ops)
{
    // The counter runs across every "lines:" operation of one Run, so a later "lines:2" continues
    // with e13 and e14 instead of starting again at e1.
    int counter = 0;
    for (const QString &op : ops) {
        const QString verb = op.section(QLatin1Char(':'), 0, 0);
        // section(':', 1) keeps everything after the first colon: "line:" gives an empty text and
        // "line:Распаковка: a.ipa" keeps its own colon.
        const QString arg = op.section(QLatin1Char(':'), 1);
        if (verb == QLatin1String("line")) {
            grid.AddLogLine(arg);
        } else if (verb == QLatin1String("lines")) {
            for (int i = 0; i < arg.toInt(); ++i)
                grid.AddLogLine(QStringLiteral("e%1").arg(++counter));
        } else if (verb == QLatin1String("unzip")) {
            grid.ShowUnzipProgress(arg.toInt());
        } else if (verb == QLatin1String("reset")) {
            grid.ResetLog();
        } else {
            // QFAIL records the failure and returns from Run, so a misspelt operation fails its
            // data row.
            QFAIL(qPrintable(QStringLiteral("unknown operation ") + op));
        }
    }
}

// "ROW=TEXT" for every non-empty cell of the column.
QStringList Cells(const LogGrid &grid, int column)
{
    QStringList out;
    for (int row = 0; row < grid.rowCount(); ++row) {
        // Empty cells are skipped, so an empty row counts in rowCount but never shows in the list.
        const QString text = column == 0 ? grid.EventText(row) : grid.ProgressText(row);
        if (!text.isEmpty())
            out << QStringLiteral("%1=%2").arg(row).arg(text);
    }
    return out;
}

// Numbered(1, 12) gives "0=e1" to "11=e12": Run's names start at 1 while rows start at 0.
QStringList Numbered(int from, int to)
{
    QStringList out;
    for (int i = from; i <= to; ++i)
        out << QStringLiteral("%1=e%2").arg(i - 1).arg(i);
    return out;
}

QList<int> SelectedRows(const LogGrid &grid)
{
    QList<int> rows;
    for (const QModelIndex &index : grid.selectionModel()->selectedRows())
        rows << index.row();
    // selectedRows comes in no fixed order; sorting makes the comparison with a list stable.
    std::sort(rows.begin(), rows.end());
    return rows;
}

QStringList HeaderTexts(const LogGrid &grid)
{
    return {grid.horizontalHeaderItem(0)->text(), grid.horizontalHeaderItem(1)->text()};
}
} // namespace

class TestLogGrid : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pool_data();
    void pool();
    void clipboard_data();
    void clipboard();
    void newLineDoesNotScroll();
    void look();
};

void TestLogGrid::pool_data()
{
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<int>("rows");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<QStringList>("progress");
    QTest::addColumn<QList<int>>("selected");

    // A fresh grid already holds twelve empty rows and has nothing selected.
    QTest::newRow("fresh log") << QStringList{} << 12 << QStringList{} << QStringList{} << QList<int>{};
    QTest::newRow("one line") << QStringList{QStringLiteral("line:Распаковка: a.ipa")} << 12
                              << QStringList{QStringLiteral("0=Распаковка: a.ipa")} << QStringList{} << QList<int>{0};
    QTest::newRow("twelve lines fill the pool")
        << QStringList{QStringLiteral("lines:12")} << 12 << Numbered(1, 12) << QStringList{} << QList<int>{11};
    // Past the pool, each line appends a row, so the row count follows the line count.
    QTest::newRow("the 13th line adds a row")
        << QStringList{QStringLiteral("lines:13")} << 13 << Numbered(1, 13) << QStringList{} << QList<int>{12};
    QTest::newRow("growth goes on") << QStringList{QStringLiteral("lines:20")} << 20 << Numbered(1, 20) << QStringList{}
                                    << QList<int>{19};
    // While the pool has a free row, an empty text writes nothing and takes no row: "b" lands in
    // row 1, and the selection follows the last written row.
    QTest::newRow("empty text in a free row leaves no trace")
        << QStringList{QStringLiteral("line:a"), QStringLiteral("line:"), QStringLiteral("line:b")} << 12
        << QStringList{QStringLiteral("0=a"), QStringLiteral("1=b")} << QStringList{} << QList<int>{1};
    // With the pool full, an empty text still appends a row and selects it, though Cells shows
    // nothing for it.
    QTest::newRow("empty text with a full pool adds an empty row")
        << QStringList{QStringLiteral("lines:12"), QStringLiteral("line:")} << 13 << Numbered(1, 12) << QStringList{}
        << QList<int>{12};
    QTest::newRow("a line after the empty row goes below it")
        << QStringList{QStringLiteral("lines:12"), QStringLiteral("line:"), QStringLiteral("line:x")} << 14
        << Numbered(1, 12) + QStringList{QStringLiteral("13=x")} << QStringList{} << QList<int>{13};
    // A reset cuts the grown rows back to twelve and empties every cell, progress included; rows 0
    // and 1 end up selected.
    QTest::newRow("reset after growth") << QStringList{QStringLiteral("lines:15"), QStringLiteral("unzip:5"),
                                                       QStringLiteral("reset")}
                                        << 12 << QStringList{} << QStringList{} << QList<int>{0, 1};
    QTest::newRow("first line after a reset goes into the first row")
        << QStringList{QStringLiteral("lines:15"), QStringLiteral("reset"), QStringLiteral("line:new")} << 12
        << QStringList{QStringLiteral("0=new")} << QStringList{} << QList<int>{0};
    // Figures are padded to three digits: 7 shows as "007%".
    QTest::newRow("progress beside the latest line, each figure replacing the last")
        << QStringList{QStringLiteral("line:a"), QStringLiteral("line:Распаковка: b.ipa"), QStringLiteral("unzip:7")}
        << 12 << QStringList{QStringLiteral("0=a"), QStringLiteral("1=Распаковка: b.ipa")}
        << QStringList{QStringLiteral("1=007%")} << QList<int>{1};
    // A later figure in the same row replaces the earlier one; 100 needs no padding.
    QTest::newRow("figures 45 and 100") << QStringList{QStringLiteral("line:a"), QStringLiteral("unzip:45"),
                                                       QStringLiteral("unzip:100")}
                                        << 12 << QStringList{QStringLiteral("0=a")}
                                        << QStringList{QStringLiteral("0=100%")} << QList<int>{0};
    QTest::newRow("figure 45") << QStringList{QStringLiteral("line:a"), QStringLiteral("unzip:5"),
                                              QStringLiteral("unzip:45")}
                               << 12 << QStringList{QStringLiteral("0=a")} << QStringList{QStringLiteral("0=045%")}
                               << QList<int>{0};
    // A new line moves where figures go, and the earlier row keeps its last figure.
    QTest::newRow("each line keeps its own figure")
        << QStringList{QStringLiteral("line:a"), QStringLiteral("unzip:100"), QStringLiteral("line:b"),
                       QStringLiteral("unzip:50")}
        << 12 << QStringList{QStringLiteral("0=a"), QStringLiteral("1=b")}
        << QStringList{QStringLiteral("0=100%"), QStringLiteral("1=050%")} << QList<int>{1};
    // After twelve lines the figure goes to row 11; e13 and e14 then fill rows 12 and 13, and the
    // next figure goes to row 13.
    QTest::newRow("progress after a full pool goes beside the last row")
        << QStringList{QStringLiteral("lines:12"), QStringLiteral("unzip:30"), QStringLiteral("lines:2"),
                       QStringLiteral("unzip:60")}
        << 14 << Numbered(1, 14) << QStringList{QStringLiteral("11=030%"), QStringLiteral("13=060%")} << QList<int>{13};
    QTest::newRow("progress with no line written goes nowhere")
        << QStringList{QStringLiteral("unzip:50")} << 12 << QStringList{} << QStringList{} << QList<int>{};
    // After a reset no line has been written yet, so the figure is dropped even though rows 0 and
    // 1 are selected.
    QTest::newRow("progress after a reset with no new line goes nowhere")
        << QStringList{QStringLiteral("lines:3"), QStringLiteral("reset"), QStringLiteral("unzip:50")} << 12
        << QStringList{} << QStringList{} << QList<int>{0, 1};
}

void TestLogGrid::pool()
{
    QFETCH(QStringList, ops);
    QFETCH(int, rows);
    QFETCH(QStringList, events);
    QFETCH(QStringList, progress);
    QFETCH(QList<int>, selected);

    LogGrid grid;
    // The tester watches every model signal while the operations run and fails the test on an
    // inconsistent change, such as rows appearing without an insert notice.
    QAbstractItemModelTester tester(grid.model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
    // WriteHeader gives the two header texts the last comparison checks.
    grid.WriteHeader();
    Run(grid, ops);

    QCOMPARE(grid.rowCount(), rows);
    QCOMPARE(Cells(grid, 0), events);
    QCOMPARE(Cells(grid, 1), progress);
    QCOMPARE(SelectedRows(grid), selected);
    // Whole rows only: every selected row is selected in both columns.
    QCOMPARE(grid.selectionModel()->selectedIndexes().size(), 2 * selected.size());
    QCOMPARE(HeaderTexts(grid), (QStringList{QStringLiteral("Событие"), QStringLiteral("Прогресс")}));
}

void TestLogGrid::clipboard_data()
{
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<QString>("expected"); // null: the clipboard is left alone

    // The figure 40 between the lines is not copied: only the event column goes to the clipboard,
    // each line ending in "\r\n".
    const QStringList two{QStringLiteral("line:первая"), QStringLiteral("unzip:40"), QStringLiteral("line:second")};
    const QString twoText = QStringLiteral("первая\r\nsecond\r\n");
    QTest::newRow("ctrl+c") << two << int(Qt::Key_C) << Qt::KeyboardModifiers(Qt::ControlModifier) << twoText;
    QTest::newRow("ctrl+shift+c") << two << int(Qt::Key_C)
                                  << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::ShiftModifier) << twoText;
    // Extra Shift or Alt still copies; C alone and Shift+C below do not.
    QTest::newRow("ctrl+alt+c") << two << int(Qt::Key_C) << Qt::KeyboardModifiers(Qt::ControlModifier | Qt::AltModifier)
                                << twoText;
    // On a Russian layout the C key reports the Cyrillic letter's code, which the grid has to
    // treat as C.
    QTest::newRow("ctrl+c in the Russian layout")
        << two << 0x0421 << Qt::KeyboardModifiers(Qt::ControlModifier) << twoText;
    // With no lines the clipboard is set to an empty string rather than left alone: the expected
    // value is empty, not null.
    QTest::newRow("ctrl+c with no lines")
        << QStringList{} << int(Qt::Key_C) << Qt::KeyboardModifiers(Qt::ControlModifier) << QStringLiteral("");
    QStringList grown{QStringLiteral("lines:12"), QStringLiteral("line:"), QStringLiteral("line:last")};
    QString grownText;
    for (int i = 1; i <= 12; ++i)
        grownText += QStringLiteral("e%1\r\n").arg(i);
    grownText += QStringLiteral("last\r\n");
    // The empty row added past the full pool is left out of the copied text.
    QTest::newRow("grown log skips the empty row")
        << grown << int(Qt::Key_C) << Qt::KeyboardModifiers(Qt::ControlModifier) << grownText;
    QTest::newRow("c alone") << two << int(Qt::Key_C) << Qt::KeyboardModifiers() << QString();
    QTest::newRow("shift+c") << two << int(Qt::Key_C) << Qt::KeyboardModifiers(Qt::ShiftModifier) << QString();
    QTest::newRow("arrow key") << two << int(Qt::Key_Up) << Qt::KeyboardModifiers() << QString();
    // Ctrl+Insert and Ctrl+A are not taken as copy here.
    QTest::newRow("ctrl+insert") << two << int(Qt::Key_Insert) << Qt::KeyboardModifiers(Qt::ControlModifier)
                                 << QString();
    QTest::newRow("ctrl+a") << two << int(Qt::Key_A) << Qt::KeyboardModifiers(Qt::ControlModifier) << QString();
}

void TestLogGrid::clipboard()
{
    QFETCH(QStringList, ops);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(QString, expected);

    LogGrid grid;
    grid.WriteHeader();
    Run(grid, ops);
    const QString before = QStringLiteral("held before the key");
    // A known text first, so a key that copies nothing can be told from one that copies an empty
    // log.
    QGuiApplication::clipboard()->setText(before);
    QCOMPARE(QGuiApplication::clipboard()->text(), before);

    // Sent as events: the test library's key helpers know no Cyrillic keys.
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QApplication::sendEvent(&grid, &press);
    // Sent straight to the grid, so no shown or focused window is needed.
    QApplication::sendEvent(&grid, &release);
    // A null expectation means the text from before the key is still there.
    QCOMPARE(QGuiApplication::clipboard()->text(), expected.isNull() ? before : expected);
}

void TestLogGrid::newLineDoesNotScroll()
{
    LogGrid grid;
    grid.WriteHeader();
    // Too small for 40 rows of 16 pixels, so a vertical scroll range must exist.
    grid.resize(566, 208);
    grid.show();
    QVERIFY(QTest::qWaitForWindowExposed(&grid));

    for (int i = 0; i < 40; ++i)
        grid.AddLogLine(QStringLiteral("line %1").arg(i));
    // Row 39 is selected although it lies out of view: selecting the newest line does not scroll
    // to it.
    QCOMPARE(SelectedRows(grid), QList<int>{39});
    QVERIFY(grid.verticalScrollBar()->maximum() > 0);
    QCOMPARE(grid.verticalScrollBar()->value(), 0);
    QVERIFY(!grid.viewport()->rect().intersects(grid.visualRect(grid.model()->index(39, 0))));

    // Where the user scrolled to, the view stays.
    grid.verticalScrollBar()->setValue(5);
    // A line added after the user scrolled leaves the scroll position where it was.
    grid.AddLogLine(QStringLiteral("one more"));
    QCOMPARE(grid.verticalScrollBar()->value(), 5);
}

void TestLogGrid::look()
{
    LogGrid grid;
    QCOMPARE(grid.objectName(), QStringLiteral("loggrid"));
    QCOMPARE(grid.columnCount(), 2);
    // Fixed widths of 482 and 64 pixels for the event and progress columns.
    QCOMPARE(grid.columnWidth(0), 482);
    QCOMPARE(grid.columnWidth(1), 64);
    grid.AddLogLine(QStringLiteral("a"));
    // Both the first and the last row of the pool are 16 pixels high.
    QCOMPARE(grid.rowHeight(0), 16);
    QCOMPARE(grid.rowHeight(grid.rowCount() - 1), 16);
    QVERIFY(!grid.showGrid());
    QVERIFY(grid.verticalHeader()->isHidden());
    QCOMPARE(grid.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
    // Row selection is what makes every selected row cover both columns, as pool checks.
    QCOMPARE(grid.selectionBehavior(), QAbstractItemView::SelectRows);
}

QTEST_MAIN(TestLogGrid)
#include "tst_loggrid.moc"
