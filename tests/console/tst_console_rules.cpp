// The console's rules without windows or sockets: entry texts, the index they end with, whole numbers.
#include "server/ConnectionTable.h"
#include "server/console/OnlineEntries.h"
#include "server/console/WholeNumber.h"

#include <QTest>

using namespace korvel::voice;

// Checks pure text conversions, with no server or event loop. One part compares the text of an
// online entry with its exact layout, then feeds such texts back to get the index out again. The
// other part turns typed text into a number and expects a refusal for whatever is not digits
// throughout. Both tables use -1 for a refusal.
class TestConsoleRules : public QObject {
    Q_OBJECT
private slots:
    void entryText();
    void entryIndexFromLastFour_data();
    void entryIndexFromLastFour();
    void wholeNumbers_data();
    void wholeNumbers();
};

void TestConsoleRules::entryText() {
    const online_user r{QStringLiteral("张三"), QStringLiteral("10.0.0.9"), QStringLiteral("4321"),
                        QStringLiteral("5")};
    // The index is padded to five digits, so 7 ends the text as 00007.
    QCOMPARE(onlineEntryText(r, 7),
             QStringLiteral("用户名:张三\nIP：10.0.0.9:4321\n所在房间:5\nSOCKET:KV-00007"));
    // A connection that never logged in: every field empty.
    QCOMPARE(onlineEntryText(online_user{}, 0), QStringLiteral("用户名:\nIP：:\n所在房间:\nSOCKET:KV-00000"));
}

void TestConsoleRules::entryIndexFromLastFour_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected"); // -1: no index
    const online_user r{QStringLiteral("n"), QStringLiteral("ip"), QStringLiteral("1"), QStringLiteral("5")};
    // These indexes have at most four digits, so the last four characters hold them whole: 7 is
    // read back from 0007.
    for (int index : {0, 7, 42, 999, 1234, 3000})
        QTest::addRow("index %d", index) << onlineEntryText(r, index) << index;
    QTest::newRow("empty") << QString() << -1;
    QTest::newRow("short") << QStringLiteral("123") << -1;
    // The last four characters are 00a7, and one letter among them is enough to yield no index.
    QTest::newRow("not digits") << QStringLiteral("SOCKET:KV-00a7") << -1;
}

void TestConsoleRules::entryIndexFromLastFour() {
    QFETCH(QString, text);
    QFETCH(int, expected);
    const auto index = entryIndex(text);
    // Index 0 is a valid result, so only a negative expectation means an empty optional; the value
    // is read only when there is one.
    QCOMPARE(index.has_value(), expected >= 0);
    if (index) QCOMPARE(*index, expected);
}

void TestConsoleRules::wholeNumbers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("expected"); // -1: not a whole number
    QTest::newRow("12") << QStringLiteral("12") << qint64(12);
    QTest::newRow("leading zeros") << QStringLiteral("0007") << qint64(7);
    QTest::newRow("zero") << QStringLiteral("0") << qint64(0);
    // Every 18-digit number fits in qint64, whose maximum 9223372036854775807 has 19 digits.
    QTest::newRow("18 digits") << QStringLiteral("999999999999999999") << qint64(999999999999999999);
    QTest::newRow("empty") << QString() << qint64(-1);
    QTest::newRow("letters") << QStringLiteral("abc") << qint64(-1);
    QTest::newRow("sign") << QStringLiteral("-3") << qint64(-1);
    QTest::newRow("fraction") << QStringLiteral("1.5") << qint64(-1);
    QTest::newRow("blank") << QStringLiteral(" 12") << qint64(-1);
    // Leading digits are not enough: the 12 must not be accepted while the rest is dropped.
    QTest::newRow("statement tail") << QStringLiteral("12 or 1=1") << qint64(-1);
    QTest::newRow("second statement") << QStringLiteral("12;delete from room") << qint64(-1);
    // Unicode counts these as decimal digits, so a check with QChar::isDigit would let them
    // through.
    QTest::newRow("full-width digits") << QStringLiteral("１２") << qint64(-1);
    // Nineteen nines exceed the qint64 maximum and must give no value, not a wrapped one.
    QTest::newRow("too long") << QStringLiteral("9999999999999999999") << qint64(-1);
}

void TestConsoleRules::wholeNumbers() {
    QFETCH(QString, text);
    QFETCH(qint64, expected);
    const auto n = wholeNumber(text);
    QCOMPARE(n.has_value(), expected >= 0);
    if (n) QCOMPARE(*n, expected);
}

QTEST_APPLESS_MAIN(TestConsoleRules)
#include "tst_console_rules.moc"
