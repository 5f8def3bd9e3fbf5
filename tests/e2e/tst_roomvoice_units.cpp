// roomvoice's cutting of the server's stream and of chat texts, its room state for people, without sockets.
#include "tools/roomvoice/ChatText.h"
#include "tools/roomvoice/RoomStateText.h"
#include "tools/roomvoice/RoomStreamParser.h"

#include <QtTest>

using korvel::roomvoice::RoomStreamParser;

namespace {

// A frame as speech gives it: bytes of every value, control bytes included.
QByteArray frame(int seed, int size = 325) {
    // Uninitialized is enough here because the loop below writes each byte. The same seed and size
    // give the same bytes again, so the data function and the test body can each build their own
    // frames and still compare them.
    QByteArray f(size, Qt::Uninitialized);
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
        // platform.
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are used because the low bits of such a generator repeat after a short
        // period: the lowest eight come round again every 256 steps.
        f[i] = char(x >> 16);
    }
    f[7] = char(0x01); // at least one control byte early on, as in every real frame
    return f;
}

// Units as "T:text" or "A:<index of the frame>" for readable comparisons.
QStringList describe(const QList<RoomStreamParser::Unit>& units, const QList<QByteArray>& frames) {
    QStringList out;
    // Latin-1 turns each byte into one character, so double-byte text keeps its exact bytes and
    // can be compared without decoding. An audio unit that equals none of the given frames becomes
    // "A:-1".
    for (const auto& u : units) {
        if (u.kind == RoomStreamParser::Unit::Text)
            out << QStringLiteral("T:") + QString::fromLatin1(u.bytes);
        else
            out << QStringLiteral("A:%1").arg(frames.indexOf(u.bytes));
    }
    return out;
}

} // namespace

// Qt Test runs each _data function first and then its namesake once per row, so expected values
// belong in the rows and the bodies hold only the comparison. The misjudged partial has no table
// because it also looks at the resync count and at the frame that follows.
class TestRoomVoiceUnits : public QObject {
    Q_OBJECT
private slots:
    void streamCutting_data();
    void streamCutting();
    void misjudgedPartialIsDroppedForAWholeFrame();
    void chatUnits_data();
    void chatUnits();
    void roomStateForPeople_data();
    void roomStateForPeople();
};

void TestRoomVoiceUnits::roomStateForPeople_data() {
    QTest::addColumn<int>("mic");
    QTest::addColumn<QList<int>>("members");
    QTest::addColumn<int>("self");
    QTest::addColumn<QString>("text");
    // A mic of 0 means that nobody holds the microphone; another value is the holder's number.
    // Room and member are both 5 in these rows, so the first 5 of the text is the room.
    QTest::newRow("#line0|3|5, you are 3")
        << 0 << QList<int>{3, 5} << 3 << QStringLiteral("room 5: microphone free; 2 in the room: 3 (you), 5");
    QTest::newRow("#line5|3|5, you are 3")
        << 5 << QList<int>{3, 5} << 3
        << QStringLiteral("room 5: 5 holds the microphone; 2 in the room: 3 (you), 5");
    QTest::newRow("you hold it") << 3 << QList<int>{3} << 3
                                 << QStringLiteral(
                                        "room 5: 3 (you) holds the microphone; 1 in the room: 3 (you)");
    // Holder 7 is missing from the members, so the text has to say so and the count stays at 1.
    QTest::newRow("holder has left")
        << 7 << QList<int>{3} << 3
        << QStringLiteral("room 5: 7 holds the microphone (not in the room); 1 in the room: 3 (you)");
    QTest::newRow("#line0|") << 0 << QList<int>{} << 3
                             << QStringLiteral("room 5: microphone free; nobody in the room");
}

void TestRoomVoiceUnits::roomStateForPeople() {
    QFETCH(int, mic);
    QFETCH(QList<int>, members);
    QFETCH(int, self);
    QFETCH(QString, text);
    QCOMPARE(korvel::roomvoice::describeRoomState(5, mic, members, self), text);
}

void TestRoomVoiceUnits::streamCutting_data() {
    const QList<QByteArray> f{frame(1), frame(2), frame(3)};
    QTest::addColumn<QList<QByteArray>>("arrivals");
    QTest::addColumn<QStringList>("units");
    QTest::addColumn<int>("pending");
    QTest::newRow("join reply") << QList<QByteArray>{"#user3\r\n"} << QStringList{"T:#user3"} << 0;
    QTest::newRow("two lines in one read")
        << QList<QByteArray>{"#user3\r\n#line0|3|5\r\n"} << QStringList{"T:#user3", "T:#line0|3|5"} << 0;
    // The CR arrives without its LF, so the parser must hold the line over two reads and then
    // strip both bytes.
    QTest::newRow("line split, CR at the end")
        << QList<QByteArray>{"#line0|", "3\r", "\n"} << QStringList{"T:#line0|3"} << 0;
    QTest::newRow("one frame") << QList<QByteArray>{f[0]} << QStringList{"A:0"} << 0;
    // Seed 9 is not among the frames compared against, hence -1: the row checks that 324 bytes
    // form one audio unit, not which bytes it holds.
    QTest::newRow("short frame of 324") << QList<QByteArray>{frame(9, 324)} << QStringList{"A:-1"} << 0;
    QTest::newRow("two frames together") << QList<QByteArray>{f[0] + f[1]} << QStringList{"A:0", "A:1"} << 0;
    QTest::newRow("frame split in two reads")
        << QList<QByteArray>{f[0].left(200), f[0].mid(200)} << QStringList{"A:0"} << 0;
    QTest::newRow("frame then text in one read")
        << QList<QByteArray>{f[0] + "hello\r\n"} << QStringList{"A:0", "T:hello"} << 0;
    QTest::newRow("text then frame in one read")
        << QList<QByteArray>{"hello\r\n" + f[2]} << QStringList{"T:hello", "A:2"} << 0;
    // The four bytes of the line are consumed and the 100 bytes of the frame stay pending, neither
    // given out as text nor dropped.
    QTest::newRow("text then half a frame")
        << QList<QByteArray>{"hi\r\n" + f[1].left(100)} << QStringList{"T:hi"} << 100;
    QTest::newRow("tab is text") << QList<QByteArray>{"a\tb\r\n"} << QStringList{"T:a\tb"} << 0;
    QTest::newRow("Chinese text") << QList<QByteArray>{"\xc4\xe3\xba\xc3\r\n"}
                                  << QStringList{QStringLiteral("T:") +
                                                 QString::fromLatin1("\xc4\xe3\xba\xc3")}
                                  << 0;
}

void TestRoomVoiceUnits::streamCutting() {
    QFETCH(QList<QByteArray>, arrivals);
    QFETCH(QStringList, units);
    QFETCH(int, pending);
    const QList<QByteArray> f{frame(1), frame(2), frame(3)};
    RoomStreamParser p;
    QList<RoomStreamParser::Unit> got;
    // One parser takes all arrivals of a row, so bytes left from one read are joined with the
    // next.
    for (const QByteArray& a : arrivals)
        got += p.feed(a);
    QCOMPARE(describe(got, f), units);
    QCOMPARE(int(p.pending()), pending);
}

void TestRoomVoiceUnits::misjudgedPartialIsDroppedForAWholeFrame() {
    RoomStreamParser p;
    const QByteArray a = frame(4), b = frame(5);
    QVERIFY(p.feed(a.left(50)).isEmpty());
    // Simply joining the bytes would give 50 + 325 = 375: a unit mixed from both frames, with 50
    // bytes left over to shift each later cut. The held 50 are dropped instead, counted as one
    // resync.
    const auto units = p.feed(b); // the server writes frames whole: this one stands alone
    // QCOMPARE leaves the test on a mismatch, so units[0] is not read from an empty list.
    QCOMPARE(units.size(), 1);
    QCOMPARE(units[0].bytes, b);
    QCOMPARE(p.pending(), 0);
    QCOMPARE(p.resyncs(), 1);
    // And the stream goes on aligned.
    const auto next = p.feed(a);
    QCOMPARE(next.size(), 1);
    QCOMPARE(next[0].bytes, a);
}

void TestRoomVoiceUnits::chatUnits_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<int>>("sizes");
    QTest::newRow("short") << QByteArray("hello") << QList<int>{5};
    QTest::newRow("321 stays") << QByteArray(321, 'x') << QList<int>{321};
    // With CR LF, 322 bytes become 324, a size taken as audio. Padding goes to 326, the first size
    // above 322 where neither the piece nor the piece plus two bytes is 324 or 325.
    QTest::newRow("322 relayed with CR LF would look like a frame")
        << QByteArray(322, 'x') << QList<int>{326};
    QTest::newRow("324 would be audio") << QByteArray(324, 'x') << QList<int>{326};
    QTest::newRow("325 would be audio") << QByteArray(325, 'x') << QList<int>{326};
    QTest::newRow("601 is the most") << QByteArray(601, 'x') << QList<int>{601};
    QTest::newRow("602 is cut") << QByteArray(602, 'x') << QList<int>{601, 1};
    QByteArray gbk;
    for (int i = 0; i < 301; ++i)
        gbk += "\xc4\xe3";
    // 301 characters of two bytes make 602. A cut at 601 would split the last one, so the first
    // piece ends at 600.
    QTest::newRow("never inside a character") << gbk << QList<int>{600, 2};
    // The size rule applies to each piece after cutting: 923 - 601 = 322, which is padded to 326.
    QTest::newRow("piece of 923 leaves 322, padded") << QByteArray(923, 'y') << QList<int>{601, 326};
    // A chat text that begins like a command would be obeyed by the server (a second join, a release).
    QTest::newRow("a text like #room7 stays a text") << QByteArray("#room7") << QList<int>{7};
    QTest::newRow("a text like #micc stays a text") << QByteArray("#micc now") << QList<int>{10};
    // The guard looks at the start of each piece, not just of the whole text: the five bytes of
    // the second piece become six.
    QTest::newRow("#user in the second piece") << (QByteArray(601, 'x') + "#user") << QList<int>{601, 6};
    // The guard byte counts towards the limit: 705 bytes of text plus one make 706, cut as 601 +
    // 105.
    QTest::newRow("a guarded piece keeps 601 at most")
        << (QByteArray("#room") + QByteArray(700, 'x')) << QList<int>{601, 105};
    QTest::newRow("#rooms in lower case only") << QByteArray("#ROOM7") << QList<int>{6};
}

void TestRoomVoiceUnits::chatUnits() {
    QFETCH(QByteArray, text);
    QFETCH(QList<int>, sizes);
    const QList<QByteArray> units = korvel::roomvoice::chatUnits(text);
    QList<int> got;
    QByteArray joined;
    for (const QByteArray& u : units) {
        got << int(u.size());
        joined += u;
    }
    QCOMPARE(got, sizes);
    for (const QByteArray& u : units) {
        for (const char* command : {"#room", "#user", "#micc"})
            QVERIFY2(!u.startsWith(command), u.left(20).constData());
    }
    // Nothing of the text is lost; padding is blanks at the end of a piece.
    QCOMPARE(QByteArray(joined).replace(' ', ""), QByteArray(text).replace(' ', ""));
}

QTEST_GUILESS_MAIN(TestRoomVoiceUnits)
#include "tst_roomvoice_units.moc"
