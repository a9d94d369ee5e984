// Reports made on the worker thread reach the UI thread in order; the two dialogs block the worker
// until the UI has closed them; calls made on the UI thread run at once.
#include "base/ui/dialogs.h"
#include "report/ui/errordetailsdialog.h"
#include "report/ui/loggrid.h"
#include "report/ui/queuedreporter.h"
#include "report/transferplan.h"
#include "report/ui/transfertree.h"
#include "support/testsupport.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>

namespace {

bool OnUiThread()
{
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Records like RecordingReporter, notes any call that arrives off the UI thread, and shows the
// error details in the real dialog, closed by its button a moment later as a user would.
class UiSideReporter : public RecordingReporter {
public:
    std::atomic_bool offUiThread{false};
    std::atomic_bool detailsClosed{false};
    std::atomic_bool messageClosed{false};
    ErrorDetailsDialog dialog;

    void AddLogLine(const QString &text) override
    {
        Check();
        RecordingReporter::AddLogLine(text);
    }
    void AddErrorLine(const QString &text, int severity) override
    {
        Check();
        RecordingReporter::AddErrorLine(text, severity);
    }
    void AddFileNodes(const TransferPlan &plan) override
    {
        Check();
        RecordingReporter::AddFileNodes(plan);
    }
    void ShowUploadProgress(int p) override
    {
        Check();
        RecordingReporter::ShowUploadProgress(p);
    }
    void ShowErrorDetails(const QString &text) override
    {
        Check();
        RecordingReporter::ShowErrorDetails(text);
        dialog.ShowErrorDetails(text);
        detailsClosed = true;
    }
    void ShowMessage(const QString &text) override
    {
        Check();
        RecordingReporter::ShowMessage(text);
        Dialogs::ShowMessage(nullptr, text);
        messageClosed = true;
    }

private:
    void Check()
    {
        if (!OnUiThread())
            offUiThread = true;
    }
};

// Hands the reports to the real widgets, as the main window does.
class WidgetReporter : public RecordingReporter {
public:
    LogGrid grid;
    TransferTree tree;
    void AddLogLine(const QString &text) override { grid.AddLogLine(text); }
    void ResetLog() override { grid.ResetLog(); }
    void ShowUnzipProgress(int p) override { grid.ShowUnzipProgress(p); }
    void ClearTree() override { tree.ClearTree(); }
    void AddPackageNode(const QString &name, const QString &folder) override { tree.AddPackageNode(name, folder); }
    void AddFileNodes(const TransferPlan &plan) override { tree.AddFileNodes(plan); }
    void ExpandTree() override { tree.ExpandTree(); }
    void SetCurrentUploadNode(int i) override { tree.SetCurrentUploadNode(i); }
    void ShowUploadProgress(int p) override { tree.ShowUploadProgress(p); }
    void DeleteFileNode(int i) override { tree.DeleteFileNode(i); }
};

// Runs the work on a second thread while this (the UI) thread keeps handling events, as the window's
// does. False when the worker did not finish.
bool RunOnWorker(const std::function<void()> &work)
{
    // QThread::create wraps the work in a new, unstarted thread, and the unique_ptr owns it so a
    // finished worker is destroyed on return.
    std::unique_ptr<QThread> worker(QThread::create(work));
    worker->start();
    // qWaitFor keeps handling UI-thread events while it polls, so queued reports are delivered and
    // blocking dialogs get closed during the wait. A plain join would deadlock as soon as the
    // worker waits for the UI. The limit is 20000 ms.
    if (!QTest::qWaitFor([&] { return worker->isFinished(); }, 20000)) {
        worker.release(); // a stuck thread cannot be destroyed; the test fails anyway
        return false;
    }
    return true;
}

} // namespace

class TestQueuedReporter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void cleanup();
    void workerCallsArriveInOrder();
    void uiThreadCallsRunAtOnce();
    void workerDrivesTheRealWidgets();
};

void TestQueuedReporter::cleanup()
{
    // QtTest calls cleanup after every test function, so hooks installed by one test never reach
    // the dialogs of the next.
    Dialogs::SetExecHook({});
    Dialogs::SetMessageHook({});
}

void TestQueuedReporter::workerCallsArriveInOrder()
{
    QObject context; // lives on the UI thread, like the main window
    UiSideReporter target;
    // Every report is routed through the queued reporter to target. The test expects each one to
    // reach target on the thread of context, which is why offUiThread must stay false.
    QueuedReporter queued(target, &context);

    // The details dialog runs its real modal loop and is closed by its button.
    Dialogs::SetExecHook([](QDialog *dialog) {
        // The zero-delay timer fires only once exec has started its own event loop, so the click
        // lands on a dialog that is really running modally. The dialog object is the timer's
        // context, so if the dialog is gone the click is dropped.
        QTimer::singleShot(0, dialog, [dialog] {
            QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("FlatButton5")), Qt::LeftButton);
        });
        return dialog->exec();
    });
    // The message box is answered after the UI thread has handled a few more events.
    Dialogs::SetMessageHook([](const QString &) {
        // Each hooked message box spins one nested loop that quits after one pass of pending
        // events. This lets the UI thread deliver more work before ShowMessage returns, while the
        // worker must still be waiting.
        QEventLoop loop;
        QTimer::singleShot(0, &loop, &QEventLoop::quit);
        loop.exec();
    });

    // One local file below the package folder "/s/Demo.app/", its device path, and no DEB
    // packages. The plan therefore holds exactly one file node, recorded as "tree:files:1".
    const TPaths paths{{QStringLiteral("/s/Demo.app/Demo")}, {QStringLiteral("/Applications/Demo.app/Demo")}, {}};
    QVERIFY(RunOnWorker([&] {
        queued.ClearUploadErrors();
        queued.MarkBusy();
        queued.SwitchTab(1);
        queued.ResetLog();
        // Fifty reports in a row check that a burst of queued calls keeps its order.
        for (int i = 0; i < 50; ++i)
            queued.AddLogLine(QStringLiteral("line %1").arg(i));
        queued.ShowUnzipProgress(7);
        queued.ClearTree();
        queued.AddPackageNode(QStringLiteral("Demo.ipa"), QStringLiteral("/s/Demo.app/"));
        queued.AddFileNodes(
            MakeTransferPlan({{QStringLiteral("Demo.ipa"), QStringLiteral("/s/Demo.app/"), {}}}, paths));
        queued.ExpandTree();
        queued.SetCurrentUploadNode(0);
        queued.ShowUploadProgress(100);
        queued.DeleteFileNode(0);
        queued.AddErrorLine(QStringLiteral("Ошибка при закачке: /x"), 2);
        queued.ShowErrorDetails(QStringLiteral("details text"));
        // The worker reads the flag right after ShowErrorDetails returns. It is "yes" only if the
        // call waited until the UI thread had run and closed the dialog.
        queued.AddLogLine(QStringLiteral("details closed before return: ") + (target.detailsClosed ? "yes" : "no"));
        queued.ShowMessage(QStringLiteral("message text"));
        // The same check for the message box: messageClosed is set on the UI thread only after
        // Dialogs::ShowMessage has returned.
        queued.AddLogLine(QStringLiteral("message closed before return: ") + (target.messageClosed ? "yes" : "no"));
        queued.ShowUploadErrors();
        queued.RestoreActionButtons();
    }));

    // The expected list mirrors the worker's calls one for one, in the same order. Any reordering
    // or lost call makes the comparison fail.
    QStringList expected{QStringLiteral("errors:clear"), QStringLiteral("busy"), QStringLiteral("tab:1"),
                         QStringLiteral("reset")};
    for (int i = 0; i < 50; ++i)
        expected << QStringLiteral("log:line %1").arg(i);
    expected << QStringLiteral("unzip:7") << QStringLiteral("tree:clear")
             << QStringLiteral("tree:package:Demo.ipa|/s/Demo.app/") << QStringLiteral("tree:files:1")
             << QStringLiteral("tree:expand") << QStringLiteral("tree:current:0") << QStringLiteral("tree:progress:100")
             << QStringLiteral("tree:delete:0") << QStringLiteral("err:2:Ошибка при закачке: /x")
             << QStringLiteral("details:details text") << QStringLiteral("log:details closed before return: yes")
             << QStringLiteral("msg:message text") << QStringLiteral("log:message closed before return: yes")
             << QStringLiteral("errors:show") << QStringLiteral("restore");
    // QTRY_COMPARE keeps processing events until its timeout, so reports still queued when the
    // worker finished are delivered before the comparison gives up.
    QTRY_COMPARE(target.events(), expected);
    QVERIFY(!target.offUiThread);
    // Clicking the button closed the real dialog, so it is hidden by now.
    QVERIFY(!target.dialog.isVisible());
}

void TestQueuedReporter::uiThreadCallsRunAtOnce()
{
    QObject context;
    UiSideReporter target;
    QueuedReporter queued(target, &context);
    // Both hooks return at once, because calls on the UI thread would otherwise run real modal
    // dialogs inside the test.
    Dialogs::SetExecHook([](QDialog *) { return int(QDialog::Accepted); });
    Dialogs::SetMessageHook([](const QString &) {});

    queued.AddLogLine(QStringLiteral("a"));
    queued.ShowErrorDetails(QStringLiteral("b")); // must not wait for itself
    queued.ShowMessage(QStringLiteral("c"));
    queued.DeleteFileNode(3);
    // No event loop has run in between.
    QCOMPARE(target.events(), (QStringList{QStringLiteral("log:a"), QStringLiteral("details:b"),
                                           QStringLiteral("msg:c"), QStringLiteral("tree:delete:3")}));
}

void TestQueuedReporter::workerDrivesTheRealWidgets()
{
    QObject context;
    WidgetReporter target;
    QueuedReporter queued(target, &context);
    target.grid.WriteHeader();
    const QString app = QStringLiteral("/s/unpacked/Demo.app/");
    // Two staged app files and one DEB. Only the DEB's device path is in the third list, so only
    // it counts as a DEB entry. The plan numbers the file nodes 0, 1 and 2 by their position in
    // the local list.
    const TPaths paths{{app + QStringLiteral("Demo"), app + QStringLiteral("Info.plist"), QStringLiteral("/p/t.deb")},
                       {QStringLiteral("/Applications/Demo.app/Demo"),
                        QStringLiteral("/Applications/Demo.app/Info.plist"), QStringLiteral("/etc/t.deb")},
                       {QStringLiteral("/etc/t.deb")}};

    QVERIFY(RunOnWorker([&] {
        queued.ResetLog();
        for (int i = 1; i <= 13; ++i)
            queued.AddLogLine(QStringLiteral("e%1").arg(i));
        queued.ShowUnzipProgress(45);
        queued.ClearTree();
        queued.AddPackageNode(QStringLiteral("Demo.ipa"), app);
        queued.AddPackageNode(QStringLiteral("t.deb"), QStringLiteral("/p/"));
        queued.AddFileNodes(MakeTransferPlan(
            {{QStringLiteral("Demo.ipa"), app, {}}, {QStringLiteral("t.deb"), QStringLiteral("/p/"), {}}}, paths));
        queued.ExpandTree();
        queued.SetCurrentUploadNode(0);
        queued.ShowUploadProgress(100);
        // Node 0 is deleted, yet node 1 is still found by index 1 below. Indices keep their plan
        // numbers rather than shifting after a delete.
        queued.DeleteFileNode(0);
        queued.SetCurrentUploadNode(1);
        queued.ShowUploadProgress(33);
    }));

    // Only the last report is awaited. Because delivery keeps order, every earlier report has
    // arrived once it shows, so the checks that follow need no retries.
    QTRY_COMPARE(TransferTree::NodeData(target.tree.FileNode(1)).Progress, 33);
    QCOMPARE(target.grid.rowCount(), 13);
    QCOMPARE(target.grid.EventText(12), QStringLiteral("e13"));
    // ShowUnzipProgress(45) lands on the last log row, which shows the percentage padded to three
    // digits.
    QCOMPARE(target.grid.ProgressText(12), QStringLiteral("045%"));
    QCOMPARE(target.tree.topLevelItemCount(), 2);
    QCOMPARE(target.tree.FileNode(0), nullptr);
    // Demo.ipa had two file nodes, Demo and Info.plist; deleting node 0 leaves one. t.deb keeps
    // its single node.
    QCOMPARE(target.tree.topLevelItem(0)->childCount(), 1);
    QCOMPARE(target.tree.topLevelItem(1)->childCount(), 1);
    QCOMPARE(TransferTree::NodeData(target.tree.FileNode(2)).DisplayName, QStringLiteral("t.deb"));
}

QTEST_MAIN(TestQueuedReporter)
#include "tst_queuedreporter.moc"
