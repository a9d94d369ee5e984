#pragma once

#include <QPixmap>
#include <QStringList>
#include <QTableWidget>

// The upload list "fngrid": one row per package path. Column 0 holds the remove mark "x" of every
// filled row, column 1 the path as it came in; the empty list is one row with both cells empty. The
// grid draws every cell itself; the selection never stands in column 0.
class UploadGrid : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 26;
    static constexpr int kMarkColumnWidth = 14;

    explicit UploadGrid(QWidget *parent = nullptr);

    bool IsInUploadList(const QString &path) const;
    // The one rule by which every road adds a path; a duplicate gets its message box and is not added.
    // true when the path was added.
    bool AddToUploadList(const QString &path);
    // The listed paths, top to bottom (none for the empty list).
    QStringList Paths() const;
    // The path in column 1 of row, empty for a row that does not exist.
    QString PathAt(int row) const;
    // One empty row.
    void ClearList();
    // The click on a row's remove mark: the rows below move up; the only row is emptied instead.
    void RemoveRow(int row);

    int SelectedFileRow() const { return m_selectedFileRow; }
    // Puts the selection on column 1 of row without counting as a selection by the user.
    void SetCurrentCellQuietly(int row);
    void ResetSelectedFileRow()
    {
        m_selectedFileRow = -1;
        viewport()->update();
    }
    // The column widths of the set-up: 14 and the grid's width less 34.
    void ApplyColumnWidths();

    // Image of a package for its path: 0 for ".ipa", 1 for ".deb", -1 for any other.
    static int ImageIndexFor(const QString &path);
    const QPixmap &Image(int index) const { return m_iconz.at(index); }

Q_SIGNALS:
    void rowRemoved(); // a remove mark was clicked
    void pointerOverFile(const QPoint &globalPos, const QString &path);
    void pointerOffFiles(); // hide the size pane
    void fngridDblClick();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void keyboardSearch(const QString &search) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void currentChanged(const QModelIndex &current, const QModelIndex &previous) override;

private:
    friend class UploadGridDelegate;
    void SetRowCells(int row, const QString &mark, const QString &path);

    QList<QPixmap> m_iconz; // image 0 IPA, image 1 DEB, 24 x 24
    int m_selectedFileRow = -1;
    bool m_quiet = false; // selection moves made by the program, not by the user
};
