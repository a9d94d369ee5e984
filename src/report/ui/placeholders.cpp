// Placeholder bodies so the window can be built before the reporting widgets are; replaced by them.
#include "report/ui/queuedreporter.h"

// Stores the target reporter and the context but never uses them.
QueuedReporter::QueuedReporter(Reporter &target, QObject *context) : m_target(target), m_context(context) {}
// This body, like each one below it, ignores its arguments and does nothing, so reports sent
// through this reporter leave the window unchanged.
void QueuedReporter::AddLogLine(const QString &) {}
void QueuedReporter::ResetLog() {}
void QueuedReporter::ShowUnzipProgress(int) {}
void QueuedReporter::ClearUploadErrors() {}
void QueuedReporter::AddErrorLine(const QString &, int) {}
void QueuedReporter::ShowUploadErrors() {}
// Returns at once with no dialog shown, so a caller that expects to pause until the user closes it
// does not pause here.
void QueuedReporter::ShowErrorDetails(const QString &) {}
void QueuedReporter::ShowMessage(const QString &) {}
void QueuedReporter::SwitchTab(int) {}
void QueuedReporter::MarkBusy() {}
void QueuedReporter::RestoreActionButtons() {}
void QueuedReporter::ClearTree() {}
void QueuedReporter::AddPackageNode(const QString &, const QString &) {}
void QueuedReporter::AddFileNodes(const TPaths &) {}
void QueuedReporter::ExpandTree() {}
void QueuedReporter::SetCurrentUploadNode(int) {}
void QueuedReporter::ShowUploadProgress(int) {}
void QueuedReporter::DeleteFileNode(int) {}
