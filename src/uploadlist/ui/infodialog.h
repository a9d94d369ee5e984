#pragma once

#include <QDialog>

// "Информация о приложении": the top-level keys and values of an IPA's Info.plist.
class PackageInfoDialog : public QDialog {
    Q_OBJECT
public:
    explicit PackageInfoDialog(QWidget *parent = nullptr);

    // The double click on the upload list: shows the dialog for the IPA at path, or the message box
    // that says why it cannot (nothing at all for a path that is not an IPA).
    void ShowFor(const QString &path);
};
