#pragma once

#include "app/settings.h"
#include "envcheck/applecomponents.h"
#include "report/reporter.h"

#include <QStringList>
#include <QWidget>

#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;
class ErrorDetailsDialog;
class LogGrid;
class PackageInfoDialog;
class QueuedReporter;
class TransferTree;
class TWorkThread;
class UploadErrorsWindow;
class UploadGrid;
enum class ActionKind;

// The main window: the upload list, the connection settings, the two action buttons and the log
// area. It keeps settings.ini in step with its boxes and shows everything an action reports (it is
// the action's Reporter, on the UI thread).
class TBreloForm final : public QWidget, public Reporter {
    Q_OBJECT
public:
    static constexpr int kClientWidth = 582;
    static constexpr int kClientHeight = 615;

    // commandLineParams: this copy's own parameters (without the program path), put into the list.
    explicit TBreloForm(const QStringList &commandLineParams = {}, QWidget *parent = nullptr);
    ~TBreloForm() override;

    // The upload list (the grid's rows are the list).
    bool IsInUploadList(const QString &path) const;
    void AddToUploadList(const QString &path);
    void UpdateSizeLabel();

    // A second copy's hand-over: its whole command-line text, program path first.
    void ReceiveHandOver(const QString &text);

    // Reporter, on the UI thread
    void AddLogLine(const QString &text) override;
    void ResetLog() override;
    void ShowUnzipProgress(int percentDone) override;
    void ClearUploadErrors() override;
    void AddErrorLine(const QString &text, int severity) override;
    void ShowUploadErrors() override;
    void ShowErrorDetails(const QString &text) override;
    void ShowMessage(const QString &text) override;
    bool AskQuestion(const QString &text) override;
    void SwitchTab(int index) override;
    void MarkBusy() override;
    void RestoreActionButtons() override;
    void ClearTree() override;
    void AddPackageNode(const QString &fileName, const QString &localFolder) override;
    void AddFileNodes(const TransferPlan &plan) override;
    void ExpandTree() override;
    void SetCurrentUploadNode(int fileIndex) override;
    void ShowUploadProgress(int pctDone) override;
    void DeleteFileNode(int fileIndex) override;

    bool ActionRunning() const { return m_thread != nullptr; }

Q_SIGNALS:
    void formClosed();     // the window was closed; the program ends
    void actionFinished(); // an action's thread has ended and the buttons are idle again

protected:
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    void BuildControls();
    void FormCreate(const QStringList &commandLineParams);
    void FormClose();

    void Edit1Change(const QString &text);
    void Edit2Change(const QString &text);
    void Edit3Change(const QString &text);
    void directClick(bool checked);
    void tabzChange(int index);
    void infoClick();
    void FlatButton1Click();
    void FlatButton2Click();
    void FlatButton3Click();
    void FlatButton4Click();
    void fngridDblClick();
    void ShowSizePane(const QPoint &globalPos, const QString &path);
    void HideSizePane();

    void ReportWrite(bool written);
    void StartAction(ActionKind kind, QPushButton *pressed);
    void OnActionFinished();
    void StopAction(); // cancels a running action and waits for its end, serving events

    // controls, named as in the window's design
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *Label3 = nullptr;
    QLabel *Label4 = nullptr;
    QLabel *Label5 = nullptr;
    QPushButton *info = nullptr;
    UploadGrid *fngrid = nullptr;
    QLabel *sizepane = nullptr;
    QPushButton *FlatButton1 = nullptr;
    QPushButton *FlatButton2 = nullptr;
    QPushButton *FlatButton3 = nullptr;
    QPushButton *FlatButton4 = nullptr;
    QLineEdit *Edit1 = nullptr;
    QLineEdit *Edit2 = nullptr;
    QLineEdit *Edit3 = nullptr;
    QCheckBox *direct = nullptr;
    QTabBar *tabz = nullptr;
    TransferTree *logtree = nullptr;
    LogGrid *loggrid = nullptr;

    // the other windows, created after this one: TForm2, TForm3, TForm4
    ErrorDetailsDialog *m_errorDetails = nullptr;
    PackageInfoDialog *m_infoDialog = nullptr;
    UploadErrorsWindow *m_errorsWindow = nullptr;

    Settings m_settings;
    AppleComponents m_appleComponents; // the about box's look-up, run at each click
    bool m_settingUp = true;           // write failures of the set-up are not reported
    bool m_traceList = false;          // BRELO_TRACE_UPLOAD_LIST: print each listed path

    std::unique_ptr<QueuedReporter> m_reporter;
    TWorkThread *m_thread = nullptr;
    QPushButton *m_pressedButton = nullptr;
    bool m_closing = false;
};
