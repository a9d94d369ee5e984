/*
 * Wraps message boxes, file-open dialogs and modal runs so that each can be replaced by a hook.
 * When a hook is set, no widget is created. Each hook is a file-level std::function set through
 * its Set function, and setting an empty function brings the normal dialog back.
 */
#include "app/ui/dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace {
std::function<void(const QString &)> g_messageHook;
std::function<QStringList()> g_openFilesHook;
std::function<int(QDialog *)> g_execHook;
} // namespace

namespace Dialogs {

void ShowMessage(QWidget *parent, const QString &text)
{
    if (g_messageHook) {
        g_messageHook(text);
        return;
    }
    // The texts carry CR LF line breaks; a label breaks lines at LF alone.
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kApplicationTitle), shown, QMessageBox::Ok, parent);
    // Plain text keeps the message from being read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

QStringList GetOpenFileNames(QWidget *parent, const QString &filter, const QString &selectedFilter)
{
    if (g_openFilesHook)
        return g_openFilesHook();
    QFileDialog dialog(parent);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    dialog.setNameFilter(filter);
    dialog.selectNameFilter(selectedFilter);
    // Cancelling gives an empty list.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

int ExecModal(QDialog *dialog)
{
    if (g_execHook)
        return g_execHook(dialog);
    // Without a hook the dialog runs its own modal event loop and its result code is returned.
    return dialog->exec();
}

void SetMessageHook(std::function<void(const QString &)> hook) { g_messageHook = std::move(hook); }
void SetOpenFilesHook(std::function<QStringList()> hook) { g_openFilesHook = std::move(hook); }
void SetExecHook(std::function<int(QDialog *)> hook) { g_execHook = std::move(hook); }

} // namespace Dialogs
