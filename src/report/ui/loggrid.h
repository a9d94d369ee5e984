#pragma once

#include <QTableWidget>

// The event log grid "loggrid": a header row and a pool of 12 line rows, growing past it.
// The header row is the table's horizontal header, so the pool is rows 0 to 11 of the table.
class LogGrid : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int kPoolRows = 12;

    explicit LogGrid(QWidget *parent = nullptr);

    void WriteHeader(); // "Событие" / "Прогресс"
    void AddLogLine(const QString &text);
    void ShowUnzipProgress(int percentDone);
    void ResetLog();

    QString EventText(int row) const;
    QString ProgressText(int row) const;
    // What Ctrl+C puts on the clipboard: every event text followed by "\r\n".
    QString CopyText() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    int FirstFreePoolRow() const; // -1 when the pool is full
    void SetCellText(int row, int column, const QString &text);
    void SelectOnly(int row);
};
