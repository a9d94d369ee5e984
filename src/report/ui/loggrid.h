#pragma once

#include <QTableWidget>

// The event log grid "loggrid": a header row and a pool of 12 line rows, growing past it.
class LogGrid : public QTableWidget {
    Q_OBJECT
public:
    explicit LogGrid(QWidget *parent = nullptr);

    void WriteHeader();                  // "Событие" / "Прогресс"
    void AddLogLine(const QString &text);
    void ShowUnzipProgress(int percentDone);
    void ResetLog();
};
