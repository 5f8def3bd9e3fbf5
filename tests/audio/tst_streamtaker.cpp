// Taking apart what a control receives: texts and chunks whatever the read boundaries, and a stream that
// has lost its place found again at the next unit.
#include "audio/GsmFrameCheck.h"
#include "audio/StreamTaker.h"
#include "platform/text/CodePage.h"
#include "tests/support/GsmChunks.h"

#include <QRandomGenerator>
#include <QtTest>

using korvel::audio::StreamTaker;
using Unit = StreamTaker::Unit;
using Kind = StreamTaker::Unit::Kind;

Q_DECLARE_METATYPE(QList<Unit>)

namespace {

Unit text(const QByteArray& b) {
    return {Kind::Text, b};
}
Unit chunk(const QByteArray& b) {
    return {Kind::Chunk, b};
}

QByteArray join(const QList<Unit>& units) {
    QByteArray all;
    for (const Unit& u : units)
        all += u.bytes;
    return all;
}

// Feeds the stream in the given pieces, then lets a held text end.
QList<Unit> takeAll(StreamTaker& t, const QByteArray& stream, const QList<qsizetype>& cuts) {
    QList<Unit> out;
    qsizetype at = 0;
    for (qsizetype cut : cuts) {
        out += t.take(stream.mid(at, cut - at));
        at = cut;
    }
    out += t.take(stream.mid(at));
    out += t.finish();
    return out;
}

QString describe(const QList<Unit>& units) {
    QStringList parts;
    for (const Unit& u : units)
        parts << (u.kind == Kind::Text ? QStringLiteral("T[%1]").arg(QString::fromLatin1(u.bytes.toHex()))
                                       : QStringLiteral("C%1").arg(u.bytes.size()));
    return parts.join(u' ');
}

// Every text the server sends a control.
QList<QByteArray> serverTexts() {
    using korvel::text::encode;
    return {QByteArray("#TALK#"),
            QByteArray("#CLOSEMIC#"),
            encode(QStringLiteral("#MSG#请注意发言#文明")),
            encode(QStringLiteral("#MSG#")),
            encode(QStringLiteral("#MSG#a#b# c")),
            encode(QStringLiteral("#BC#服务器将在十分钟后维护，请大家保存好资料。")),
            encode(QStringLiteral("#BC#ok"))};
}

} // namespace

class TestStreamTaker : public QObject {
    Q_OBJECT
private slots:
    void gsmCheck();
    void pieceSizes_data();
    void pieceSizes();
    void everySplitOfAChunk();
    void serverTextsGlued_data();
    void serverTextsGlued();
    void heldTextEndsWithFinish();
    void unknownBytesResynchronise_data();
    void unknownBytesResynchronise();
    void chunkCutShort();
    void overLongText();
    void randomSplitsAndJoins_data();
    void randomSplitsAndJoins();
};

void TestStreamTaker::gsmCheck() {
    const QList<QByteArray> chunks = korvel::testsupport::gsmChunks(200, 7);
    const QByteArray all = korvel::testsupport::gsmChunkBytes(200, 7);
    for (const QByteArray& c : chunks)
        QVERIFY(korvel::audio::isGsmChunk(c.constData(), c.size()));
    // Shifted by whole 65-byte blocks a run of chunks is still audio, in order; shifted by anything else it
    // is refused but for a few windows in ten thousand (the lags of a frame are 7 bytes apart).
    int blockShiftsPassed = 0, otherShiftsPassed = 0, otherShifts = 0;
    for (int shift = 1; shift < 325; ++shift)
        for (int c = 0; c < 199; ++c) {
            const bool passed = korvel::audio::isGsmChunk(all.constData() + c * 325 + shift, 325);
            if (shift % 65 == 0) {
                blockShiftsPassed += passed;
            } else {
                otherShiftsPassed += passed;
                ++otherShifts;
            }
        }
    QCOMPARE(blockShiftsPassed, 4 * 199);
    QVERIFY2(otherShiftsPassed * 1000 < otherShifts, qPrintable(QString::number(otherShiftsPassed)));
    const QByteArray zeros(325, '\0');
    QVERIFY(!korvel::audio::isGsmChunk(zeros.constData(), 325));
    QRandomGenerator random(3);
    int randomPassed = 0;
    for (int i = 0; i < 20000; ++i) {
        QByteArray r(325, Qt::Uninitialized);
        for (char& b : r)
            b = char(random.bounded(256));
        randomPassed += korvel::audio::isGsmChunk(r.constData(), 325);
    }
    QCOMPARE(randomPassed, 0);
    // A prefix is refused as soon as one of its lags is out of range, and never for a real chunk.
    for (int n = 0; n <= 325; ++n)
        QVERIFY(korvel::audio::mayBeGsmChunk(chunks[0].constData(), n));
    QVERIFY(!korvel::audio::mayBeGsmChunk(zeros.constData(), 8));
}

void TestStreamTaker::pieceSizes_data() {
    QTest::addColumn<QList<int>>("arrivals");
    QTest::addColumn<QList<int>>("chunksAfterEach");
    QTest::addColumn<QList<int>>("partialAfterEach");
    QTest::newRow("one frame") << QList<int>{325} << QList<int>{1} << QList<int>{0};
    QTest::newRow("two frames together") << QList<int>{650} << QList<int>{2} << QList<int>{0};
    QTest::newRow("200 then 125") << QList<int>{200, 125} << QList<int>{0, 1} << QList<int>{200, 0};
    QTest::newRow("one and a half, then the rest")
        << QList<int>{487, 163} << QList<int>{1, 1} << QList<int>{162, 0};
    QTest::newRow("remainder in pieces stays aligned")
        << QList<int>{200, 50, 75, 325} << QList<int>{0, 0, 1, 1} << QList<int>{200, 250, 0, 0};
    QTest::newRow("remainder and more") << QList<int>{200, 500} << QList<int>{0, 2} << QList<int>{200, 50};
    QTest::newRow("frame and a half, then the rest and more")
        << QList<int>{487, 263} << QList<int>{1, 1} << QList<int>{162, 100};
    QTest::newRow("nothing") << QList<int>{0} << QList<int>{0} << QList<int>{0};
    QTest::newRow("100 bytes are held, not a command")
        << QList<int>{100, 225} << QList<int>{0, 1} << QList<int>{100, 0};
}

void TestStreamTaker::pieceSizes() {
    QFETCH(QList<int>, arrivals);
    QFETCH(QList<int>, chunksAfterEach);
    QFETCH(QList<int>, partialAfterEach);
    const QByteArray stream = korvel::testsupport::gsmChunkBytes(4, 13);
    StreamTaker t;
    qsizetype at = 0;
    QByteArray out;
    for (int i = 0; i < arrivals.size(); ++i) {
        const QList<Unit> got = t.take(stream.mid(at, arrivals[i]));
        at += arrivals[i];
        QCOMPARE(got.size(), chunksAfterEach[i]);
        for (const Unit& u : got) {
            QCOMPARE(u.kind, Kind::Chunk);
            QCOMPARE(u.bytes.size(), 325);
            out += u.bytes;
        }
        QCOMPARE(t.partialLength(), partialAfterEach[i]);
    }
    // Chunks come out in order and carry exactly the bytes received.
    QCOMPARE(out, stream.left(out.size()));
}

void TestStreamTaker::everySplitOfAChunk() {
    const QList<QByteArray> chunks = korvel::testsupport::gsmChunks(3, 11);
    const QByteArray stream = chunks[0] + chunks[1] + chunks[2];
    for (qsizetype split = 1; split < 325; ++split) {
        // Inside the first chunk, and inside the second after a whole first one.
        for (qsizetype at : {split, 325 + split}) {
            StreamTaker t;
            const QList<Unit> got = takeAll(t, stream, {at});
            QVERIFY2(got == (QList<Unit>{chunk(chunks[0]), chunk(chunks[1]), chunk(chunks[2])}),
                     qPrintable(QStringLiteral("split at %1: %2").arg(at).arg(describe(got))));
            QCOMPARE(t.droppedBytes(), 0);
        }
    }
    // 300 + 25: the tail completes the chunk and is never a command.
    StreamTaker t;
    QVERIFY(t.take(chunks[0].left(300)).isEmpty());
    QCOMPARE(t.partialLength(), 300);
    QCOMPARE(t.take(chunks[0].mid(300) + chunks[1]), (QList<Unit>{chunk(chunks[0]), chunk(chunks[1])}));
    QCOMPARE(t.partialLength(), 0);
}

void TestStreamTaker::serverTextsGlued_data() {
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QList<Unit>>("units");
    const QList<QByteArray> c = korvel::testsupport::gsmChunks(3, 5);
    for (const QByteArray& t : serverTexts()) {
        const QString name = QString::fromLatin1(t.left(12).toHex());
        QTest::addRow("before %s", qPrintable(name))
            << t + c[0] + c[1] << QList<Unit>{text(t), chunk(c[0]), chunk(c[1])};
        QTest::addRow("inside %s", qPrintable(name))
            << c[0] + t + c[1] + c[2] << QList<Unit>{chunk(c[0]), text(t), chunk(c[1]), chunk(c[2])};
        QTest::addRow("after %s", qPrintable(name))
            << c[0] + c[1] + t << QList<Unit>{chunk(c[0]), chunk(c[1]), text(t)};
        QTest::addRow("alone %s", qPrintable(name)) << t << QList<Unit>{text(t)};
        QTest::addRow("twice %s", qPrintable(name))
            << c[0] + t + t + c[1] << QList<Unit>{chunk(c[0]), text(t), text(t), chunk(c[1])};
    }
    // Every text after every other one, between chunks.
    const QList<QByteArray> all = serverTexts();
    QByteArray mixed;
    QList<Unit> units;
    for (int i = 0; i < all.size(); ++i) {
        mixed += all[i] + all[(i + 3) % all.size()] + c[i % 3];
        units << text(all[i]) << text(all[(i + 3) % all.size()]) << chunk(c[i % 3]);
    }
    QTest::addRow("all texts between chunks") << mixed << units;
}

void TestStreamTaker::serverTextsGlued() {
    QFETCH(QByteArray, stream);
    QFETCH(QList<Unit>, units);
    // Whole, and cut in two at every byte.
    for (qsizetype cut = 0; cut < stream.size(); ++cut) {
        StreamTaker t;
        const QList<Unit> got = cut == 0 ? takeAll(t, stream, {}) : takeAll(t, stream, {cut});
        QVERIFY2(got == units, qPrintable(QStringLiteral("cut at %1: %2").arg(cut).arg(describe(got))));
        QCOMPARE(t.droppedBytes(), 0);
        QCOMPARE(t.partialLength(), 0);
    }
}

void TestStreamTaker::heldTextEndsWithFinish() {
    const QList<QByteArray> c = korvel::testsupport::gsmChunks(2, 9);
    const QByteArray msg = korvel::text::encode(QStringLiteral("#MSG#大家好"));
    StreamTaker t;
    // A message at the end of the bytes may go on in the next read: it is held.
    QCOMPARE(t.take(c[0] + msg.left(8)), QList<Unit>{chunk(c[0])});
    QVERIFY(t.holdsText());
    QVERIFY(t.take(msg.mid(8)).isEmpty());
    QVERIFY(t.holdsText());
    QCOMPARE(t.finish(), QList<Unit>{text(msg)});
    QVERIFY(!t.holdsText());
    // Fixed words are never held.
    QCOMPARE(t.take("#CLOSEMIC#"), QList<Unit>{text("#CLOSEMIC#")});
    QVERIFY(!t.holdsText());
    // A held message ends where the next chunk begins, even when the chunk's first bytes look like text.
    QCOMPARE(t.take(msg), QList<Unit>{});
    QCOMPARE(t.take(c[1]), (QList<Unit>{text(msg), chunk(c[1])}));
}

void TestStreamTaker::unknownBytesResynchronise_data() {
    QTest::addColumn<QByteArray>("garbage");
    const QList<QByteArray> c = korvel::testsupport::gsmChunks(1, 2);
    QTest::newRow("one byte") << QByteArray(1, '\x17');
    QTest::newRow("an unknown word") << QByteArray("#USERTALK#0");
    QTest::newRow("text without a word") << korvel::text::encode(QStringLiteral("你好 hello"));
    QTest::newRow("a chunk's last 25 bytes") << c[0].mid(300);
    QTest::newRow("zeros") << QByteArray(500, '\0');
    QByteArray r(1000, Qt::Uninitialized);
    QRandomGenerator random(17);
    for (char& b : r)
        b = char(random.bounded(256));
    QTest::newRow("random bytes") << r;
}

void TestStreamTaker::unknownBytesResynchronise() {
    QFETCH(QByteArray, garbage);
    const QList<QByteArray> c = korvel::testsupport::gsmChunks(3, 21);
    const QByteArray stream = c[0] + garbage + c[1] + QByteArray("#CLOSEMIC#") + c[2];
    const QList<Unit> expected{chunk(c[0]), chunk(c[1]), text("#CLOSEMIC#"), chunk(c[2])};
    const qsizetype secondEnd = 325 + garbage.size() + 325;
    for (qsizetype cut = 0; cut < secondEnd; cut += 5) {
        StreamTaker t;
        QList<Unit> got = t.take(stream.left(cut));
        // The next unit after the garbage is taken as soon as its last byte is there, never later.
        got += t.take(stream.mid(cut, secondEnd - cut));
        QVERIFY2(got == expected.mid(0, 2),
                 qPrintable(QStringLiteral("cut %1: %2").arg(cut).arg(describe(got))));
        got += t.take(stream.mid(secondEnd));
        got += t.finish();
        QVERIFY2(got == expected, qPrintable(QStringLiteral("cut %1: %2").arg(cut).arg(describe(got))));
        QCOMPARE(t.droppedBytes(), garbage.size());
    }
}

// voice relays a read of 324 bytes: a chunk without its last byte, followed by whole ones.
void TestStreamTaker::chunkCutShort() {
    const QList<QByteArray> c = korvel::testsupport::gsmChunks(4, 23);
    const QByteArray stream = c[0] + c[1].left(324) + c[2] + QByteArray("#CLOSEMIC#") + c[3];
    for (qsizetype cut = 1; cut < stream.size(); ++cut) {
        StreamTaker t;
        const QList<Unit> got = takeAll(t, stream, {cut});
        // Every whole chunk and the text, in order; at most the cut chunk as well, completed by one byte
        // of the next.
        QList<Unit> whole = got;
        whole.removeIf([&](const Unit& u) { return u.kind == Kind::Chunk && !c.contains(u.bytes); });
        QVERIFY2(whole == (QList<Unit>{chunk(c[0]), chunk(c[2]), text("#CLOSEMIC#"), chunk(c[3])}),
                 qPrintable(QStringLiteral("cut %1: %2").arg(cut).arg(describe(got))));
        QVERIFY2(got.size() - whole.size() <= 1, qPrintable(describe(got)));
        for (const Unit& u : got)
            if (!whole.contains(u)) QCOMPARE(u.bytes, c[1].left(324) + c[2].left(1));
    }
    // In one read the cut chunk is dropped.
    StreamTaker t;
    QCOMPARE(takeAll(t, stream, {}),
             (QList<Unit>{chunk(c[0]), chunk(c[2]), text("#CLOSEMIC#"), chunk(c[3])}));
    QCOMPARE(t.droppedBytes(), 324);
}

void TestStreamTaker::overLongText() {
    const QList<QByteArray> c = korvel::testsupport::gsmChunks(2, 4);
    const QByteArray longMsg = "#MSG#" + QByteArray(150, 'x');
    StreamTaker t;
    // More than a command holds: neither a text nor audio; the chunk after it is taken.
    QList<Unit> got = t.take(c[0] + longMsg + c[1]);
    got += t.finish();
    QCOMPARE(got, (QList<Unit>{chunk(c[0]), chunk(c[1])}));
    // A message of exactly 100 bytes is still one.
    const QByteArray full = "#BC#" + QByteArray(96, 'y');
    got = t.take(full + c[0]);
    QCOMPARE(got, (QList<Unit>{text(full), chunk(c[0])}));
}

// Fixed seeds, so a run is repeatable; KORVEL_TEST_SEED tries another. A broadcast followed by a chunk
// whose first block reads as text is ambiguous in the bytes themselves (about one in a million pairs), so a
// seed drawn afresh each run would now and then fail without any fault.
void TestStreamTaker::randomSplitsAndJoins_data() {
    QTest::addColumn<quint32>("seed");
    if (qEnvironmentVariableIsSet("KORVEL_TEST_SEED")) {
        const quint32 seed = quint32(qEnvironmentVariable("KORVEL_TEST_SEED").toULong());
        QTest::addRow("seed %u", seed) << seed;
        return;
    }
    for (const quint32 seed : {1u, 7u, 42u, 1500493390u, 3769099589u, 4000000007u})
        QTest::addRow("seed %u", seed) << seed;
}

void TestStreamTaker::randomSplitsAndJoins() {
    QFETCH(quint32, seed);
    QRandomGenerator random(seed);
    const QList<QByteArray> c = korvel::testsupport::gsmChunks(40, seed);
    const QList<QByteArray> texts = serverTexts();
    for (int round = 0; round < 50; ++round) {
        QByteArray stream;
        QList<Unit> units;
        for (const QByteArray& ch : c) {
            if (random.bounded(4) == 0) {
                const QByteArray& t = texts[random.bounded(int(texts.size()))];
                stream += t;
                units << text(t);
            }
            stream += ch;
            units << chunk(ch);
        }
        QList<qsizetype> cuts;
        for (qsizetype at = 0;;) {
            at += 1 + random.bounded(700);
            if (at >= stream.size()) break;
            cuts << at;
        }
        StreamTaker t;
        const QList<Unit> got = takeAll(t, stream, cuts);
        QVERIFY2(got == units,
                 qPrintable(QStringLiteral("seed %1 round %2: %3").arg(seed).arg(round).arg(describe(got))));
        QCOMPARE(join(got), stream);
    }
}

QTEST_GUILESS_MAIN(TestStreamTaker)
#include "tst_streamtaker.moc"
