/*
 * Drives the main window's upload list through real widget events: drops delivered to the window,
 * clicks and double clicks on the grid's viewport, key presses and mouse moves. Dialogs hooks
 * replace the message boxes, the open-files dialog and dialog exec, so messages are collected in
 * m_messages instead of shown. Each test gets fresh files and a fresh window from init, and
 * cleanup tears them down in reverse order. Column 0 of the grid holds the remove mark and column
 * 1 the file, and the checks read back Paths, the size label, the selected row or the pixels of a
 * grab.
 */
#include "base/ui/dialogs.h"
#include "app/ui/mainwindow.h"
#include "support/testsupport.h"
#include "uploadlist/sizeformat.h"
#include "uploadlist/ui/uploadgrid.h"

#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QtTest>

namespace {
// Fixed start of the size label text; the formatted total follows it.
const QString kSizePrefix = QStringLiteral("Размер выбранных файлов: \t ");
// Start of the message for a path already in the list; the path follows it.
const QString kDuplicate = QStringLiteral("Уже есть в списке: \r\n");

// Creates name in dir with the given content and returns its path; a failed open still returns the
// path but leaves no file there.
QString MakeFile(const QTemporaryDir &dir, const QString &name, const QByteArray &content)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
    return path;
}

// Any channel at or below 245 makes the pixel count as ink.
bool IsWhite(QRgb pixel)
{
    return qRed(pixel) > 245 && qGreen(pixel) > 245 && qBlue(pixel) > 245;
}

// Counts the pixels in rect that are not white.
int InkIn(const QImage &image, const QRect &rect)
{
    int ink = 0;
    // Both bounds are inclusive, as QRect's bottom and right are the last row and column inside
    // it.
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ink += IsWhite(image.pixel(x, y)) ? 0 : 1;
    return ink;
}
} // namespace

class TestUploadGrid : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void dropTakesPackagesOnly();
    void dropOnBoxGoesToList();
    void duplicateDropKeepsRestOfBatch();
    void fileDialog();
    void cancelledFileDialogChangesNothing();
    void clearing();
    void letterCaseMakesTwoEntries();
    void removeByMark_data();
    void removeByMark();
    void doubleClickOnMarkRemovesTwo();
    void doubleClickShowsPackageInfo();
    void markClickKeepsSelection();
    void arrowKeys();
    void sizePane();
    void drawing();
    void focusRectangleFollowsRowNumber();

private:
    void Drop(QWidget *over, const QStringList &paths);
    void ClickCell(int row, int column, Qt::MouseButton button = Qt::LeftButton);
    QPoint CellCenter(int row, int column) const;
    void MoveTo(const QPoint &viewportPos);

    // Held by pointer so init and cleanup can create and destroy them around every test, in the
    // order cleanup sets.
    std::unique_ptr<ScopedXdgDirs> m_xdg;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TBreloForm> m_window;
    // Found by object name in init and owned by m_window.
    UploadGrid *m_grid = nullptr;
    QLabel *m_label = nullptr;
    // Texts passed to the message hook, in order.
    QStringList m_messages;
    QString m_ipa; // 2048 bytes, extension in capitals
    QString m_deb; // 1536 bytes
    // 100 bytes, not a package.
    QString m_zip;
    QString m_broken; // an .ipa that is no zip archive
};

void TestUploadGrid::init()
{
    m_xdg = std::make_unique<ScopedXdgDirs>();
    m_dir = std::make_unique<QTemporaryDir>();
    // The name has non-ASCII letters, a space and a capital extension, so the path handling and
    // the suffix check both meet them.
    m_ipa = MakeFile(*m_dir, QStringLiteral("Игра 1.IPA"), QByteArray(2048, 'i'));
    m_deb = MakeFile(*m_dir, QStringLiteral("tweak.deb"), QByteArray(1536, 'd'));
    m_zip = MakeFile(*m_dir, QStringLiteral("other.zip"), QByteArray(100, 'z'));
    // 17 bytes, the size the totals below count for this file.
    m_broken = MakeFile(*m_dir, QStringLiteral("broken.ipa"), QByteArray("not a zip archive"));
    m_messages.clear();
    // The hook captures this, so messages land in m_messages for the test to compare.
    Dialogs::SetMessageHook([this](const QString &text) { m_messages << text; });
    m_window = std::make_unique<TBreloForm>();
    // Waiting for exposure gives the window real geometry before events and grabs use it.
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    m_grid = m_window->findChild<UploadGrid *>(QStringLiteral("fngrid"));
    m_label = m_window->findChild<QLabel *>(QStringLiteral("Label5"));
    // Both lookups by object name must succeed, or the test stops here.
    QVERIFY(m_grid && m_label);
}

void TestUploadGrid::cleanup()
{
    // The window goes first, while the hooks and directories still exist; the hooks are then
    // cleared, since some of them refer to locals of a test that has already returned.
    m_window.reset();
    Dialogs::SetMessageHook({});
    Dialogs::SetOpenFilesHook({});
    Dialogs::SetExecHook({});
    m_dir.reset();
    m_xdg.reset();
}

// A drop as the window system delivers it: onto the window, at the place of the given widget.
void TestUploadGrid::Drop(QWidget *over, const QStringList &paths)
{
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString &path : paths)
        urls << QUrl::fromLocalFile(path);
    mime.setUrls(urls);
    // The position is in window coordinates, so Qt's own routing decides which widget under that
    // point gets the drop.
    const QPoint pos = over->mapTo(m_window.get(), over->rect().center());
    QWindow *window = m_window->windowHandle();
    QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // The enter has to be accepted for the drop that follows to count.
    QCoreApplication::sendEvent(window, &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(pos), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &drop);
    QVERIFY(drop.isAccepted());
}

QPoint TestUploadGrid::CellCenter(int row, int column) const
{
    // visualRect is in viewport coordinates, which is what the viewport events below expect.
    return m_grid->visualRect(m_grid->model()->index(row, column)).center();
}

void TestUploadGrid::ClickCell(int row, int column, Qt::MouseButton button)
{
    QTest::mouseClick(m_grid->viewport(), button, {}, CellCenter(row, column));
}

void TestUploadGrid::MoveTo(const QPoint &viewportPos)
{
    QWidget *viewport = m_grid->viewport();
    // No button is held, so this is plain hovering over the viewport.
    QMouseEvent move(QEvent::MouseMove, viewportPos, viewport->mapToGlobal(viewportPos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &move);
}

void TestUploadGrid::dropTakesPackagesOnly()
{
    // The .zip is left out without any message, and both packages get the x mark in column 0.
    Drop(m_grid->viewport(), {m_ipa, m_deb, m_zip});
    QCOMPARE(m_grid->Paths(), (QStringList{m_ipa, m_deb}));
    QVERIFY(m_messages.isEmpty());
    // FormatSize is called without a locale, as the label's text is built with the default one.
    QCOMPARE(m_label->text(), kSizePrefix + FormatSize(2048 + 1536));
    QCOMPARE(m_grid->item(0, 0)->text(), QStringLiteral("x"));
    QCOMPARE(m_grid->item(1, 0)->text(), QStringLiteral("x"));
}

void TestUploadGrid::dropOnBoxGoesToList()
{
    // Edit3 keeps its text: a drop over it still goes to the list.
    auto *ip = m_window->findChild<QLineEdit *>(QStringLiteral("Edit3"));
    const QString before = ip->text();
    Drop(ip, {m_deb});
    QCOMPARE(m_grid->Paths(), QStringList{m_deb});
    QCOMPARE(ip->text(), before);
}

void TestUploadGrid::duplicateDropKeepsRestOfBatch()
{
    Drop(m_grid->viewport(), {m_deb});
    // Only the repeated path brings a message; the new path in the same drop is still added after
    // it.
    Drop(m_grid->viewport(), {m_deb, m_ipa});
    QCOMPARE(m_messages, QStringList{kDuplicate + m_deb});
    QCOMPARE(m_grid->Paths(), (QStringList{m_deb, m_ipa}));
    QCOMPARE(m_label->text(), kSizePrefix + FormatSize(2048 + 1536));
}

void TestUploadGrid::fileDialog()
{
    m_window->AddToUploadList(m_ipa);
    m_window->AddToUploadList(m_deb);
    int calls = 0;
    // The hook refers to the local calls, which is why cleanup clears it.
    Dialogs::SetOpenFilesHook([&] {
        ++calls;
        return QStringList{m_deb, m_ipa, m_broken};
    });
    QTest::mouseClick(m_window->findChild<QPushButton *>(QStringLiteral("FlatButton2")), Qt::LeftButton);
    QCOMPARE(calls, 1);
    // Duplicates are reported one by one in the order the dialog returned them, while the 17-byte
    // broken .ipa is still added and counted in the total.
    QCOMPARE(m_messages, (QStringList{kDuplicate + m_deb, kDuplicate + m_ipa}));
    QCOMPARE(m_grid->Paths(), (QStringList{m_ipa, m_deb, m_broken}));
    QCOMPARE(m_label->text(), kSizePrefix + FormatSize(2048 + 1536 + 17));
}

void TestUploadGrid::cancelledFileDialogChangesNothing()
{
    Drop(m_grid->viewport(), {m_ipa});
    const QString label = m_label->text();
    // An empty list stands for a dialog closed without a choice.
    Dialogs::SetOpenFilesHook([] { return QStringList(); });
    QTest::mouseClick(m_window->findChild<QPushButton *>(QStringLiteral("FlatButton2")), Qt::LeftButton);
    QCOMPARE(m_grid->Paths(), QStringList{m_ipa});
    QCOMPARE(m_label->text(), label);
}

void TestUploadGrid::clearing()
{
    Drop(m_grid->viewport(), {m_ipa, m_deb});
    QTest::mouseClick(m_window->findChild<QPushButton *>(QStringLiteral("FlatButton3")), Qt::LeftButton);
    // Clearing leaves one empty row rather than none, and the label shows the dash for a zero
    // total.
    QCOMPARE(m_grid->rowCount(), 1);
    QCOMPARE(m_grid->item(0, 0)->text(), QString());
    QCOMPARE(m_grid->item(0, 1)->text(), QString());
    QVERIFY(m_grid->Paths().isEmpty());
    QCOMPARE(m_label->text(), kSizePrefix + QStringLiteral("-"));
    // The list takes paths again after clearing, starting in the first row.
    m_window->AddToUploadList(m_deb);
    QCOMPARE(m_grid->rowCount(), 1);
    QCOMPARE(m_grid->Paths(), QStringList{m_deb});
}

void TestUploadGrid::letterCaseMakesTwoEntries()
{
    m_window->AddToUploadList(QStringLiteral("/x/A.ipa"));
    m_window->AddToUploadList(QStringLiteral("/x/a.ipa"));
    // Paths that differ only in letter case make two entries and no duplicate message.
    QCOMPARE(m_grid->Paths(), (QStringList{"/x/A.ipa", "/x/a.ipa"}));
    QVERIFY(m_messages.isEmpty());
    // Files that are not there add nothing to the total.
    m_window->UpdateSizeLabel();
    QCOMPARE(m_label->text(), kSizePrefix + QStringLiteral("-"));
}

void TestUploadGrid::removeByMark_data()
{
    QTest::addColumn<int>("rows");
    QTest::addColumn<int>("removed");
    QTest::addColumn<int>("button");
    QTest::addColumn<QList<int>>("left"); // indices into the original rows

    // Removing the only row leaves an empty row, as clearing does.
    QTest::newRow("only row") << 1 << 0 << int(Qt::LeftButton) << QList<int>{};
    QTest::newRow("middle of three") << 3 << 1 << int(Qt::LeftButton) << QList<int>{0, 2};
    // Any mouse button on the mark removes the row.
    QTest::newRow("right button") << 3 << 1 << int(Qt::RightButton) << QList<int>{0, 2};
    QTest::newRow("last row") << 3 << 2 << int(Qt::LeftButton) << QList<int>{0, 1};
    QTest::newRow("first row") << 3 << 0 << int(Qt::MiddleButton) << QList<int>{1, 2};
}

void TestUploadGrid::removeByMark()
{
    QFETCH(int, rows);
    QFETCH(int, removed);
    QFETCH(int, button);
    QFETCH(QList<int>, left);
    const QStringList all{m_ipa, m_deb, m_broken};
    for (int i = 0; i < rows; ++i)
        m_window->AddToUploadList(all.at(i));
    // Sets the label from the added rows before a removal changes it.
    m_window->UpdateSizeLabel();

    ClickCell(removed, 0, Qt::MouseButton(button));

    QStringList expected;
    qint64 total = 0;
    const qint64 sizes[] = {2048, 1536, 17};
    for (int i : left) {
        expected << all.at(i);
        total += sizes[i];
    }
    QCOMPARE(m_grid->Paths(), expected);
    // The grid never drops below one row.
    QCOMPARE(m_grid->rowCount(), qMax(1, int(left.size())));
    QCOMPARE(m_label->text(), kSizePrefix + FormatSize(total));
    if (left.isEmpty())
        QCOMPARE(m_grid->item(0, 0)->text(), QString());
}

void TestUploadGrid::doubleClickOnMarkRemovesTwo()
{
    for (const QString &path : {m_ipa, m_deb, m_broken})
        m_window->AddToUploadList(path);
    int shown = 0;
    // The comma operator returns 0 after counting, so any dialog run through exec is counted and
    // closed at once.
    Dialogs::SetExecHook([&](QDialog *) { return ++shown, 0; });
    // As the window system delivers a double click: press, release, press with double click, release.
    QTest::mouseClick(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(0, 0));
    QTest::mouseDClick(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(0, 0));
    QTest::mouseRelease(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(0, 0));
    // Each press on the mark removes the row under it, so the two presses take the first row and
    // then the one that moved up, and no info dialog opens.
    QCOMPARE(m_grid->Paths(), QStringList{m_broken});
    QCOMPARE(shown, 0);
}

void TestUploadGrid::doubleClickShowsPackageInfo()
{
    for (const QString &path : {m_deb, m_broken})
        m_window->AddToUploadList(path);
    // The first click selects row 1 before the double click on the same cell.
    ClickCell(1, 1);
    QCOMPARE(m_grid->SelectedFileRow(), 1);
    QTest::mouseClick(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(1, 1));
    QTest::mouseDClick(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(1, 1));
    QTest::mouseRelease(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(1, 1));
    // The package information of the selected row: this archive cannot be opened.
    QCOMPARE(m_messages, QStringList{QStringLiteral("Ошибка при распаковке")});
    QCOMPARE(m_grid->Paths(), (QStringList{m_deb, m_broken}));
}

void TestUploadGrid::markClickKeepsSelection()
{
    for (const QString &path : {m_ipa, m_deb, m_broken})
        m_window->AddToUploadList(path);
    ClickCell(1, 1);
    QCOMPARE(m_grid->SelectedFileRow(), 1);
    QCOMPARE(m_grid->currentRow(), 1);
    // Removing row 2 by its mark leaves both the current cell and the selected row at row 1,
    // column 1.
    ClickCell(2, 0);
    QCOMPARE(m_grid->Paths(), (QStringList{m_ipa, m_deb}));
    QCOMPARE(m_grid->SelectedFileRow(), 1);
    QCOMPARE(m_grid->currentRow(), 1);
    QCOMPARE(m_grid->currentColumn(), 1);
    // A press on a mark alone does not select it either.
    QTest::mousePress(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(0, 0));
    QCOMPARE(m_grid->currentColumn(), 1);
    QCOMPARE(m_grid->currentRow(), 1);
    QTest::mouseRelease(m_grid->viewport(), Qt::LeftButton, {}, CellCenter(0, 0));
}

void TestUploadGrid::arrowKeys()
{
    for (const QString &path : {m_ipa, m_deb, m_broken})
        m_window->AddToUploadList(path);
    // Right and Left move the selected file row down and up, as Up does, rather than changing the
    // column.
    ClickCell(0, 1);
    QCOMPARE(m_grid->SelectedFileRow(), 0);
    QTest::keyClick(m_grid, Qt::Key_Right);
    QCOMPARE(m_grid->SelectedFileRow(), 1);
    QTest::keyClick(m_grid, Qt::Key_Right);
    QCOMPARE(m_grid->SelectedFileRow(), 2);
    QTest::keyClick(m_grid, Qt::Key_Left);
    QCOMPARE(m_grid->SelectedFileRow(), 1);
    QTest::keyClick(m_grid, Qt::Key_Up);
    QCOMPARE(m_grid->SelectedFileRow(), 0);
    // Home does not move the current cell to the mark column.
    QTest::keyClick(m_grid, Qt::Key_Home);
    QCOMPARE(m_grid->currentColumn(), 1);
    QTest::keyClick(m_grid, Qt::Key_X); // no search: the selection stays off the marks
    QCOMPARE(m_grid->currentColumn(), 1);
    QCOMPARE(m_grid->currentRow(), m_grid->SelectedFileRow());
}

void TestUploadGrid::sizePane()
{
    m_window->AddToUploadList(m_ipa);
    // No file exists at this path, so no size can be read for it.
    m_window->AddToUploadList(m_dir->filePath(QStringLiteral("gone.deb")));
    auto *pane = m_window->findChild<QLabel *>(QStringLiteral("sizepane"));
    QVERIFY(pane->isHidden());

    const QPoint overFirst = CellCenter(0, 1);
    MoveTo(overFirst);
    QVERIFY(pane->isVisible());
    QCOMPARE(pane->text(), FormatSize(2048));
    // The pane sits at the cursor, given relative to the window frame's top left, and has a fixed
    // size of 81 by 25.
    QCOMPARE(pane->pos(), m_grid->viewport()->mapToGlobal(overFirst) - m_window->frameGeometry().topLeft());
    QCOMPARE(pane->size(), QSize(81, 25));

    MoveTo(CellCenter(1, 1));
    QVERIFY(pane->isVisible());
    // A missing file shows a text instead of a size.
    QCOMPARE(pane->text(), QStringLiteral("нет файла"));

    // The pane hides over the mark column, below the last row and when the grid gets Leave; it is
    // shown again between these checks so each one starts from a visible pane.
    MoveTo(CellCenter(0, 0));
    QVERIFY(pane->isHidden());
    MoveTo(overFirst);
    QVERIFY(pane->isVisible());
    // 10 pixels below the last row's cell is outside any row.
    MoveTo(QPoint(overFirst.x(), m_grid->visualRect(m_grid->model()->index(1, 1)).bottom() + 10));
    QVERIFY(pane->isHidden());
    MoveTo(overFirst);
    QVERIFY(pane->isVisible());
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(m_grid, &leave);
    QVERIFY(pane->isHidden());
}

void TestUploadGrid::drawing()
{
    // None of these paths exists; the image drawn depends on the extension, in any letter case.
    for (const QString &path :
         {QStringLiteral("/x/tweak.DEB"), QStringLiteral("/x/app.ipa"), QStringLiteral("/x/notes.txt")})
        m_window->AddToUploadList(path);
    const QImage image = m_grid->viewport()->grab().toImage();
    auto imageArea = [&](int row) {
        const QRect cell = m_grid->visualRect(m_grid->model()->index(row, 1));
        // The file image is a 24 by 24 area starting 5 pixels right of and 1 pixel below the
        // cell's top left.
        return QRect(cell.left() + 5, cell.top() + 1, 24, 24);
    };
    QVERIFY(InkIn(image, imageArea(0)) > 50); // DEB image
    QVERIFY(InkIn(image, imageArea(1)) > 50); // IPA image
    QCOMPARE(InkIn(image, imageArea(2)), 0);  // no image for other files
    // The two images must differ, so each package kind has its own.
    QVERIFY(image.copy(imageArea(0)) != image.copy(imageArea(1)));
    // The path begins 36 pixels into the cell.
    const QRect path0 = m_grid->visualRect(m_grid->model()->index(2, 1)).adjusted(36, 6, 0, 0);
    QVERIFY(InkIn(image, path0) > 0);
    // The remove mark is red.
    const QRect mark = m_grid->visualRect(m_grid->model()->index(0, 0));
    bool red = false;
    // One reddish pixel anywhere in the mark cell is enough.
    for (int y = mark.top(); y <= mark.bottom(); ++y)
        for (int x = mark.left(); x <= mark.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            red = red || (qRed(p) > 200 && qGreen(p) < 200 && qBlue(p) < 200);
        }
    QVERIFY(red);
}

void TestUploadGrid::focusRectangleFollowsRowNumber()
{
    for (const QString &path : {m_ipa, m_deb, m_broken})
        m_window->AddToUploadList(path);
    auto marked = [&](int row) {
        const QImage image = m_grid->viewport()->grab().toImage();
        const QRect cell = m_grid->visualRect(m_grid->model()->index(row, 1));
        // Only a 1-pixel strip at the left edge is read, 2 pixels in from top and bottom, so the
        // path text and images add no ink.
        return InkIn(image, QRect(cell.left(), cell.top() + 2, 1, cell.height() - 4)) > 0; // left edge only
    };
    QVERIFY(!marked(0) && !marked(1) && !marked(2)); // -1 at start
    ClickCell(1, 1);
    QVERIFY(!marked(0) && marked(1) && !marked(2));
    ClickCell(1, 0); // the row under it goes; the row that moves up is marked
    QCOMPARE(m_grid->Paths(), (QStringList{m_ipa, m_broken}));
    QVERIFY(!marked(0) && marked(1));
    // Removing row 1 again leaves one row, and that row is not marked.
    ClickCell(1, 0);
    QCOMPARE(m_grid->rowCount(), 1);
    QVERIFY(!marked(0));
}

// QTEST_MAIN creates a full application, which the widgets in these tests need.
QTEST_MAIN(TestUploadGrid)
#include "tst_uploadgrid.moc"
