// The window's upload button against the simulated device, offscreen: the job runs on its worker
// thread while the window stays usable, the log grid shows the job's lines, the errors window opens
// with the error line, and both buttons come back. Closing the window during the job stops it first.
#include "base/paths.h"
#include "base/ui/dialogs.h"
#include "app/ui/mainwindow.h"
#include "report/ui/errorswindow.h"
#include "report/ui/loggrid.h"
#include "support/device.h"
#include "support/samplepackages.h"
#include "support/testsupport.h"

#include <QDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTextEdit>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QtTest>

namespace {

template<typename T> T *Child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QString::fromLatin1(name));
}

// Every message box and modal dialog is answered at once and remembered.
struct DialogRecorder {
    DialogRecorder()
    {
        Dialogs::SetMessageHook([this](const QString &text) { messages << text; });
        Dialogs::SetExecHook([this](QDialog *dialog) {
            dialogs << dialog->objectName();
            return int(QDialog::Accepted);
        });
    }
    ~DialogRecorder()
    {
        Dialogs::SetMessageHook({});
        Dialogs::SetExecHook({});
    }
    QStringList messages;
    QStringList dialogs;
};

bool WriteFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

class TestItGuiUpload : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void uploadButtonRunsTheJob();
    void closingDuringTheJobStopsItCleanly();
    void rootlessDeviceThroughTheWindow();
    void cleanupTestCase();

private:
    ScopedXdgDirs m_xdg;
    QTemporaryDir m_files;
    std::unique_ptr<SimulatedDevice> m_device;
};

void TestItGuiUpload::initTestCase()
{
    QVERIFY(m_files.isValid());
    m_device = std::make_unique<SimulatedDevice>();
    QVERIFY2(m_device->Start(), qPrintable(m_device->ErrorText()));
    // The saved settings point at the device through the tunnel route.
    QVERIFY(QDir().mkpath(AppPaths::ConfigDir()));
    QVERIFY(WriteFile(AppPaths::SettingsFile(),
                      QStringLiteral("[Main]\niport=%1\nwifi-ip=192.0.2.1\ndirectconnect=0\ntunnel=true {port}\n")
                          .arg(m_device->Port())
                          .toUtf8()));
}

void TestItGuiUpload::cleanupTestCase()
{
    m_device.reset();
}

void TestItGuiUpload::uploadButtonRunsTheJob()
{
    const SampleBundle app = SamplePackages::WriteIpa(m_files.path(), QStringLiteral("Window"));
    QVERIFY(!app.ipaPath.isEmpty());
    const QString broken = m_files.path() + QStringLiteral("/broken.ipa");
    QVERIFY(WriteFile(broken, "not a zip"));
    const QString deb = SimulatedDevice::MakeDeb(m_files.path(), QStringLiteral("brelo-gui"), QStringLiteral("1.0"));
    const QString late = SimulatedDevice::MakeDeb(m_files.path(), QStringLiteral("brelo-late"), QStringLiteral("1.0"));
    QVERIFY(!deb.isEmpty() && !late.isEmpty());

    DialogRecorder recorder;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    Child<QLineEdit>(w, "Edit2")->setText(m_device->Password());
    for (const QString &path : {app.ipaPath, broken, deb})
        w.AddToUploadList(path);
    auto *upload = Child<QPushButton>(w, "FlatButton1");
    auto *companion = Child<QPushButton>(w, "FlatButton4");
    auto *tabz = Child<QTabBar>(w, "tabz");
    auto *loggrid = Child<LogGrid>(w, "loggrid");
    auto *errors = w.findChild<UploadErrorsWindow *>();
    QVERIFY(upload && companion && tabz && loggrid && errors);

    QSignalSpy finished(&w, &TBreloForm::actionFinished);
    QTest::mouseClick(upload, Qt::LeftButton);
    QVERIFY(!upload->isEnabled());
    QVERIFY(!companion->isEnabled());
    QTRY_COMPARE(upload->text(), QStringLiteral("Работаю..."));
    QCOMPARE(companion->text(), QStringLiteral("Инициализация через Brelo App"));
    // The window stays usable: the list takes a file, but the running job read its list at its start.
    w.AddToUploadList(late);
    QVERIFY(w.IsInUploadList(late));
    QVERIFY(Child<QLineEdit>(w, "Edit3")->isEnabled());

    QVERIFY(finished.wait(180000));
    QCOMPARE(recorder.messages, QStringList());
    QCOMPARE(recorder.dialogs, QStringList());

    // The log grid holds the job's lines in order, dpkg's output among them.
    const QStringList log = loggrid->CopyText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    const QStringList head{QStringLiteral("Распаковка: Window.ipa"), QStringLiteral("Распакован успешно: Window.ipa"),
                           QStringLiteral("Распаковка: broken.ipa"),
                           QStringLiteral("Ошибка при распаковке broken.ipa, файл будет пропущен"),
                           QStringLiteral("- - -")};
    QCOMPARE(log.mid(0, head.size()), head);
    QVERIFY(log.contains(QStringLiteral("Установка: /etc/") + QFileInfo(deb).fileName()));
    QVERIFY2(log.filter(QStringLiteral("Setting up brelo-gui (1.0)")).size() == 1, qPrintable(log.join('\n')));
    QCOMPARE(log.last(), QStringLiteral("Выполнено!"));
    QCOMPARE(tabz->currentIndex(), 1);
    QCOMPARE(Child<QTreeWidget>(w, "logtree")->topLevelItemCount(), 0);

    // The errors window opened by itself, with its one line.
    QVERIFY(errors->isVisible());
    QCOMPARE(errors->ErrorLineCount(), 1);
    QCOMPARE(errors->findChild<QTextEdit *>(QStringLiteral("ErrMemo"))->toPlainText(),
             QStringLiteral("Ошибка при распаковке broken.ipa, файл будет пропущен\n"));

    QVERIFY(upload->isEnabled());
    QVERIFY(companion->isEnabled());
    QCOMPARE(upload->text(), QStringLiteral("Залить выбранные файлы"));
    QCOMPARE(companion->text(), QStringLiteral("Инициализация через Brelo App"));

    QCOMPARE(SamplePackages::CheckBundle(*m_device, app), QString());
    QVERIFY(m_device->IsPackageInstalled(QStringLiteral("brelo-gui")));
    QVERIFY(!m_device->IsPackageInstalled(QStringLiteral("brelo-late")));
    QVERIFY(!QFileInfo::exists(AppPaths::StagingDir()));
    errors->close();
}

// Closed while the job waits to connect, with the bundle already unpacked: the job stops without
// any report of a failure, the staging folder goes, nothing reaches the device, and the window closes.
void TestItGuiUpload::closingDuringTheJobStopsItCleanly()
{
    QVERIFY(QDir().mkpath(m_files.path() + QStringLiteral("/closing")));
    const SampleBundle app = SamplePackages::WriteIpa(m_files.path() + QStringLiteral("/closing"),
                                                      QStringLiteral("Closing"));
    QVERIFY(!app.ipaPath.isEmpty());

    DialogRecorder recorder;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    Child<QLineEdit>(w, "Edit2")->setText(m_device->Password());
    w.AddToUploadList(app.ipaPath);
    auto *loggrid = Child<LogGrid>(w, "loggrid");
    QSignalSpy closed(&w, &TBreloForm::formClosed);
    QTest::mouseClick(Child<QPushButton>(w, "FlatButton1"), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(loggrid->CopyText().endsWith(QStringLiteral("- - -\r\n")), 60000);
    // the job's own folder below the staging root holds the unpacked bundle
    QStringList unpacked;
    QDirIterator staged(AppPaths::StagingDir(), QDir::Files, QDirIterator::Subdirectories);
    while (staged.hasNext())
        unpacked << staged.next().mid(AppPaths::StagingDir().size());
    QVERIFY2(
        unpacked.filter(QRegularExpression(QStringLiteral("^/[0-9]+-[0-9]+-[0-9a-f]+/1/Closing\\.app/Closing$"))).size()
            == 1,
        qPrintable(unpacked.join(QLatin1Char('\n'))));

    QVERIFY(w.close());
    QCOMPARE(closed.size(), 1);
    QVERIFY(!w.ActionRunning());
    QVERIFY(!QFileInfo::exists(AppPaths::StagingDir()));
    QVERIFY(!loggrid->CopyText().contains(QStringLiteral("Ошибка")));
    QCOMPARE(recorder.messages, QStringList());
    QCOMPARE(recorder.dialogs, QStringList());
    QVERIFY(!QFileInfo::exists(m_device->Path(QStringLiteral("/Applications/Closing.app"))));
}

// A device of a current jailbreak, with nothing set beyond the password: root is refused, mobile
// gets root through sudo, and the tree shows the paths below /var/jb that the files go to.
void TestItGuiUpload::rootlessDeviceThroughTheWindow()
{
    SimulatedDevice::Options options;
    options.rootless = true;
    SimulatedDevice device(options);
    QVERIFY2(device.Start(), qPrintable(device.ErrorText()));
    QVERIFY(QDir().mkpath(m_files.path() + QStringLiteral("/rootless")));
    const SampleBundle app = SamplePackages::WriteIpa(m_files.path() + QStringLiteral("/rootless"),
                                                      QStringLiteral("Jailed"));
    QVERIFY(!app.ipaPath.isEmpty());

    DialogRecorder recorder;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    Child<QLineEdit>(w, "Edit1")->setText(QString::number(device.Port()));
    Child<QLineEdit>(w, "Edit2")->setText(device.Password());
    w.AddToUploadList(app.ipaPath);
    auto *tree = Child<QTreeWidget>(w, "logtree");
    auto *loggrid = Child<LogGrid>(w, "loggrid");
    QVERIFY(tree && loggrid);
    // What the tree shows when it comes to the front for the uploads.
    QStringList shownPaths;
    connect(Child<QTabBar>(w, "tabz"), &QTabBar::currentChanged, this, [&shownPaths, tree](int index) {
        if (index != 0)
            return;
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            for (int column = 0; column < tree->columnCount(); ++column)
                if ((*it)->text(column).contains(QLatin1String("Applications/")))
                    shownPaths << (*it)->text(column);
    });

    QSignalSpy finished(&w, &TBreloForm::actionFinished);
    QTest::mouseClick(Child<QPushButton>(w, "FlatButton1"), Qt::LeftButton);
    QVERIFY(finished.wait(180000));
    QCOMPARE(recorder.messages, QStringList());
    QCOMPARE(recorder.dialogs, QStringList());

    const QStringList log = loggrid->CopyText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QVERIFY2(log.contains(QStringLiteral("Вход под mobile (права root через sudo)...")), qPrintable(log.join('\n')));
    QVERIFY(log.contains(QStringLiteral("Регистрация иконки: /var/jb/Applications/Jailed.app")));
    QCOMPARE(log.last(), QStringLiteral("Выполнено!"));
    QVERIFY(!w.findChild<UploadErrorsWindow *>()->isVisible());
    QCOMPARE(SamplePackages::CheckBundle(device, app), QString());
    QCOMPARE(device.UicacheCalls(), QStringList{QStringLiteral("-p /var/jb/Applications/Jailed.app")});

    QVERIFY(!shownPaths.isEmpty());
    for (const QString &path : std::as_const(shownPaths))
        QVERIFY2(path.startsWith(QLatin1String("/var/jb/Applications/Jailed.app/")), qPrintable(path));
}

QTEST_MAIN(TestItGuiUpload)
#include "tst_it_gui_upload.moc"
