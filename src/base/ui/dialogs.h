#pragma once

#include "version.h"

#include <QString>
#include <QStringList>

#include <functional>

class QDialog;
class QWidget;

// Every message box, file dialog and modal dialog of the program goes through here, so that tests
// can answer them instead of a user: no test ever blocks on a modal window.
namespace Dialogs {

inline constexpr const char *kApplicationTitle = "Brelo Upload " BRELO_VERSION_TEXT;

// A plain modal message box: OK button, no icon, the application title as caption. It is at least
// CaptionWidth() wide, so that the window manager shows the caption whole.
void ShowMessage(QWidget *parent, const QString &text);
// The same box for a preformatted text (XML): its lines are never broken; a text larger than most of
// the screen gets scroll bars. Tests see it through the message hook like any other message box.
void ShowPreformattedMessage(QWidget *parent, const QString &text);
// The smallest width of a message box: the application title in a large bold title-bar font, and
// room for the title bar's icon and buttons.
int CaptionWidth();
// A modal yes/no question box: plain text, no icon, the application title as caption, "No" the
// default button. true for "Yes".
bool AskYesNo(QWidget *parent, const QString &text);
// The open-file dialog; the chosen files in the dialog's order, empty when cancelled.
QStringList GetOpenFileNames(QWidget *parent, const QString &filter, const QString &selectedFilter);
// Shows a dialog modally (QDialog::exec) and returns its result.
int ExecModal(QDialog *dialog);

// Test hooks; an empty function restores the real dialogs.
void SetMessageHook(std::function<void(const QString &text)> hook);
void SetQuestionHook(std::function<bool(const QString &text)> hook);
void SetOpenFilesHook(std::function<QStringList()> hook);
void SetExecHook(std::function<int(QDialog *dialog)> hook);

} // namespace Dialogs
