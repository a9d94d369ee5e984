#pragma once

#include "uploadlist/plistinfo.h"

#include <QDialog>

class QPushButton;
class QTableWidget;

// "Информация о приложении": the top-level keys and values of an IPA's Info.plist.
class PackageInfoDialog : public QDialog {
    Q_OBJECT
public:
    explicit PackageInfoDialog(QWidget *parent = nullptr);

    // The double click on the upload list: shows the dialog for the IPA at path, or the message box
    // that says why it cannot (nothing at all for a path that is not an IPA).
    void ShowFor(const QString &path);

    // Handlers of the window's events, public so that tests can drive them.
    void FormShow();         // fills vle with the pairs of the last ShowFor
    void vleDblClick();      // the XML of the current row's key and value in a message box
    void FlatButton5Click(); // closes the dialog

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTableWidget *m_vle;
    QPushButton *m_closeButton;
    QList<PlistPair> m_pairs;
};
