/*
 * Tests PackageInfoDialog as the window presents it. Dialogs hooks capture every message box text
 * in m_messages and replace the modal exec, so ShowFor runs without blocking. The exec hook counts
 * showings, shows the dialog and waits for it to be exposed. It then snapshots the table into
 * m_shown, runs the test's m_whileShown callback and rejects the dialog if it is still visible.
 * init builds a fresh parent widget and dialog for every test, and cleanup removes both hooks and
 * deletes them, so nothing carries over between tests.
 */
#include "base/ui/dialogs.h"
#include "support/zipwriter.h"
#include "uploadlist/plistfixtures.h"
#include "uploadlist/ui/infodialog.h"

#include <QFile>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Keys and values of the table, row by row, as two parallel lists.
struct Shown {
    QStringList keys;
    QStringList values;
};

// The placeholder text the dialog shows for a value that is not a plain string.
QString NotPlain()
{
    return QString::fromUtf8(PlistFixtures::kNotPlain);
}

} // namespace

class TestInfoDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void hasTheWindowsControls();
    void showsTheXmlPlist();
    void showsTheBinaryPlist();
    void anyPathThatIsNoIpaDoesNothing_data();
    void anyPathThatIsNoIpaDoesNothing();
    void failuresShowAMessageAndNoDialog_data();
    void failuresShowAMessageAndNoDialog();
    void doubleClickOnARowShowsItsXml_data();
    void doubleClickOnARowShowsItsXml();
    void doubleClickWithoutAPairSaysSo();
    void aSecondPackageReplacesEveryRow();
    void closeButtonEndsTheDialog();
    void anExternalEntityNeverShows();

private:
    QString WriteIpa(const QString &name, const QByteArray &infoPlist);
    // Rows of vle as the dialog shows them during its modal showing.
    Shown Rows() const;

    // Temporary directory holding each test's archives; it lives as long as the test object.
    QTemporaryDir m_dir;
    // Owned by m_main, so deleting m_main in cleanup deletes it too.
    PackageInfoDialog *m_dialog = nullptr;
    QWidget *m_main = nullptr;
    QStringList m_messages;
    // Number of times the exec hook ran; zero means ShowFor never reached the modal showing.
    int m_execs = 0;
    // Whether the window was exposed within the wait. The mouse tests check it because clicks sent
    // through the window handle need a mapped window.
    bool m_exposed = false;
    // Optional per-test action run while the dialog is shown, before the hook closes it; init
    // clears it.
    std::function<void(PackageInfoDialog *)> m_whileShown;
    // Snapshot taken inside the exec hook, so tests can check the rows after ShowFor has returned.
    Shown m_shown;
};

void TestInfoDialog::init()
{
    m_main = new QWidget;
    m_main->resize(800, 600);
    m_dialog = new PackageInfoDialog(m_main);
    m_messages.clear();
    m_execs = 0;
    m_whileShown = nullptr;
    m_shown = {};
    // Message boxes only record their text, so a test can count and compare them without any
    // window appearing.
    Dialogs::SetMessageHook([this](const QString &text) { m_messages << text; });
    Dialogs::SetExecHook([this](QDialog *dialog) {
        ++m_execs;
        dialog->show(); // what exec() would do first: the dialog's FormShow fills the grid
        m_exposed = QTest::qWaitForWindowExposed(dialog);
        m_shown = Rows();
        // m_dialog is passed, not the hook's argument; the tests rely on both being the same
        // dialog.
        if (m_whileShown)
            m_whileShown(m_dialog);
        // Only a dialog the action left open is rejected, so a result set by the close button
        // stays as it was.
        if (dialog->isVisible())
            dialog->done(QDialog::Rejected);
        // Returned as exec() would return it once the dialog is done.
        return dialog->result();
    });
}

void TestInfoDialog::cleanup()
{
    // Empty hooks restore the default behaviour, so later code does not record into a deleted test
    // state.
    Dialogs::SetMessageHook({});
    Dialogs::SetExecHook({});
    delete m_main;
    m_main = nullptr;
    // Only cleared here, since the dialog was deleted along with its parent.
    m_dialog = nullptr;
}

QString TestInfoDialog::WriteIpa(const QString &name, const QByteArray &infoPlist)
{
    const QString path = m_dir.filePath(name);
    // The folder entries come first, followed by the Info.plist inside Payload/Demo.app.
    if (!WriteZip(path, {ZipEntrySpec::Folder(QStringLiteral("Payload/")),
                         ZipEntrySpec::Folder(QStringLiteral("Payload/Demo.app/")),
                         ZipEntrySpec::File(QStringLiteral("Payload/Demo.app/Info.plist"), infoPlist)}))
        return {};
    return path;
}

Shown TestInfoDialog::Rows() const
{
    Shown shown;
    // The table is named "vle"; column 0 holds keys and column 1 holds values.
    const auto *vle = m_dialog->findChild<QTableWidget *>(QStringLiteral("vle"));
    for (int row = 0; row < vle->rowCount(); ++row) {
        shown.keys << vle->item(row, 0)->text();
        shown.values << vle->item(row, 1)->text();
    }
    return shown;
}

void TestInfoDialog::hasTheWindowsControls()
{
    QCOMPARE(m_dialog->objectName(), QStringLiteral("TForm3"));
    QCOMPARE(m_dialog->windowTitle(), QStringLiteral("Информация о приложении"));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(m_dialog->minimumSize(), m_dialog->maximumSize());
    auto *vle = m_dialog->findChild<QTableWidget *>(QStringLiteral("vle"));
    QVERIFY(vle);
    QCOMPARE(vle->columnCount(), 2);
    QCOMPARE(vle->horizontalHeaderItem(0)->text(), QStringLiteral("Параметр"));
    QCOMPARE(vle->horizontalHeaderItem(1)->text(), QStringLiteral("Значение"));
    // Compared with fixed widths the dialog sets up, not with widths derived from the contents.
    QCOMPARE(vle->columnWidth(0), 186);
    QCOMPARE(vle->columnWidth(1), 379);
    QCOMPARE(vle->horizontalHeader()->sectionResizeMode(0), QHeaderView::Interactive);
    // Cells cannot be edited.
    QCOMPARE(vle->editTriggers(), QAbstractItemView::NoEditTriggers);
    QVERIFY(vle->showGrid());
    auto *close = m_dialog->findChild<QPushButton *>(QStringLiteral("FlatButton5"));
    QVERIFY(close);
    QCOMPARE(close->text(), QStringLiteral("Закрыть"));
}

void TestInfoDialog::showsTheXmlPlist()
{
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Demo.ipa"), PlistFixtures::XmlInfoPlist()));
    QCOMPARE(m_execs, 1);
    QVERIFY(m_messages.isEmpty());
    // The dialog shows the same nine pairs the command prints, in order and with duplicates kept.
    // The empty string, the array and the nested dictionary show the placeholder.
    QCOMPARE(m_shown.keys, QStringList({"CFBundleIdentifier", "CFBundleDisplayName", "UIRequiresFullScreen",
                                        "LSRequiresIPhoneOS", "CFBundleSignature", "UIDeviceFamily", "CFBundleIcons",
                                        "CFBundleVersion", "CFBundleVersion"}));
    QCOMPARE(m_shown.values, QStringList({"com.example.demo", QStringLiteral("Демо"), "true", "false", NotPlain(),
                                          NotPlain(), NotPlain(), "42", "duplicate keys stay"}));
}

void TestInfoDialog::showsTheBinaryPlist()
{
    // A binary list in an upper-case .IPA lists, after conversion, the same six pairs the command
    // prints.
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Binary.IPA"), PlistFixtures::BinaryInfoPlist()));
    QCOMPARE(m_execs, 1);
    QVERIFY(m_messages.isEmpty());
    QCOMPARE(m_shown.keys, QStringList({"CFBundleIdentifier", "CFBundleName", "UIFileSharingEnabled",
                                        "UIStatusBarHidden", "UIDeviceFamily", "CFBundleVersion"}));
    QCOMPARE(m_shown.values,
             QStringList({"com.example.bin", QStringLiteral("Бинарь"), "true", "false", NotPlain(), "1.0"}));
}

void TestInfoDialog::anyPathThatIsNoIpaDoesNothing_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("deb") << "tool.deb";
    // An empty name gives an empty path, with no file written at all.
    QTest::newRow("empty row") << "";
    QTest::newRow("zip") << "Demo.zip";
}

void TestInfoDialog::anyPathThatIsNoIpaDoesNothing()
{
    QFETCH(QString, name);
    // even a readable archive with an Info.plist is left alone when its name does not end in .ipa
    const QString path = name.isEmpty() ? QString() : WriteIpa(name, PlistFixtures::XmlInfoPlist());
    m_dialog->ShowFor(path);
    // Neither a showing nor a message: a path not ending in .ipa is ignored silently.
    QCOMPARE(m_execs, 0);
    QVERIFY(m_messages.isEmpty());
}

void TestInfoDialog::failuresShowAMessageAndNoDialog_data()
{
    QTest::addColumn<QByteArray>("plist");
    QTest::addColumn<bool>("archive");
    QTest::addColumn<QString>("message"); // empty: no message box either
    // A plain text file that cannot be opened as an archive.
    QTest::newRow("archive cannot be opened") << QByteArray() << false << "Ошибка при распаковке";
    QTest::newRow("binary does not convert")
        << QByteArray("bplist00 broken") << true << "Ошибка при конвертировании binary в text";
    // An empty Info.plist neither shows the window nor raises a message.
    QTest::newRow("empty Info.plist") << QByteArray() << true << "";
    QTest::newRow("not XML") << QByteArray("{ CFBundleName = Demo; }") << true
                             << "Info.plist не является правильным XML";
    QTest::newRow("no dictionary") << QByteArray("<plist version=\"1.0\"></plist>") << true
                                   << "В Info.plist нет словаря (dict) верхнего уровня";
    // The key has no value after it, and the message names that key.
    QTest::newRow("odd children") << QByteArray("<plist><dict><key>a</key></dict></plist>") << true
                                  << "Словарь в Info.plist повреждён: у ключа «a» нет значения";
}

void TestInfoDialog::failuresShowAMessageAndNoDialog()
{
    QFETCH(QByteArray, plist);
    QFETCH(bool, archive);
    QFETCH(QString, message);
    // When archive is false, a text file is written at this path instead of an archive.
    QString path = m_dir.filePath(QStringLiteral("Broken.ipa"));
    if (archive) {
        path = WriteIpa(QStringLiteral("Broken.ipa"), plist);
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a zip archive");
    }
    m_dialog->ShowFor(path);
    // No failure reaches the modal showing.
    QCOMPARE(m_execs, 0);
    if (message.isEmpty()) {
        QVERIFY(m_messages.isEmpty());
    } else {
        QCOMPARE(m_messages.size(), 1);
        // Only the start is compared, so whatever the message adds after it is not checked.
        QVERIFY2(m_messages.first().startsWith(message), qPrintable(m_messages.first()));
    }
}

void TestInfoDialog::doubleClickOnARowShowsItsXml_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("text");
    // Rows index the XML fixture: 0 is CFBundleIdentifier, 2 UIRequiresFullScreen, 4
    // CFBundleSignature, 5 UIDeviceFamily and 6 CFBundleIcons. The message joins the key element
    // and the value element with CRLF. It writes the empty string as <string/> and nested values
    // on one line, without the file's whitespace.
    QTest::newRow("plain pair") << 0 << "<key>CFBundleIdentifier</key>\r\n<string>com.example.demo</string>";
    QTest::newRow("true") << 2 << "<key>UIRequiresFullScreen</key>\r\n<true/>";
    QTest::newRow("empty string") << 4 << "<key>CFBundleSignature</key>\r\n<string/>";
    QTest::newRow("array") << 5
                           << "<key>UIDeviceFamily</key>\r\n<array><integer>1</integer><integer>2</integer></array>";
    QTest::newRow("dictionary")
        << 6 << "<key>CFBundleIcons</key>\r\n<dict><key>CFBundlePrimaryIcon</key><string>Icon</string></dict>";
}

void TestInfoDialog::doubleClickOnARowShowsItsXml()
{
    QFETCH(int, row);
    QFETCH(QString, text);
    // Runs while the window is shown, because the double click needs the laid-out table.
    m_whileShown = [this, row](PackageInfoDialog *dialog) {
        QVERIFY(m_exposed);
        auto *vle = dialog->findChild<QTableWidget *>(QStringLiteral("vle"));
        // A cell of the value column, so a click there must still pick the pair of its row.
        const QRect cell = vle->visualRect(vle->model()->index(row, 1));
        // through the window, as the platform delivers it: press, release, press, double click, release
        QTest::mouseDClick(dialog->windowHandle(), Qt::LeftButton, {}, vle->viewport()->mapTo(dialog, cell.center()));
        // Confirms that the click landed on the intended row and not on a neighbour.
        QCOMPARE(vle->currentRow(), row);
    };
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Demo.ipa"), PlistFixtures::XmlInfoPlist()));
    QCOMPARE(m_execs, 1);
    // Exactly one message, holding the XML of that one pair.
    QCOMPARE(m_messages, QStringList{text});
}

void TestInfoDialog::doubleClickWithoutAPairSaysSo()
{
    m_whileShown = [this](PackageInfoDialog *dialog) {
        QVERIFY(m_exposed);
        auto *vle = dialog->findChild<QTableWidget *>(QStringLiteral("vle"));
        // An empty dictionary leaves the table without rows, so the point (40, 20) in the viewport
        // hits no cell.
        QCOMPARE(vle->rowCount(), 0);
        QTest::mouseDClick(dialog->windowHandle(), Qt::LeftButton, {}, vle->viewport()->mapTo(dialog, QPoint(40, 20)));
    };
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Empty.ipa"), "<plist version=\"1.0\"><dict/></plist>"));
    QCOMPARE(m_execs, 1);
    // With no row under the click, the dialog reports that instead of showing XML.
    QCOMPARE(m_messages, QStringList{QStringLiteral("В этой строке нет пары ключ-значение")});
}

void TestInfoDialog::aSecondPackageReplacesEveryRow()
{
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Demo.ipa"), PlistFixtures::XmlInfoPlist()));
    // The fixture's nine rows are on screen before the second package is shown.
    QCOMPARE(m_shown.keys.size(), 9);
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Other.ipa"),
                               "<plist><dict><key>CFBundleName</key><string>Other</string></dict></plist>"));
    QCOMPARE(m_execs, 2);
    // The second showing lists only the new package's one pair, so the nine earlier rows were
    // removed, not added to.
    QCOMPARE(m_shown.keys, QStringList{QStringLiteral("CFBundleName")});
    QCOMPARE(m_shown.values, QStringList{QStringLiteral("Other")});
    // a failing third package leaves no half-filled window behind
    m_dialog->ShowFor(m_dir.filePath(QStringLiteral("missing.ipa")));
    // A missing file fails before the modal showing, so the count stays at 2 and only the
    // extraction message is recorded.
    QCOMPARE(m_execs, 2);
    QCOMPARE(m_messages, QStringList{QStringLiteral("Ошибка при распаковке")});
}

void TestInfoDialog::closeButtonEndsTheDialog()
{
    bool closed = false;
    // closed records whether the click alone hid the dialog, before the hook could reject it.
    m_whileShown = [&closed](PackageInfoDialog *dialog) {
        QVERIFY(dialog->isVisible());
        QTest::mouseClick(dialog->findChild<QPushButton *>(QStringLiteral("FlatButton5")), Qt::LeftButton);
        closed = !dialog->isVisible();
    };
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Demo.ipa"), PlistFixtures::XmlInfoPlist()));
    QVERIFY(closed);
    // Accepted can only come from the close button, because the hook rejects only a dialog that is
    // still visible.
    QCOMPARE(m_dialog->result(), int(QDialog::Accepted));
}

void TestInfoDialog::anExternalEntityNeverShows()
{
    // A file outside the archive whose marker must never appear in the window.
    const QString secret = m_dir.filePath(QStringLiteral("secret.txt"));
    QFile file(secret);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("SECRET-MARKER-5123");
    file.close();
    // The DOCTYPE declares an external entity naming that file, and the Leak string consists only
    // of a reference to it.
    const QByteArray xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY xxe SYSTEM \"file://" + secret.toUtf8()
        + "\">]>\n<plist version=\"1.0\"><dict><key>Leak</key><string>&xxe;</string>"
          "<key>Name</key><string>Demo</string></dict></plist>";
    m_whileShown = [this](PackageInfoDialog *dialog) {
        auto *vle = dialog->findChild<QTableWidget *>(QStringLiteral("vle"));
        for (int row = 0; row < vle->rowCount(); ++row) {
            // Each row is made current and the double-click handler is called directly, without
            // mouse events, so the XML of every pair is produced.
            vle->setCurrentCell(row, 0);
            dialog->vleDblClick();
        }
    };
    m_dialog->ShowFor(WriteIpa(QStringLiteral("Entity.ipa"), xml));
    QCOMPARE(m_execs, 1);
    // Both pairs are still listed; the Leak value is not compared and is only searched below for
    // the marker.
    QCOMPARE(m_shown.keys, QStringList({QStringLiteral("Leak"), QStringLiteral("Name")}));
    QCOMPARE(m_shown.values.at(1), QStringLiteral("Demo"));
    // One message per row, two in all.
    QCOMPARE(m_messages.size(), 2);
    for (const QString &text : m_shown.values + m_messages)
        QVERIFY2(!text.contains(QLatin1String("SECRET-MARKER")), qPrintable(text));
}

QTEST_MAIN(TestInfoDialog)
#include "tst_infodialog.moc"
