#pragma once

#include <QDialog>

class QPlainTextEdit;

// "Подробности об ошибке": the last error text of the SSH or SFTP client, shown modally.
class ErrorDetailsDialog : public QDialog {
    Q_OBJECT
public:
    explicit ErrorDetailsDialog(QWidget *parent = nullptr);

    void ShowErrorDetails(const QString &text); // returns when the dialog was closed

private:
    QPlainTextEdit *m_memo;
};
