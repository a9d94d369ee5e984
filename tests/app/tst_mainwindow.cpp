/*
 * Drives the main window TBreloForm through Qt Test, each case inside fresh XDG folders from
 * ScopedXdgDirs so that settings, key and tunnel state start empty. MessageRecorder swaps the
 * dialog layer's message hook, so no box blocks and every text can be compared afterwards; its
 * optional callback runs while the window's action waits on that box, which lets tests inspect
 * buttons and focus in the middle of an action. FileContent, FileLines and WriteSettingsFile read
 * and seed the settings file directly, so a case can check both what the window shows and what it
 * wrote. The cases cover layout, stored values, input filtering, write failures, command-line
 * hand-over, and how a running action meets closing and destruction.
 */
#include "app/cmdline.h"
#include "app/passwordvault.h"
#include "app/settings.h"
#include "base/ui/dialogs.h"
#include "app/ui/mainwindow.h"
#include "support/device.h"
#include "support/testsupport.h"
#include "support/winefixture.h"
#include "transfer/tunnel.h"
#include "uploadlist/sizeformat.h"
#include "uploadlist/ui/uploadgrid.h"

#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTcpServer>
#include <QTreeWidget>
#include <QtTest>

namespace {
// Answers every message box at once and remembers its text.
class MessageRecorder {
public:
    // The hook is installed here and removed in the destructor, so a recorder covers exactly its
    // own scope. The lambda captures this, so the recorder must outlive every message the window
    // raises. The text is appended before onMessage runs, so a callback already sees its own
    // message in texts.
    explicit MessageRecorder(std::function<void(const QString &)> onMessage = {})
    {
        Dialogs::SetMessageHook([this, onMessage](const QString &text) {
            texts << text;
            if (onMessage)
                onMessage(text);
        });
    }
    // Clearing the hook keeps a later message from reaching this recorder once it is destroyed.
    ~MessageRecorder() { Dialogs::SetMessageHook({}); }
    QStringList texts;
};

// An empty array comes back whenever the file cannot be opened, for instance when it is absent or
// a directory stands at its path. Callers then compare against empty instead of failing inside the
// helper.
QByteArray FileContent()
{
    QFile f(AppPaths::SettingsFile());
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The config directory is created first because fresh XDG folders do not contain it yet. A QVERIFY
// failure here returns only from this helper, but it still marks the test as failed.
void WriteSettingsFile(const QByteArray &content)
{
    QDir().mkpath(AppPaths::ConfigDir());
    QFile f(AppPaths::SettingsFile());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// SkipEmptyParts drops the empty piece after the final newline and any blank lines. Counts such as
// the four lines in firstStartWritesSettings therefore count only real entries.
QStringList FileLines()
{
    return QString::fromUtf8(FileContent()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Matches on objectName and type together and yields null when either differs. That is why
// windowAndControls checks that every name exists before the typed lookups dereference the result.
template<typename T> T *Child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QString::fromLatin1(name));
}

// Label5 shows this prefix followed either by a dash or by FormatSize of the total, as the cases
// below compare.
const QString kSizePrefix = QStringLiteral("Размер выбранных файлов: \t ");
} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void windowAndControls();
    void firstStartWritesSettings();
    void storedValuesAtStart_data();
    void storedValuesAtStart();
    void emptyIpStaysEmpty();
    void portBoxTakesFiveDigits();
    void pastedLinesKeepFirstLine();
    void checkBoxWritesEachClick();
    void tabsSwitchLogArea();
    void aboutBox();
    void failedWriteAfterSetUpNamesFile();
    void failedWriteDuringSetUpIsSilent();
    void unreadablePasswordToldOnce();
    void commandLineParamsListed();
    void handOver();
    void actionDisablesBothButtons();
    void startingActionKeepsFocusOffEditBoxes_data();
    void startingActionKeepsFocusOffEditBoxes();
    void closingDuringActionStopsItFirst();
    void destroyingDuringActionStopsItFirst();
    void closingEndsTunnel();
};

void TestMainWindow::windowAndControls()
{
    ScopedXdgDirs xdg;
    TBreloForm w;
    // Size, minimum and maximum are equal, so the window cannot be resized; together with the
    // missing maximize hint this fixes the layout the later geometry checks rely on.
    QCOMPARE(w.size(), QSize(582, 615));
    QCOMPARE(w.minimumSize(), QSize(582, 615));
    QCOMPARE(w.maximumSize(), QSize(582, 615));
    QVERIFY(w.windowTitle().startsWith(QStringLiteral("Brelo Upload 2.3.3")));
    QVERIFY(!(w.windowFlags() & Qt::WindowMaximizeButtonHint));
    for (const char *name :
         {"Label1", "Label2", "Label3", "Label4", "Label5", "info", "sizepane", "Edit1", "Edit2", "Edit3", "direct",
          "tabz", "FlatButton1", "FlatButton2", "FlatButton3", "FlatButton4", "fngrid", "logtree", "loggrid"})
        QVERIFY2(w.findChild<QWidget *>(QString::fromLatin1(name)), name);
    QCOMPARE(Child<QLabel>(w, "Label1")->text(), QStringLiteral("Список файлов для загрузки:"));
    QCOMPARE(Child<QPushButton>(w, "FlatButton1")->text(), QStringLiteral("Залить выбранные файлы"));
    QCOMPARE(Child<QPushButton>(w, "FlatButton4")->text(), QStringLiteral("Инициализация через Brelo App"));
    QCOMPARE(Child<QCheckBox>(w, "direct")->toolTip(), QStringLiteral("Соединение не через USB"));
    QCOMPARE(Child<QLabel>(w, "Label5")->text(), kSizePrefix + QStringLiteral("-"));
    QVERIFY(Child<QLabel>(w, "sizepane")->isHidden());
    QCOMPARE(Child<QTabBar>(w, "tabz")->tabText(0), QStringLiteral("Закачки"));
    QCOMPARE(Child<QTabBar>(w, "tabz")->tabText(1), QStringLiteral("Лог"));
    QWidget *logtree = Child<QWidget>(w, "logtree");
    QWidget *loggrid = Child<QWidget>(w, "loggrid");
    // Both log views share one rectangle because the tab bar shows one of them at a time in the
    // same place; tabsSwitchLogArea checks the visibility half of this.
    QCOMPARE(logtree->geometry(), loggrid->geometry());
    QCOMPARE(logtree->size(), QSize(566, 208));
    auto *grid = Child<UploadGrid>(w, "fngrid");
    QCOMPARE(grid->size(), QSize(566, 240));
    // 14 plus 532 gives 546 of the grid's 566 pixels.
    QCOMPARE(grid->columnWidth(0), 14);
    QCOMPARE(grid->columnWidth(1), 532);
    // An empty list still shows one row, with no file row selected (-1) and the cursor in column
    // 1; handOver later finds five rows for five paths.
    QCOMPARE(grid->rowCount(), 1);
    QCOMPARE(grid->SelectedFileRow(), -1);
    QCOMPARE(grid->currentColumn(), 1);
    // Controls stand top to bottom in the window's order, inside the client area.
    QVERIFY(Child<QWidget>(w, "Label1")->y() < grid->y());
    QVERIFY(grid->geometry().bottom() < Child<QWidget>(w, "Label5")->y());
    QVERIFY(Child<QWidget>(w, "Edit1")->y() < Child<QWidget>(w, "Edit2")->y());
    QVERIFY(Child<QWidget>(w, "Edit2")->y() < Child<QWidget>(w, "Edit3")->y());
    QVERIFY(Child<QWidget>(w, "Edit3")->y() < Child<QWidget>(w, "direct")->y());
    QVERIFY(Child<QWidget>(w, "tabz")->geometry().bottom() < logtree->y());
    QVERIFY(w.rect().contains(logtree->geometry()));
}

void TestMainWindow::firstStartWritesSettings()
{
    ScopedXdgDirs xdg;
    // The file must be absent before construction, so the four lines below are what a first start
    // writes.
    QVERIFY(!QFile::exists(AppPaths::SettingsFile()));
    MessageRecorder messages;
    TBreloForm w;
    QCOMPARE(Child<QLineEdit>(w, "Edit1")->text(), QStringLiteral("1022"));
    QCOMPARE(Child<QLineEdit>(w, "Edit2")->text(), QStringLiteral("tundra"));
    QCOMPARE(Child<QLineEdit>(w, "Edit2")->echoMode(), QLineEdit::Password);
    QCOMPARE(Child<QLineEdit>(w, "Edit3")->text(), QStringLiteral("192.168.0.2"));
    QVERIFY(!Child<QCheckBox>(w, "direct")->isChecked());

    const QStringList lines = FileLines();
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0), QStringLiteral("[Main]"));
    QCOMPARE(lines.at(1), QStringLiteral("iport=1022"));
    // Only the protected form with its prefix is stored; ReadPassword below proves it decodes back
    // to the default.
    QVERIFY(lines.at(2).startsWith(QStringLiteral("rootpass=sodium:")));
    QCOMPARE(lines.at(3), QStringLiteral("wifi-ip=192.168.0.2"));
    QCOMPARE(Settings().ReadPassword(), QStringLiteral("tundra"));
    // Processing events lets any queued message arrive before the check that none came.
    QCoreApplication::processEvents();
    QVERIFY(messages.texts.isEmpty());
}

void TestMainWindow::storedValuesAtStart_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("directLine"); // the directconnect line afterwards, empty when absent

    // Both "1" and "True" count as checked, and the line is rewritten as -1. An unrecognised value
    // leaves the box unchecked and the line untouched. The last row, with CRLF line ends and no
    // directconnect key, expects no directconnect line to be added.
    QTest::newRow("directconnect 1") << QByteArray("[Main]\ndirectconnect=1\n") << true << "tundra"
                                     << "directconnect=-1";
    QTest::newRow("directconnect true") << QByteArray("[Main]\ndirectconnect=True\n") << true << "tundra"
                                        << "directconnect=-1";
    QTest::newRow("directconnect neither") << QByteArray("[Main]\ndirectconnect=maybe\n") << false << "tundra"
                                           << "directconnect=maybe";
    QTest::newRow("plain password of an earlier version")
        << QByteArray("[Main]\r\nrootpass=alpine\r\n") << false << "alpine"
        << "";
}

void TestMainWindow::storedValuesAtStart()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, checked);
    QFETCH(QString, password);
    QFETCH(QString, directLine);
    ScopedXdgDirs xdg;
    WriteSettingsFile(content);
    TBreloForm w;
    QCOMPARE(Child<QCheckBox>(w, "direct")->isChecked(), checked);
    QCOMPARE(Child<QLineEdit>(w, "Edit2")->text(), password);
    const QString text = QString::fromUtf8(FileContent());
    // In every row the plain password must not follow rootpass=, so both the default and a plain
    // value from older files end up stored only in protected form.
    QVERIFY2(!text.contains(QStringLiteral("rootpass=") + password), qPrintable(text));
    QCOMPARE(Settings().ReadPassword(), password);
    const QStringList direct = FileLines().filter(QStringLiteral("directconnect"));
    // An empty directLine means the filtered list must be empty, i.e. start adds no directconnect
    // line when the file had none.
    QCOMPARE(direct, directLine.isEmpty() ? QStringList() : QStringList{directLine});
}

void TestMainWindow::emptyIpStaysEmpty()
{
    ScopedXdgDirs xdg;
    {
        TBreloForm w;
        // Clearing the box writes the empty value at once; the second window proves an empty
        // stored address is kept rather than replaced by the default.
        Child<QLineEdit>(w, "Edit3")->clear();
        QVERIFY(FileLines().contains(QStringLiteral("wifi-ip=")));
    }
    TBreloForm again;
    QCOMPARE(Child<QLineEdit>(again, "Edit3")->text(), QString());
}

void TestMainWindow::portBoxTakesFiveDigits()
{
    ScopedXdgDirs xdg;
    TBreloForm w;
    QLineEdit *port = Child<QLineEdit>(w, "Edit1");
    port->clear();
    // Only digits are accepted, and at most five of them. From "1a2b34-567" the box keeps 1, 2, 3,
    // 4 and 5, then rejects 6 and 7; each accepted change is saved.
    QTest::keyClicks(port, QStringLiteral("1a2b34-567"));
    QCOMPARE(port->text(), QStringLiteral("12345"));
    QCOMPARE(Settings().Read(SettingKeys::iport), QStringLiteral("12345"));
}

void TestMainWindow::pastedLinesKeepFirstLine()
{
    ScopedXdgDirs xdg;
    MessageRecorder messages;
    TBreloForm w;
    QLineEdit *ip = Child<QLineEdit>(w, "Edit3");
    ip->clear();
    // The second line looks like another settings key. Keeping only the first line means it can
    // never reach the file, which the unchanged tunnel default confirms.
    QGuiApplication::clipboard()->setText(QStringLiteral("10.0.0.7\ntunnel=evil"));
    ip->paste();
    QCOMPARE(ip->text(), QStringLiteral("10.0.0.7"));
    QCOMPARE(Settings().Read(SettingKeys::wifiIp), QStringLiteral("10.0.0.7"));
    QCOMPARE(Settings().Read(SettingKeys::tunnel), QStringLiteral("iproxy {port}:22"));
    QVERIFY(messages.texts.isEmpty());
}

void TestMainWindow::checkBoxWritesEachClick()
{
    ScopedXdgDirs xdg;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCheckBox *direct = Child<QCheckBox>(w, "direct");
    // The click lands five pixels from the left edge at half height, where the indicator is drawn,
    // so it toggles the box. Checked is saved as -1 and unchecked as 0.
    QTest::mouseClick(direct, Qt::LeftButton, {}, QPoint(5, direct->height() / 2));
    QCOMPARE(Settings().Read(SettingKeys::directconnect), QStringLiteral("-1"));
    QTest::mouseClick(direct, Qt::LeftButton, {}, QPoint(5, direct->height() / 2));
    QCOMPARE(Settings().Read(SettingKeys::directconnect), QStringLiteral("0"));
}

void TestMainWindow::tabsSwitchLogArea()
{
    ScopedXdgDirs xdg;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QTabBar *tabz = Child<QTabBar>(w, "tabz");
    QWidget *logtree = Child<QWidget>(w, "logtree");
    QWidget *loggrid = Child<QWidget>(w, "loggrid");
    // Tab 0 shows logtree and tab 1 shows loggrid. Both mouse clicks and the SwitchTab call below
    // must keep the tab index and the visible view in step.
    QCOMPARE(tabz->currentIndex(), 0);
    QVERIFY(logtree->isVisible() && !loggrid->isVisible());

    QTest::mouseClick(tabz, Qt::LeftButton, {}, tabz->tabRect(1).center());
    QVERIFY(!logtree->isVisible() && loggrid->isVisible());
    QTest::mouseClick(tabz, Qt::LeftButton, {}, tabz->tabRect(0).center());
    QVERIFY(logtree->isVisible() && !loggrid->isVisible());

    w.SwitchTab(1); // as an action does
    QCOMPARE(tabz->currentIndex(), 1);
    QVERIFY(!logtree->isVisible() && loggrid->isVisible());
}

void TestMainWindow::aboutBox()
{
    ScopedXdgDirs xdg;
    QTemporaryDir prefix;
    ScopedEnvironmentVariable winePrefix("WINEPREFIX", QFile::encodeName(prefix.path()));
    MessageRecorder messages;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // The version text is appended directly after this label, with CRLF pairs separating the
    // lines. An empty prefix gives the bare label.
    const QString label = QStringLiteral("Brelo Upload 2.3.3\r\n\r\nВерсия iTunes: ");

    // No prefix content at all: the label with nothing after it.
    QTest::mouseClick(Child<QPushButton>(w, "info"), Qt::LeftButton);
    QCOMPARE(messages.texts, QStringList{label});

    // iTunes installed meanwhile: the next click looks again.
    QVERIFY(WriteWinePrefix(prefix.path(), true,
                            "[Software\\\\Wow6432Node\\\\Microsoft\\\\Windows\\\\CurrentVersion] 1\n"
                            "\"ProgramFilesDir\"=\"C:\\\\Program Files (x86)\"\n\n"
                            "[Software\\\\Wow6432Node\\\\Apple Computer, Inc.\\\\iTunes] 1\n"
                            "\"ProgramFolder\"=\"iTunes\\\\\"\n",
                            {{QStringLiteral("drive_c/Program Files (x86)/iTunes/iTunes.exe"),
                              PeFileWithVersion(SimpleVersion(QStringLiteral("12.13.2.3")))}}));
    QTest::mouseClick(Child<QPushButton>(w, "info"), Qt::LeftButton);
    // Two texts show the second click reads the prefix anew instead of reusing the first result.
    QCOMPARE(messages.texts, (QStringList{label, label + QStringLiteral("12.13.2.3")}));
}

void TestMainWindow::failedWriteAfterSetUpNamesFile()
{
    ScopedXdgDirs xdg;
    MessageRecorder messages;
    TBreloForm w;
    QVERIFY(messages.texts.isEmpty());
    // The file turns into something that can be neither read nor replaced.
    QVERIFY(QFile::remove(AppPaths::SettingsFile()));
    // A directory at the file's path makes every later write fail.
    QVERIFY(QDir().mkpath(AppPaths::SettingsFile()));
    QLineEdit *ip = Child<QLineEdit>(w, "Edit3");
    ip->setText(QStringLiteral("10.0.0.9"));
    // One failed change gives one message naming the file, and the box keeps what was typed. The
    // unchanged count at the retry below shows a successful write raises nothing.
    QCOMPARE(messages.texts.size(), 1);
    QVERIFY(messages.texts.first().contains(AppPaths::SettingsFile()));
    QCOMPARE(ip->text(), QStringLiteral("10.0.0.9"));
    // The next change tries again and succeeds once the file can be written.
    QVERIFY(QDir().rmdir(AppPaths::SettingsFile()));
    ip->setText(QStringLiteral("10.0.0.10"));
    QCOMPARE(messages.texts.size(), 1);
    QCOMPARE(Settings().Read(SettingKeys::wifiIp), QStringLiteral("10.0.0.10"));
}

void TestMainWindow::failedWriteDuringSetUpIsSilent()
{
    ScopedXdgDirs xdg;
    // Here the directory exists before construction, so the window's first write of its defaults
    // fails; that failure must raise no message while the window still shows its defaults.
    QVERIFY(QDir().mkpath(AppPaths::SettingsFile()));
    MessageRecorder messages;
    TBreloForm w;
    QCoreApplication::processEvents();
    QVERIFY(messages.texts.isEmpty());
    QCOMPARE(Child<QLineEdit>(w, "Edit1")->text(), QStringLiteral("1022"));
    QCOMPARE(Child<QLabel>(w, "Label5")->text(), kSizePrefix + QStringLiteral("-"));
}

void TestMainWindow::unreadablePasswordToldOnce()
{
    ScopedXdgDirs xdg;
    QString foreign;
    {
        QTemporaryDir otherAccount;
        // The key lives in a folder that is deleted when this block ends, so the vault the window
        // uses cannot undo this value.
        QVERIFY(PasswordVault(otherAccount.filePath("password.key")).Protect(QStringLiteral("secret"), &foreign));
    }
    WriteSettingsFile("[Main]\nrootpass=" + foreign.toLatin1() + "\n");
    MessageRecorder messages;
    TBreloForm w;
    w.show();
    QLineEdit *password = Child<QLineEdit>(w, "Edit2");
    // The box stays empty instead of showing the undecoded value. QTRY_COMPARE waits because the
    // message may come only after show; the later processEvents confirms there is no second one.
    QCOMPARE(password->text(), QString());
    QTRY_COMPARE(messages.texts.size(), 1);
    QVERIFY(messages.texts.first().contains(QStringLiteral("пароль")));
    // The message must not echo the protected value.
    QVERIFY(!messages.texts.first().contains(foreign));
    QCoreApplication::processEvents();
    QCOMPARE(messages.texts.size(), 1);
    // The stored value stays until the user types a new password.
    QCOMPARE(Settings().Read(SettingKeys::rootpass), foreign);
    // Typing replaces the foreign value, and ReadPassword then decodes the new one.
    QTest::keyClicks(password, QStringLiteral("new"));
    QCOMPARE(Settings().ReadPassword(), QStringLiteral("new"));
}

void TestMainWindow::commandLineParamsListed()
{
    ScopedXdgDirs xdg;
    QTemporaryDir dir;
    const QString ipa = dir.filePath("a b.ipa");
    QFile f(ipa);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(1536, 'x'));
    f.close();
    MessageRecorder messages;
    // The parameters contain an empty string, which is skipped, and the same file twice, which is
    // listed once with one duplicate message. The missing relative file is still listed; only the
    // 1536-byte file counts toward the size label.
    TBreloForm w({ipa, QStringLiteral("notes.txt"), QString(), ipa});
    auto *grid = Child<UploadGrid>(w, "fngrid");
    QCOMPARE(grid->Paths(), (QStringList{ipa, QStringLiteral("notes.txt")}));
    QCOMPARE(messages.texts, QStringList{QStringLiteral("Уже есть в списке: \r\n") + ipa});
    QCOMPARE(Child<QLabel>(w, "Label5")->text(), kSizePrefix + FormatSize(1536));
}

void TestMainWindow::handOver()
{
    ScopedXdgDirs xdg;
    MessageRecorder messages;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    auto *grid = Child<UploadGrid>(w, "fngrid");

    const QStringList params{QStringLiteral("/tmp/Мои файлы/a b.ipa"), QStringLiteral("/tmp/q\"uote.deb"),
                             QStringLiteral("/tmp/notes.txt")};
    // BuildCommandLine quotes the pieces with spaces, Cyrillic letters and a quote mark, and
    // ReceiveHandOver must split the result back into exactly these three paths after dropping the
    // program path.
    w.ReceiveHandOver(BuildCommandLine(QStringLiteral("/usr/bin/brelo-upload"), params));
    QCOMPARE(grid->Paths(), params);
    QVERIFY(messages.texts.isEmpty());

    // The same path unquoted is one entry per piece; a listed path gets its message, the rest is added.
    w.ReceiveHandOver(QStringLiteral("prog /tmp/x y.deb /tmp/notes.txt"));
    QCOMPARE(grid->Paths(), (params + QStringList{QStringLiteral("/tmp/x"), QStringLiteral("y.deb")}));
    QCOMPARE(messages.texts, QStringList{QStringLiteral("Уже есть в списке: \r\n/tmp/notes.txt")});

    // No parameters: nothing added, the label is recomputed, a minimised window comes back.
    w.showMinimized();
    QLabel *label = Child<QLabel>(w, "Label5");
    label->setText(QStringLiteral("stale"));
    w.ReceiveHandOver(QStringLiteral("/usr/bin/brelo-upload"));
    // Five rows: the three quoted paths plus the two unquoted pieces; the duplicate notes.txt was
    // not added again.
    QCOMPARE(grid->rowCount(), 5);
    QCOMPARE(label->text(), kSizePrefix + QStringLiteral("-"));
    QVERIFY(!w.isMinimized());
}

void TestMainWindow::actionDisablesBothButtons()
{
    ScopedXdgDirs xdg;
    // The recorder is built before the window, so its callback reaches the window through this
    // pointer, which is set before any action can start.
    TBreloForm *form = nullptr;
    QStringList statesDuringAction;
    MessageRecorder messages([&](const QString &) {
        // The job waits on this box; meanwhile both buttons are disabled. MarkBusy marks the pressed one.
        auto *upload = Child<QPushButton>(*form, "FlatButton1");
        auto *companion = Child<QPushButton>(*form, "FlatButton4");
        // "0 0" records both buttons disabled while the job waits on its box.
        statesDuringAction << QStringLiteral("%1 %2").arg(upload->isEnabled()).arg(companion->isEnabled());
        form->MarkBusy();
        statesDuringAction << upload->text() + QLatin1Char(' ') + QString::number(upload->isEnabled());
        QTest::mouseClick(companion, Qt::LeftButton); // disabled: starts nothing
    });
    TBreloForm w;
    form = &w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Exactly one actionFinished signal means the click on the disabled companion button started
    // no second action.
    QSignalSpy finished(&w, &TBreloForm::actionFinished);
    auto *upload = Child<QPushButton>(w, "FlatButton1");
    auto *companion = Child<QPushButton>(w, "FlatButton4");
    // With an empty list the upload job stops at its first message. The action runs
    // asynchronously, so it is still running right after the click.
    QTest::mouseClick(upload, Qt::LeftButton);
    QVERIFY(w.ActionRunning());
    QVERIFY(!upload->isEnabled());
    QVERIFY(!companion->isEnabled());
    // Boxes are answered at once by the hook, so the 10-second limit leaves ample room.
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.size(), 1);
    QCOMPARE(messages.texts, QStringList{QStringLiteral("Выберите хотя бы один файл!")});
    QCOMPARE(statesDuringAction, (QStringList{QStringLiteral("0 0"), QStringLiteral("Работаю... 0")}));
    QVERIFY(!w.ActionRunning());
    // After the action both buttons are enabled again and MarkBusy's text is reset.
    QVERIFY(upload->isEnabled());
    QVERIFY(companion->isEnabled());
    QCOMPARE(upload->text(), QStringLiteral("Залить выбранные файлы"));
    QCOMPARE(companion->text(), QStringLiteral("Инициализация через Brelo App"));
}

void TestMainWindow::startingActionKeepsFocusOffEditBoxes_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("byKey");
    QTest::newRow("upload, clicked") << QStringLiteral("FlatButton1") << false;
    QTest::newRow("upload, space bar") << QStringLiteral("FlatButton1") << true;
    QTest::newRow("companion app, clicked") << QStringLiteral("FlatButton4") << false;
}

// The pressed button is disabled at once; the focus it had must not land in an edit box (the password
// box, all selected, would lose its text to the next key press and save that at once).
void TestMainWindow::startingActionKeepsFocusOffEditBoxes()
{
    QFETCH(QString, button);
    QFETCH(bool, byKey);
    ScopedXdgDirs xdg;
    // The companion action stops at its probe: a tunnel that never listens, on a closed port.
    QTcpServer closed;
    // Listening on an automatically chosen local port and closing it again yields a port number on
    // which nothing listens.
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const QByteArray port = QByteArray::number(closed.serverPort());
    closed.close();
    // The tunnel command exits at once, so the companion action's probe finds no listener and
    // stops with a message.
    WriteSettingsFile("[Main]\niport=" + port + "\ntunnel=true {port}\n");
    QStringList focusDuringAction;
    MessageRecorder messages([&](const QString &) {
        QWidget *focus = QApplication::focusWidget();
        focusDuringAction << (focus ? focus->objectName() : QStringLiteral("none"));
        // A key press now goes where the focus is: to the list, not into a box.
        if (focus)
            QTest::keyClick(focus, Qt::Key_X);
    });
    TBreloForm w;
    w.show();
    // Focus exists only in an active window; without this, focusWidget could be null and the
    // checks below would test nothing.
    QApplication::setActiveWindow(&w);
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QSignalSpy finished(&w, &TBreloForm::actionFinished);
    // Snapshot of the three boxes, compared after the action to prove the stray key press changed
    // none of them.
    const QStringList boxes{Child<QLineEdit>(w, "Edit1")->text(), Child<QLineEdit>(w, "Edit2")->text(),
                            Child<QLineEdit>(w, "Edit3")->text()};
    auto *pressed = w.findChild<QPushButton *>(button);
    QVERIFY(pressed);
    if (byKey) {
        // Focus is set with a keyboard reason, and QTRY_VERIFY waits until it takes effect, so the
        // space bar press really triggers the button.
        pressed->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(pressed->hasFocus());
        QTest::keyClick(pressed, Qt::Key_Space);
    } else {
        QTest::mouseClick(pressed, Qt::LeftButton);
    }
    QVERIFY(w.ActionRunning());
    QVERIFY(!pressed->isEnabled());
    QWidget *focus = QApplication::focusWidget();
    QVERIFY(focus);
    QVERIFY2(!qobject_cast<QLineEdit *>(focus), qPrintable(focus->objectName()));
    // Focus moves to the file list as soon as the pressed button is disabled.
    QCOMPARE(focus->objectName(), QStringLiteral("fngrid"));

    QVERIFY(finished.wait(10000));
    QCOMPARE(messages.texts.size(), 1); // the action's stop: empty list, or the tunnel's message
    QCOMPARE(focusDuringAction, QStringList{QStringLiteral("fngrid")});
    QCOMPARE((QStringList{Child<QLineEdit>(w, "Edit1")->text(), Child<QLineEdit>(w, "Edit2")->text(),
                          Child<QLineEdit>(w, "Edit3")->text()}),
             boxes);
    // The stored password must still equal the box's value from before the action.
    QCOMPARE(Settings().ReadPassword(), boxes.at(1));
}

void TestMainWindow::closingDuringActionStopsItFirst()
{
    ScopedXdgDirs xdg;
    MessageRecorder messages;
    TBreloForm w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // formClosed must fire exactly once, and the action must already have stopped by the time
    // close returns.
    QSignalSpy closed(&w, &TBreloForm::formClosed);
    QTest::mouseClick(Child<QPushButton>(w, "FlatButton1"), Qt::LeftButton);
    QVERIFY(w.ActionRunning());
    // Closed at once, before the action's first report has been handled.
    QVERIFY(w.close());
    QCOMPARE(closed.size(), 1);
    QVERIFY(!w.ActionRunning());
    QVERIFY(!w.isVisible());
}

void TestMainWindow::destroyingDuringActionStopsItFirst()
{
    ScopedXdgDirs xdg;
    MessageRecorder messages;
    auto w = std::make_unique<TBreloForm>();
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    QTest::mouseClick(Child<QPushButton>(*w, "FlatButton1"), Qt::LeftButton);
    QVERIFY(w->ActionRunning());
    // The job waits for its message box on this thread while the window goes away.
    w.reset();
    QVERIFY(messages.texts.size() <= 1);
}

void TestMainWindow::closingEndsTunnel()
{
    ScopedXdgDirs xdg;
    const int port = SimulatedDevice::FreePort();
    // A socat tunnel on a free port that forwards to port 9 on the local host; the window found
    // here was started by the test, not by the form.
    StartTunnel(QStringLiteral("socat TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork TCP:127.0.0.1:9"),
                QString::number(port));
    const TunnelHandle tunnel = FindTunnelWindow();
    QVERIFY(tunnel);
    QVERIFY(ProcessAlive(tunnel.pid));
    {
        TBreloForm w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY(w.close());
    }
    QVERIFY(!FindTunnelWindow());
    // QTRY because the tunnel process may end a little after the window closes.
    QTRY_VERIFY(!ProcessAlive(tunnel.pid));
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
