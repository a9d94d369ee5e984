#pragma once

#include <QDialog>

class QTextEdit;

// "Ошибки при заливке": the error lines of the last action, each coloured by its severity.
class UploadErrorsWindow : public QDialog {
    Q_OBJECT
public:
    explicit UploadErrorsWindow(QWidget *parent = nullptr);

    void ClearUploadErrors();
    void AddErrorLine(const QString &text, int severity);
    void ShowUploadErrors(); // non-modal; brought to the front when already open

    int ErrorLineCount() const { return m_lineCount; }

private:
    QTextEdit *m_errMemo;
    int m_lineCount = 0;
};
