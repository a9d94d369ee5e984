/*
 * Checks FormatSize against a Russian and a C locale: a size moves to the next unit only once it
 * is above 1024 of the current one, GB is the last unit, and fractions keep at most two decimals
 * with the locale's decimal separator.
 */
#include "uploadlist/sizeformat.h"

#include <QtTest>

class TestSizeFormat : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void format_data();
    void format();
};

void TestSizeFormat::format_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("comma"); // Russian locale
    QTest::addColumn<QString>("dot");   // C locale

    // Zero shows a dash instead of a number.
    QTest::newRow("zero") << qint64(0) << "-"
                          << "-";
    QTest::newRow("one byte") << qint64(1) << "1 байт"
                              << "1 байт";
    QTest::newRow("1024 stays in bytes") << qint64(1024) << "1024 байт"
                                         << "1024 байт";
    // The unit changes only above 1024, so 1025 bytes is 1.0009 KB, shown as 1 with no decimals.
    QTest::newRow("1025 is 1 KB") << qint64(1025) << "1 Кб"
                                  << "1 Кб";
    QTest::newRow("1536") << qint64(1536) << "1,5 Кб"
                          << "1.5 Кб";
    // 1050 / 1024 = 1.0254, rounded to two decimals: 1.03.
    QTest::newRow("two decimals rounded") << qint64(1050) << "1,03 Кб"
                                          << "1.03 Кб";
    QTest::newRow("1048576 stays in KB") << qint64(1048576) << "1024 Кб"
                                         << "1024 Кб";
    QTest::newRow("1048577 is 1 MB") << qint64(1048577) << "1 Мб"
                                     << "1 Мб";
    // 1234567 / 1048576 = 1.1774, shown as 1.18.
    QTest::newRow("1234567") << qint64(1234567) << "1,18 Мб"
                             << "1.18 Мб";
    QTest::newRow("1073741824 stays in MB") << qint64(1073741824) << "1024 Мб"
                                            << "1024 Мб";
    QTest::newRow("1.5 GB") << qint64(1610612736) << "1,5 Гб"
                            << "1.5 Гб";
    // This size is above the signed 32-bit range.
    QTest::newRow("3 GB, past 32 bits") << qint64(3221225472) << "3 Гб"
                                        << "3 Гб";
    QTest::newRow("5 GB") << qint64(5368709120) << "5 Гб"
                          << "5 Гб";
    // GB is the last unit, so 10240 GB stays in GB, and even the Russian locale adds no group
    // separator.
    QTest::newRow("no thousands separator") << qint64(10995116277760) << "10240 Гб"
                                            << "10240 Гб";
    // Negative sizes get no dash and stay in bytes.
    QTest::newRow("below zero in bytes") << qint64(-1) << "-1 байт"
                                         << "-1 байт";
}

void TestSizeFormat::format()
{
    QFETCH(qint64, size);
    QFETCH(QString, comma);
    QFETCH(QString, dot);
    // Both locales are passed explicitly, so the results do not depend on the machine's locale.
    QCOMPARE(FormatSize(size, QLocale(QLocale::Russian, QLocale::Russia)), comma);
    QCOMPARE(FormatSize(size, QLocale::c()), dot);
}

QTEST_GUILESS_MAIN(TestSizeFormat)
#include "tst_sizeformat.moc"
