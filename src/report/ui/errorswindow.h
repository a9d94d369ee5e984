#pragma once

#include <QDialog>

// "Ошибки при заливке": the error lines of the last action, each coloured by its severity.
class UploadErrorsWindow : public QDialog {
    Q_OBJECT
public:
    explicit UploadErrorsWindow(QWidget *parent = nullptr);

    void ClearUploadErrors();
    void AddErrorLine(const QString &text, int severity);
    void ShowUploadErrors();       // non-modal; brought to the front when already open
};
