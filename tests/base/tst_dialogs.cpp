// The program's real message boxes (no test hook): their width, the preformatted box, and Qt's own
// texts in Russian once the application has set up its translations.
#include "base/ui/dialogs.h"
#include "app/ui/startup.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace {
const QString kTitle = QStringLiteral("Brelo Upload 2.3.3");

// Runs show() (which opens a modal box and returns once it is closed) and hands the box, while it is
// open, to inspect; the box is then closed by its OK button, as a user would.
void WhileOpen(const std::function<void()> &show, const std::function<void(QWidget *box)> &inspect)
{
    bool inspected = false;
    QTimer::singleShot(0, [&] {
        QWidget *box = QApplication::activeModalWidget();
        QVERIFY(box);
        inspect(box);
        inspected = true;
        QPushButton *ok = nullptr;
        for (QPushButton *button : box->findChildren<QPushButton *>())
            ok = button;
        QVERIFY(ok);
        QTest::mouseClick(ok, Qt::LeftButton);
    });
    show();
    QVERIFY(inspected);
}

QStringList MenuTexts(QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}
} // namespace

class TestDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void messageBoxShowsWholeCaption_data();
    void messageBoxShowsWholeCaption();
    void preformattedTextKeepsLines();
    void standardTextsRussian();
};

void TestDialogs::messageBoxShowsWholeCaption_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("about box") << QStringLiteral("Brelo Upload 2.3.3\r\n\r\nВерсия iTunes: ");
    QTest::newRow("one short word") << QStringLiteral("OK");
    QTest::newRow("long text") << QStringLiteral(
        "Не удалось подключится напрямую к IP по 22 порту. Проверьте "
        "соединение и OpenSSH на девайсе.");
}

// The caption in a bold title-bar font a quarter larger than the usual one, plus room for the title
// bar's icon and buttons, fits into every box.
void TestDialogs::messageBoxShowsWholeCaption()
{
    QFETCH(QString, text);
    QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    titleFont.setBold(true);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    const int captionNeeds = QFontMetrics(titleFont).horizontalAdvance(kTitle) + 3 * 24 + 24;
    QVERIFY(Dialogs::CaptionWidth() >= captionNeeds);

    QWidget parent;
    parent.show();
    WhileOpen([&] { Dialogs::ShowMessage(&parent, text); },
              [&](QWidget *box) {
                  QCOMPARE(box->windowTitle(), kTitle);
                  QVERIFY2(box->width() >= Dialogs::CaptionWidth(),
                           qPrintable(QStringLiteral("%1 < %2").arg(box->width()).arg(Dialogs::CaptionWidth())));
                  // The text is still all there.
                  const QStringList labels = [box] {
                      QStringList l;
                      for (QLabel *label : box->findChildren<QLabel *>())
                          l << label->text();
                      return l;
                  }();
                  QVERIFY(labels.contains(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))));
              });
}

// An Info.plist value as XML: each line of it is one line on screen, never broken inside a tag; a
// line wider than the box is reached by the scroll bar.
void TestDialogs::preformattedTextKeepsLines()
{
    const QString wide = QStringLiteral("<string>") + QStringLiteral("Очень длинное значение со словами ").repeated(12)
                         + QStringLiteral("</string>");
    const QString xml = QStringLiteral(
                            "<key>CFBundleURLTypes</key>\r\n<array>\n\t<dict>\n\t\t<key>CFBundleURLName</key>\n"
                            "\t\t<string>com.example.demo</string>\n\t\t")
                        + wide + QStringLiteral("\n\t</dict>\n</array>");
    QWidget parent;
    parent.show();
    WhileOpen([&] { Dialogs::ShowPreformattedMessage(&parent, xml); },
              [&](QWidget *box) {
                  QCOMPARE(box->windowTitle(), kTitle);
                  QVERIFY(box->width() >= Dialogs::CaptionWidth());
                  QVERIFY(box->findChildren<QLabel *>().isEmpty()); // no icon, no label: the text is in the view
                  auto *view = box->findChild<QPlainTextEdit *>(QStringLiteral("text"));
                  QVERIFY(view);
                  QVERIFY(view->isReadOnly());
                  QCOMPARE(view->lineWrapMode(), QPlainTextEdit::NoWrap);
                  QCOMPARE(view->toPlainText(), QString(xml).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
                  QCOMPARE(view->document()->blockCount(), 8);
                  for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next())
                      QCOMPARE(block.layout()->lineCount(), 1);
                  // The short lines fit; the wide one is reached sideways.
                  QVERIFY(view->horizontalScrollBar()->maximum() > 0);
                  QCOMPARE(view->horizontalScrollBar()->value(), 0);
              });
}

// Qt's own texts in a file dialog, an edit box's context menu and a button box, before and after the
// translations are installed as at start-up.
void TestDialogs::standardTextsRussian()
{
    auto texts = [] {
        QStringList all;
        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        all << buttons.button(QDialogButtonBox::Cancel)->text();
        QFileDialog dialog;
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        all << dialog.labelText(QFileDialog::LookIn) << dialog.labelText(QFileDialog::FileName)
            << dialog.labelText(QFileDialog::Reject);
        QLineEdit edit;
        edit.setText(QStringLiteral("text"));
        std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
        all << MenuTexts(menu.get());
        return all;
    };
    const QStringList english = texts();
    QCOMPARE(english.mid(0, 5),
             (QStringList{QStringLiteral("Cancel"), QStringLiteral("Look in:"), QStringLiteral("File &name:"),
                          QStringLiteral("Cancel"), QStringLiteral("&Undo\tCtrl+Z")}));

    QTranslator *translator = InstallQtTranslations();
    QVERIFY2(translator, "qtbase_ru not found (package qt6-translations-l10n)");
    const QStringList russian = texts();
    QCoreApplication::removeTranslator(translator);
    delete translator;

    QCOMPARE(russian.size(), english.size());
    for (qsizetype i = 0; i < russian.size(); ++i) {
        const QString &text = russian.at(i);
        QVERIFY2(text != english.at(i), qPrintable(text));
        QVERIFY2(std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.script() == QChar::Script_Cyrillic; }),
                 qPrintable(text));
    }
    QCOMPARE(russian.mid(0, 5),
             (QStringList{QStringLiteral("Отмена"), QStringLiteral("Перейти к:"), QStringLiteral("&Имя файла:"),
                          QStringLiteral("Отмена"), QStringLiteral("&Отменить действие\tCtrl+Z")}));
    QVERIFY2(russian.contains(QStringLiteral("&Копировать\tCtrl+C")), qPrintable(russian.join(QLatin1Char('|'))));
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
