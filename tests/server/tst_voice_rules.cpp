// voice's rules without sockets or databases: read sizes, command split, room numbers, room index, log,
// options.
#include "server/CommandQueue.h"
#include "server/OperationLog.h"
#include "server/Options.h"
#include "server/Register.h"
#include "server/RoomMembers.h"
#include "server/WireProtocol.h"

#include <QSignalSpy>
#include <QTest>
#include <functional>

using namespace korvel::voice;

// Checks the server's pure rules by calling them directly, with no socket, database or running
// server. The table-driven cases feed one input per row to a parser or classifier, while the
// others build a RoomMembers or OperationLog of their own and compare its state after a series of
// changes. Nothing is shared between cases, so their order does not matter. The limits pinned
// here, such as the read sizes and the highest index 3000, are the ones the socket tests meet
// again from outside.
class TestVoiceRules : public QObject {
    Q_OBJECT
private slots:
    void classify_data();
    void classify();
    void split_data();
    void split();
    void rooms_data();
    void rooms();
    void queuedIndexes_data();
    void queuedIndexes();
    void roomMembersKeepIndexOrder();
    void roomWalkSeesEveryChange();
    void logNewestFirst();
    void logKeepsNewestEntries();
    void options_data();
    void options();
};

void TestVoiceRules::classify_data() {
    QTest::addColumn<int>("size");
    // The kind travels as int, so the enum needs no metatype of its own for the data table.
    QTest::addColumn<int>("kind");
    QTest::newRow("0") << 0 << int(ReadKind::Command);
    QTest::newRow("60") << 60 << int(ReadKind::Command);
    QTest::newRow("61") << 61 << int(ReadKind::Dropped);
    // The relay tests use frames of 325 bytes. Accepted are one frame, one frame less a byte
    // (324), two frames (650) and two frames plus a byte (651). The neighbours 326 and 649 on the
    // other sides are dropped.
    for (int s : {324, 325, 650, 651})
        QTest::addRow("%d", s) << s << int(ReadKind::Audio);
    for (int s : {323, 326, 487, 649, 652, 1300})
        QTest::addRow("%d", s) << s << int(ReadKind::Dropped);
}

void TestVoiceRules::classify() {
    QFETCH(int, size);
    QFETCH(int, kind);
    QCOMPARE(int(classifyRead(size)), kind);
}

void TestVoiceRules::split_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("head");
    QTest::addColumn<QString>("tail");
    QTest::newRow("login") << "#USERLOGIN#a#b#c#5"
                           << "#USERLOGIN#"
                           << "a#b#c#5";
    QTest::newRow("word only") << "#TALKREQUEST#"
                               << "#TALKREQUEST#"
                               << "";
    QTest::newRow("no second #") << "#USERTALK"
                                 << ""
                                 << "#USERTALK";
    // The first character is skipped whatever it is, and the head ends with the next "#". For "
    // #USERTALK#1" that "#" is already the second character, so the head is " #" and matches no
    // command word.
    QTest::newRow("leading blank") << " #USERTALK#1"
                                   << " #"
                                   << "USERTALK#1";
    QTest::newRow("first # skipped") << "##x"
                                     << "##"
                                     << "x";
    QTest::newRow("empty") << ""
                           << ""
                           << "";
}

void TestVoiceRules::split() {
    QFETCH(QString, text);
    QFETCH(QString, head);
    QFETCH(QString, tail);
    const CommandParts parts = splitCommand(text);
    QCOMPARE(parts.head, head);
    // With an empty head there is no command, so the tail is left unchecked for such rows.
    if (!head.isEmpty()) QCOMPARE(parts.tail, tail);
}

void TestVoiceRules::rooms_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("room"); // -1: no entry
    QTest::newRow("5") << "5" << 5;
    // Only the value counts here: "05" and "5" give the same room number, although they are
    // different texts to RoomMembers.
    QTest::newRow("05") << "05" << 5;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("3000") << "3000" << 3000;
    QTest::newRow("3001") << "3001" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("letters") << "5a" << -1;
    QTest::newRow("negative") << "-5" << -1;
    // Too large for an int; it must give no entry rather than a wrapped number.
    QTest::newRow("huge") << "99999999999999" << -1;
}

void TestVoiceRules::rooms() {
    QFETCH(QString, text);
    QFETCH(int, room);
    // -1 can stand for "no entry" because a negative text never yields a number itself.
    QCOMPARE(roomNumber(text).value_or(-1), room);
}

void TestVoiceRules::queuedIndexes_data() {
    QTest::addColumn<QString>("tail");
    QTest::addColumn<int>("index");
    QTest::newRow("12") << "12" << 12;
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("3000") << "3000" << 3000;
    // Surrounding blanks are accepted in an index.
    QTest::newRow("blanks") << " 7 " << 7;
    QTest::newRow("3001") << "3001" << -1;
    // One more than a signed 16-bit number holds; it must not wrap round to some other index.
    QTest::newRow("32768") << "32768" << -1;
    QTest::newRow("text") << "abc" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("minus") << "-1" << -1;
    QTest::newRow("fraction") << "1.5" << -1;
}

void TestVoiceRules::queuedIndexes() {
    QFETCH(QString, tail);
    QFETCH(int, index);
    QCOMPARE(queuedIndex(tail).value_or(-1), index);
}

void TestVoiceRules::roomMembersKeepIndexOrder() {
    // Room for the indexes 0 to 3000.
    RoomMembers m(3001);
    for (int i : {9, 2, 3000, 5})
        m.place(i, QStringLiteral("5"));
    // Rooms are kept by their text, so "05" is a room apart from "5" and index 4 must not turn up
    // in the walk below.
    m.place(4, QStringLiteral("05"));
    QList<int> walk;
    // A walk starts at -1 and passes the last index back in. The result is the next higher member,
    // or -1 at the end.
    for (int j = m.next(QStringLiteral("5"), -1); j >= 0; j = m.next(QStringLiteral("5"), j))
        walk << j;
    QCOMPARE(walk, (QList<int>{2, 5, 9, 3000}));
    QCOMPARE(m.next(QStringLiteral("05"), -1), 4);
    m.place(5, QStringLiteral("05")); // a new login moves the index
    m.remove(9);
    // Removing an index that is in no room any more must change nothing.
    m.remove(9);
    // Room "5" held 2, 5, 9 and 3000; index 5 moved to "05" and 9 was removed, which leaves 2 and
    // 3000.
    QCOMPARE(m.size(QStringLiteral("5")), 2);
    QCOMPARE(m.next(QStringLiteral("5"), 2), 3000);
    QCOMPARE(m.next(QStringLiteral("05"), 4), 5);
    QCOMPARE(m.next(QStringLiteral("6"), -1), -1);
}

// A walk gives what a fresh lookup gives at every step, whatever changed between the steps.
void TestVoiceRules::roomWalkSeesEveryChange() {
    RoomMembers m(100);
    const QString room = QStringLiteral("7");
    for (int i : {3, 10, 20, 30})
        m.place(i, room);
    // The walk object stays alive through all the changes below, so a position it remembers can go
    // out of date. m.next, which takes no such object, supplies the expected value.
    RoomWalk walk(m, room);
    // Between steps: nothing, a member joins ahead, the next one leaves, the room empties and fills again,
    // other rooms change (and the hash grows).
    const std::vector<std::function<void()>> changes = {
        [] {},
        [&] { m.place(15, room); },
        [&] { m.remove(20); },
        [&] {
            // These 60 rooms take the indexes 40 to 99, so the later steps that use 50 and 60 also
            // move an index out of another room.
            for (int i = 0; i < 60; ++i)
                m.place(40 + i, QString::number(1000 + i));
        },
        [&] {
            for (int i : {3, 10, 15, 30})
                m.remove(i);
        },
        [&] { m.place(50, room); },
        [&] { m.place(50, QStringLiteral("8")); },
    };
    // The steps should give 3, 10, 15, 30, then -1 while the room is empty, 50 after it fills
    // again, and -1 once 50 has moved to room "8".
    int j = -1;
    for (const auto& change : changes) {
        change();
        const int expected = m.next(room, j);
        QCOMPARE(walk.next(j), expected);
        // At the end of a walk j keeps the last member found, so the next step asks from 30 again
        // and can find the newly placed 50.
        if (expected >= 0) j = expected;
    }
    QCOMPARE(walk.next(-1), -1);
    m.place(60, room);
    QCOMPARE(walk.next(-1), 60);
    // Without changes, steps taken from anywhere agree too: the same member again, back, between members.
    for (int i : {61, 70})
        m.place(i, room);
    // The room holds 60, 61 and 70. From 65 the answer is 70 and from 71 it is -1; starting points
    // that repeat or go backwards must not confuse the walk.
    for (int after : {60, 61, 61, 60, -1, 65, 70, 60, 71, 69, 61}) {
        QCOMPARE(walk.next(after), m.next(room, after));
    }
}

void TestVoiceRules::logNewestFirst() {
    OperationLog log;
    QSignalSpy spy(&log, &OperationLog::entryAdded);
    log.write_log(QStringLiteral("第一"));
    log.write_log(QStringLiteral("a\nb"));
    QCOMPARE(spy.size(), 2);
    QCOMPARE(log.count(), 2);
    // An entry is the text, the time in parentheses and "\r\n". A line break inside the text is
    // kept as it is.
    const QRegularExpression form(
        QStringLiteral("^a\nb\\(\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}:\\d{2}\\)\r\n$"));
    QVERIFY2(form.match(log.entry(0)).hasMatch(), qPrintable(log.entry(0)));
    QVERIFY(log.entry(1).startsWith(QStringLiteral("第一(")));
    QCOMPARE(log.text(), log.entry(0) + log.entry(1));
    // The signal carries the finished entry with its time stamp, not the raw text.
    QCOMPARE(spy.at(1).at(0).toString(), log.entry(0));
}

void TestVoiceRules::logKeepsNewestEntries() {
    // A server that runs for months writes millions of entries; memory holds only the newest, every
    // entry is still announced (the headless output writes each).
    OperationLog log;
    QSignalSpy spy(&log, &OperationLog::entryAdded);
    const int extra = 25;
    for (int i = 0; i < kLogKeptEntries + extra; ++i)
        log.write_log(QStringLiteral("e%1\nx").arg(i));
    QCOMPARE(spy.size(), kLogKeptEntries + extra);
    // count goes on counting everything written, while keptCount stops at the limit.
    QCOMPARE(log.count(), kLogKeptEntries + extra);
    QCOMPARE(log.keptCount(), kLogKeptEntries);
    QVERIFY(log.entry(0).startsWith(QStringLiteral("e%1\nx(").arg(kLogKeptEntries + extra - 1)));
    // With 25 entries too many, e0 to e24 are gone and the oldest one kept is e25.
    QVERIFY(log.entry(kLogKeptEntries - 1).startsWith(QStringLiteral("e%1\nx(").arg(extra)));
    const QString all = log.text();
    QVERIFY(all.startsWith(log.entry(0)));
    QVERIFY(all.endsWith(log.entry(kLogKeptEntries - 1)));
    // The leading "\n" is the end of the entry before, and the closing one ends the number, so
    // "e24" cannot be found inside a longer number such as "e240".
    QVERIFY(!all.contains(QStringLiteral("\ne%1\n").arg(extra - 1)));
    QVERIFY(all.contains(QStringLiteral("\ne%1\n").arg(extra)));
}

void TestVoiceRules::options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("dir");
    QTest::addColumn<bool>("headless");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("bad");
    QTest::addColumn<bool>("exitOnListenFailure");
    // 701 is the port used when none is given.
    QTest::newRow("none") << QStringList{"voice"} << "" << false << 701 << false << false;
    QTest::newRow("all") << QStringList{"voice", "--dir", "/x", "--headless", "--port", "7010"} << "/x"
                         << true << 7010 << false << false;
    // Both forms, "--port 7010" and "--port=0", are accepted, and 0 is a valid value.
    QTest::newRow("equals") << QStringList{"voice", "--port=0", "--dir=/y"} << "/y" << false << 0 << false
                            << false;
    // 70000 lies above 65535, the highest port there is.
    QTest::newRow("bad port") << QStringList{"voice", "--port", "70000"} << "" << false << 701 << true
                              << false;
    QTest::newRow("missing value") << QStringList{"voice", "--dir"} << "" << false << 701 << true << false;
    QTest::newRow("exit on listen failure") << QStringList{"voice", "--headless", "--exit-on-listen-failure"}
                                            << "" << true << 701 << false << true;
    QTest::newRow("unknown") << QStringList{"voice", "--fast"} << "" << false << 701 << true << false;
}

void TestVoiceRules::options() {
    QFETCH(QStringList, args);
    QFETCH(QString, dir);
    QFETCH(bool, headless);
    QFETCH(int, port);
    QFETCH(bool, bad);
    QFETCH(bool, exitOnListenFailure);
    const Options o = parseOptions(args);
    QCOMPARE(!o.error.isEmpty(), bad);
    // When parsing fails only the error matters, so the other columns of such rows are just
    // fillers.
    if (bad) return;
    QCOMPARE(o.programFolder, dir);
    QCOMPARE(o.headless, headless);
    QCOMPARE(o.port, port);
    QCOMPARE(o.exitOnListenFailure, exitOnListenFailure);
}

QTEST_GUILESS_MAIN(TestVoiceRules)
#include "tst_voice_rules.moc"
