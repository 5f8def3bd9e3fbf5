// The bridge's pieces without sockets: mu-law, GSM framing both ways, request heads, budgets, options.
#include "tests/support/LibGsm.h"
#include "webvoice/AddressQuota.h"
#include "webvoice/HttpHead.h"
#include "webvoice/MuLaw.h"
#include "webvoice/RateBudget.h"
#include "webvoice/SpeechDecoder.h"
#include "webvoice/SpeechEncoder.h"
#include "webvoice/WebVoiceOptions.h"

#include <QtTest>
#include <cmath>

using namespace korvel::webvoice;
using korvel::testsupport::libgsmDecode;
using korvel::testsupport::libgsmEncode;

namespace {

// A voiced sound with a moving pitch: something the codec has to work at.
std::vector<qint16> speechLike(int samples) {
    std::vector<qint16> s(static_cast<size_t>(samples));
    double phase = 0;
    // Summing the phase lets the pitch glide between 60 and 300 Hz, at 8000 samples a second,
    // without a jump in the wave. The sum stays under 1.6 * 9000 = 14400, so it fits a qint16.
    for (int i = 0; i < samples; ++i) {
        const double f = 180 + 120 * std::sin(i / 2000.0);
        phase += 2 * M_PI * f / 8000;
        const double env = 0.5 + 0.5 * std::sin(i / 900.0);
        s[size_t(i)] =
            qint16(9000 * env * (std::sin(phase) + 0.4 * std::sin(3 * phase) + 0.2 * std::sin(5 * phase)));
    }
    return s;
}

// Lets a row write \n for CR LF. A CR LF already in the text would get a second CR, so rows about
// line ends build their bytes directly.
QByteArray head(const char* text) {
    return QByteArray(text).replace("\n", "\r\n");
}

} // namespace

// Qt Test runs the private slots in the order declared. A slot ending in _data is no test itself:
// it fills the table whose rows are run one by one through the slot of the same name.
class TestWebVoiceUnits : public QObject {
    Q_OBJECT
private slots:
    void muLawKnownCodes_data();
    void muLawKnownCodes();
    void muLawRoundTrip();
    void encoderFramesWhateverTheMessageSizes_data();
    void encoderFramesWhateverTheMessageSizes();
    void encoderFlushPadsWithSilence();
    void decoderFollowsOneStream();
    void httpHeads_data();
    void httpHeads();
    void sameOrigin_data();
    void sameOrigin();
    void rateBudget();
    void addressQuota();
    void options_data();
    void options();
};

void TestWebVoiceUnits::muLawKnownCodes_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("sample");
    // G.711 table values.
    QTest::newRow("0x00 most negative") << 0x00 << -32124;
    // Codes are stored with their bits inverted. 0x80 becomes 0x7F, segment 7 and step 15: ((15 *
    // 8 + 132) << 7) - 132 = 32124. 0xF0 becomes 0x0F, segment 0 and step 15: 252 - 132 = 120.
    QTest::newRow("0x80 most positive") << 0x80 << 32124;
    QTest::newRow("0xFF zero") << 0xFF << 0;
    QTest::newRow("0x7F zero") << 0x7F << 0;
    QTest::newRow("0xF0 small") << 0xF0 << 120;
    QTest::newRow("0x70 small negative") << 0x70 << -120;
    QTest::newRow("0xFE smallest") << 0xFE << 8;
}

void TestWebVoiceUnits::muLawKnownCodes() {
    QFETCH(int, code);
    QFETCH(int, sample);
    QCOMPARE(int(muLawDecode(quint8(code))), sample);
}

void TestWebVoiceUnits::muLawRoundTrip() {
    // Every code but the negative zero comes back unchanged, and the error of any sample stays within
    // half a step of its segment (a step is 2^(segment+3)).
    for (int c = 0; c < 256; ++c) {
        // 0x7F and 0xFF both decode to 0, and a sample of 0 has to come back as one code: 0xFF,
        // the last one this loop checks.
        if (c == 0x7F) continue;
        QCOMPARE(int(muLawEncode(muLawDecode(quint8(c)))), c);
    }
    for (int s = -32768; s <= 32767; s += 7) {
        const int back = muLawDecode(muLawEncode(qint16(s)));
        // Finds the segment without help from the encoder. 1000 becomes 1132 with the bias, past
        // 256, 512 and 1024 but below 2048: segment 3, error allowed 32. It decodes to 988, which
        // is 12 off. Cutting the magnitude to 32635 keeps the biased value within 32767, the top
        // of segment 7.
        const int biased = std::min(std::abs(s), 32635) + 132;
        int segment = 0;
        while (segment < 7 && biased >= (256 << segment))
            ++segment;
        // Measured from the clipped sample, as the extremes lie beyond what the code can express:
        // -32768 counts as -32635, comes back as -32124 and is 511 off, just within 512.
        QVERIFY2(std::abs(back - std::clamp(s, -32635, 32635)) <= (4 << segment),
                 qPrintable(QString::number(s)));
    }
}

void TestWebVoiceUnits::encoderFramesWhateverTheMessageSizes_data() {
    QTest::addColumn<int>("messageBytes");
    // A frame takes 1600 samples, one mu-law byte each. So 128 bytes make a frame end in the
    // middle of a message, and 333 leave a shorter last message of 276 bytes.
    QTest::newRow("one frame a message") << 1600;
    QTest::newRow("a worklet quantum") << 128;
    QTest::newRow("odd pieces") << 333;
    QTest::newRow("two frames a message") << 3200;
}

void TestWebVoiceUnits::encoderFramesWhateverTheMessageSizes() {
    QFETCH(int, messageBytes);
    const std::vector<qint16> pcm = speechLike(1600 * 6);
    // What the page sends: the speech in mu-law. The reference codes the same mu-law samples.
    const QByteArray mu = muLawEncode(pcm.data(), qsizetype(pcm.size()));
    std::vector<qint16> heard;
    muLawDecode(mu, &heard);
    SpeechEncoder enc;
    QList<QByteArray> frames;
    for (qsizetype at = 0; at < mu.size(); at += messageBytes)
        frames += enc.push(mu.mid(at, messageBytes));
    // 9600 samples are exactly six frames, so nothing may stay held, however the messages were
    // cut.
    QCOMPARE(frames.size(), 6);
    QCOMPARE(enc.heldSamples(), 0);
    QCOMPARE(frames, libgsmEncode(heard));
}

void TestWebVoiceUnits::encoderFlushPadsWithSilence() {
    const std::vector<qint16> pcm = speechLike(1600 + 500);
    const QByteArray mu = muLawEncode(pcm.data(), qsizetype(pcm.size()));
    SpeechEncoder enc;
    QCOMPARE(enc.push(mu).size(), 1);
    QCOMPARE(enc.heldSamples(), 500);
    // flush() has to add 1100 zero samples to the 500 held. With nothing held it gives an empty
    // array, not a frame of silence.
    const QByteArray last = enc.flush();
    QCOMPARE(last.size(), 325);
    QCOMPARE(enc.heldSamples(), 0);
    QVERIFY(enc.flush().isEmpty());
    std::vector<qint16> padded;
    muLawDecode(mu, &padded);
    padded.resize(3200, 0);
    // Both frames are coded again although one is compared: the second depends on the codec state
    // the first leaves behind, so the tail coded alone would differ.
    QCOMPARE(libgsmEncode(padded).last(), last);
}

void TestWebVoiceUnits::decoderFollowsOneStream() {
    const QList<QByteArray> frames = libgsmEncode(speechLike(1600 * 5));
    SpeechDecoder dec;
    QByteArray mu;
    for (const QByteArray& f : frames) {
        const QByteArray out = dec.decode(f);
        QCOMPARE(out.size(), 1600);
        mu += out;
    }
    // The whole stream through one decoder state, exactly as libgsm decodes it, then mu-law.
    const QVector<qint16> ref = libgsmDecode(frames);
    QCOMPARE(mu, muLawEncode(ref.data(), qsizetype(ref.size())));
    // A 324-byte frame (which roomhost relays too) gives its four whole blocks.
    QCOMPARE(dec.decode(frames.first().left(324)).size(), 1280);
}

void TestWebVoiceUnits::httpHeads_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("websocket");
    QTest::newRow("page") << head("GET /?room=5 HTTP/1.1\nHost: a:1\n\n") << true << "/" << false;
    QTest::newRow("no headers") << head("GET /app.js HTTP/1.0\n\n") << true << "/app.js" << false;
    // Both fields count, whatever the case of their letters, and Connection may list other words
    // too. The next row lacks Connection and is still a valid head, but no WebSocket request.
    QTest::newRow("upgrade")
        << head("GET /ws HTTP/1.1\nHost: a\nUpgrade: WebSocket\nConnection: keep-alive, Upgrade\n\n") << true
        << "/ws" << true;
    QTest::newRow("upgrade without connection")
        << head("GET /ws HTTP/1.1\nUpgrade: websocket\n\n") << true << "/ws" << false;
    // Built without head(), which would mend the lone LF. In the refused rows the last two columns
    // are fillers: httpHeads() returns before it compares them.
    QTest::newRow("bare LF") << QByteArray("GET / HTTP/1.1\nHost: a\r\n\r\n") << false << "" << false;
    QTest::newRow("HTTP/2") << head("GET / HTTP/2\n\n") << false << "" << false;
    QTest::newRow("absolute target") << head("GET http://a/ HTTP/1.1\n\n") << false << "" << false;
    QTest::newRow("lower-case method") << head("get / HTTP/1.1\n\n") << false << "" << false;
    QTest::newRow("field without colon") << head("GET / HTTP/1.1\nHost\n\n") << false << "" << false;
    QTest::newRow("blank in a name") << head("GET / HTTP/1.1\nHo st: a\n\n") << false << "" << false;
    QTest::newRow("not ended") << QByteArray("GET / HTTP/1.1\r\nHost: a\r\n") << false << "" << false;
}

void TestWebVoiceUnits::httpHeads() {
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(QString, path);
    QFETCH(bool, websocket);
    HttpHead h;
    QCOMPARE(parseHttpHead(text, &h), ok);
    if (!ok) return;
    QCOMPARE(h.path, path);
    QCOMPARE(h.wantsWebSocket(), websocket);
}

void TestWebVoiceUnits::sameOrigin_data() {
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("same");
    QTest::newRow("no origin: not a browser") << QByteArray() << QByteArray("a:8082") << true;
    QTest::newRow("same host and port")
        << QByteArray("http://127.0.0.1:8082") << QByteArray("127.0.0.1:8082") << true;
    QTest::newRow("default port") << QByteArray("https://voice.example") << QByteArray("voice.example")
                                  << true;
    QTest::newRow("case") << QByteArray("https://Voice.Example") << QByteArray("voice.example") << true;
    QTest::newRow("IPv6") << QByteArray("http://[::1]:9") << QByteArray("[::1]:9") << true;
    QTest::newRow("other port") << QByteArray("http://127.0.0.1:8080") << QByteArray("127.0.0.1:8082")
                                << false;
    QTest::newRow("other site") << QByteArray("https://evil.example") << QByteArray("voice.example") << false;
    QTest::newRow("null origin") << QByteArray("null") << QByteArray("voice.example") << false;
}

void TestWebVoiceUnits::sameOrigin() {
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, host);
    QFETCH(bool, same);
    HttpHead h;
    // An empty origin in the table means a request without that field, so none is inserted. The
    // names are in lower case because the fields bypass the parser here.
    if (!origin.isEmpty()) h.headers.insert("origin", origin);
    h.headers.insert("host", host);
    QCOMPARE(h.sameOrigin(), same);
}

void TestWebVoiceUnits::rateBudget() {
    RateBudget b(10, 20); // 10 a second, 20 at once
    QVERIFY(b.take(20, 0));
    QVERIFY(!b.take(1, 0));
    // At 10 a second, 100 ms bring back one. The refused take of 2 must leave it there, or the
    // take of 1 at the same moment would fail.
    QVERIFY(!b.take(2, 100)); // one came back
    QVERIFY(b.take(1, 100));
    QVERIFY(b.take(20, 10000)); // refilled to the burst, no further
    QVERIFY(!b.take(1, 10000));
    QVERIFY(!b.take(1, 5000)); // a clock that goes back gives nothing
}

void TestWebVoiceUnits::addressQuota() {
    AddressQuota q(2);
    const QHostAddress a(QStringLiteral("10.0.0.1"));
    const QHostAddress mapped(QStringLiteral("::ffff:10.0.0.1"));
    const QHostAddress b(QStringLiteral("10.0.0.2"));
    QVERIFY(q.acquire(a));
    QVERIFY(q.acquire(mapped)); // the same peer through an IPv6 socket
    // The peer holds both its places, one under each form of its address. The refusal must not
    // count: one release later the count is 1, not 2.
    QVERIFY(!q.acquire(a));
    QVERIFY(q.acquire(b));
    q.release(a);
    QCOMPARE(q.count(mapped), 1);
    QVERIFY(q.acquire(mapped));
    q.release(b);
    q.release(b); // more releases than acquisitions change nothing
    QCOMPARE(q.count(b), 0);
    QVERIFY(q.acquire(b));
}

void TestWebVoiceUnits::options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("port");
    const QString any;
    // Without --port the bridge listens on the voice port plus one: 8081 gives 8082, and 1 gives 2
    // in later rows.
    QTest::newRow("defaults") << QStringList{"--voice-port", "8081"} << QString() << 8082;
    QTest::newRow("own port") << QStringList{"--voice-port=8081", "--port=9000"} << QString() << 9000;
    QTest::newRow("voice port needed") << QStringList{} << "--voice-port is required" << 0;
    QTest::newRow("plain HTTP beyond loopback")
        << QStringList{"--voice-port", "1", "--listen", "0.0.0.0"} << "loopback address only" << 0;
    QTest::newRow("TLS beyond loopback")
        << QStringList{"--voice-port", "1", "--listen", "0.0.0.0", "--cert", "c", "--key", "k"} << QString()
        << 2;
    QTest::newRow("IPv6 loopback") << QStringList{"--voice-port", "1", "--listen", "::1"} << QString() << 2;
    QTest::newRow("cert without key")
        << QStringList{"--voice-port", "1", "--cert", "c"} << "go together" << 0;
    QTest::newRow("no more than the voice port's 500")
        << QStringList{"--voice-port", "1", "--max-connections", "501"} << "from 1 to 500" << 0;
    QTest::newRow("unknown") << QStringList{"--voice-port", "1", "--bogus"} << "unknown option" << 0;
}

void TestWebVoiceUnits::options() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFETCH(int, port);
    const WebVoiceOptions o = parseWebVoiceOptions(QStringList{QStringLiteral("webvoice")} + args);
    if (error.isEmpty()) {
        QVERIFY2(o.error.isEmpty(), qPrintable(o.error));
        QCOMPARE(o.listenPort(), port);
    } else {
        // The table holds a fragment of the message, so the words around it may change. The port
        // is not compared here.
        QVERIFY2(o.error.contains(error), qPrintable(o.error));
    }
}

QTEST_GUILESS_MAIN(TestWebVoiceUnits)
#include "tst_webvoice_units.moc"
