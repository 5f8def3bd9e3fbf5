// End to end: spoken speech through capture, frames on real sockets, store, and playback to a WAV file.
#include "audio/AudioErrorHandler.h"
#include "audio/SendTarget.h"
#include "audio/WaveStream.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/Reactor.h"
#include "platform/wave/GsmCodec.h"
#include "platform/wave/WavFile.h"
#include "platform/wave/WavFileWave.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/Require.h"

#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>
#include <vector>

using namespace korvel::audio;
using namespace korvel::wave;
using namespace korvel::audio::testing;

// Runs WaveStream on WavFileWave devices, so capture and playback need no sound card. Each test
// builds its own device, reporter and engine, sets up the codec, and raises Recording or Playing
// ahead of the matching call. RecordWave goes on capturing until Recording falls, so before
// calling it a test arranges what will clear the flag: the end of the input, a timer, or the third
// completed send. The speech test then plays the captured frames back and compares samples, while
// the socket tests count bytes at the receiving end.
class TestAudioEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void speechComesOutAsLibgsmDecodesIt_data();
    void speechComesOutAsLibgsmDecodesIt();
    void oneFramePerConnectedPoolMember();
    void singleConnectionTarget();

private:
    QTemporaryDir m_dir;
    QString m_speech;
    QString m_why;
};

// A failure of the speech tools does not fail here: m_speech stays empty and m_why keeps the
// reason for the one test that needs the sentence. The socket tests feed constant bytes instead.
void TestAudioEndToEnd::initTestCase() {
    QVERIFY(m_dir.isValid());
    const QString path = m_dir.filePath("sentence.wav");
    if (makeSpeechWav(QStringLiteral("Please hold the microphone while I speak this sentence."), path,
                      &m_why))
        m_speech = path;
}

void TestAudioEndToEnd::speechComesOutAsLibgsmDecodesIt_data() {
    QTest::addColumn<bool>("realTime");
    QTest::newRow("as fast as the engine") << false;
    QTest::newRow("real time") << true;
}

void TestAudioEndToEnd::speechComesOutAsLibgsmDecodesIt() {
    QFETCH(bool, realTime);
    KORVEL_REQUIRE(!m_speech.isEmpty(), m_why);
    const QString out = m_dir.filePath(realTime ? "heard-rt.wav" : "heard.wav");
    WavFileWave device({m_speech, {}, out, realTime});
    korvel::ui::TestDialogs dialogs;
    PalcastErrorReporter reporter(dialogs);
    WaveStream engine(device, reporter);
    engine.InitACMCodec(49, 0.2f);

    FakeTarget target(1);
    connect(&device, &WavFileWave::inputExhausted, this, [&] { engine.Recording = VB_FALSE; });
    engine.Recording = VB_TRUE;
    QCOMPARE(engine.RecordWave(0, target), VB_TRUE);
    const QList<QByteArray>& frames = target.frames[0];
    QByteArray pcm;
    QString err;
    QVERIFY(readWavAsPcm8k(m_speech, &pcm, &err));
    // Rounds up, as a last partial buffer still makes a full frame: 16000 bytes give 10 frames,
    // 16001 give 11.
    QCOMPARE(frames.size(), int((pcm.size() + 1599) / 1600));
    for (const QByteArray& f : frames)
        QCOMPARE(f.size(), 325);

    for (const QByteArray& f : frames) {
        QVERIFY(engine.SaveStreamBuffer(1, f));
        engine.AddStreamToQueue(1);
    }
    engine.Playing = VB_TRUE;
    // StreamInQueue gives 0 once nothing is queued, which ends the loop, so each stream must be
    // removed after it is played.
    while (int s = engine.StreamInQueue()) {
        QCOMPARE(engine.PlayWave(0, qint16(s)), VB_TRUE);
        engine.RemoveStreamFromQueue(qint16(s));
    }
    engine.Playing = VB_FALSE;
    QVERIFY(dialogs.shown.isEmpty());
    QCOMPARE(device.outputRuns(), 1);

    // One decoder serves all frames because GSM decoding carries state from block to block; a new
    // one per frame would give other samples. Each 65-byte block yields 320 samples, so block 2 of
    // frame 1 is read at byte 130 and written at sample 1600 + 640 = 2240.
    GsmCodec dec(GsmCodec::Direction::Decode);
    QVector<qint16> expected(frames.size() * 1600);
    for (int f = 0; f < frames.size(); ++f)
        for (int b = 0; b < 5; ++b)
            dec.decodeBlock(reinterpret_cast<const quint8*>(frames[f].constData()) + b * 65,
                            expected.data() + f * 1600 + b * 320);
    QVector<qint16> heard;
    QVERIFY(readPcm16Wav(out, &heard));
    QCOMPARE(heard.size(), expected.size());
    QVERIFY(heard == expected);
    // Not silence: the sentence is there.
    double energy = 0;
    for (qint16 s : heard)
        energy += double(s) * s;
    // A mean square above 1e4 is an RMS level above 100 on the 16-bit scale.
    QVERIFY(energy / heard.size() > 1e4);
}

void TestAudioEndToEnd::oneFramePerConnectedPoolMember() {
    korvel::net::Reactor reactor;
    korvel::net::ConnectionPool pool(reactor);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    // Elements 1 and 2 connected, element 3 loaded but never connected, element 0 as the control leaves it.
    for (int i : {1, 2})
        pool.load(i)->connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    pool.load(3);
    // The sockets are children of the server, so peers must be declared after it: they are then
    // deleted first and leave their parent, instead of being deleted twice.
    std::vector<std::unique_ptr<QTcpSocket>> peers;
    QTRY_VERIFY_WITH_TIMEOUT(pool.at(1)->isConnected() && pool.at(2)->isConnected(), 5000);
    while (peers.size() < 2) {
        QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 5000);
        peers.emplace_back(server.nextPendingConnection());
    }

    WavFileWave device({{}, QByteArray(16000, char(140)), {}, false});
    korvel::ui::TestDialogs dialogs;
    KorvelErrorReporter reporter(dialogs);
    WaveStream engine(device, reporter);
    engine.InitACMCodec(49, 0.2f);
    PoolTarget target(pool);
    // The timer can fire only when events are processed, which first happens inside RecordWave,
    // after Recording has been raised below.
    QTimer::singleShot(0, this, [&] { engine.Recording = VB_FALSE; }); // falls while the first buffer fills
    engine.Recording = VB_TRUE;
    QCOMPARE(engine.RecordWave(0, target), VB_TRUE);
    QVERIFY(dialogs.shown.isEmpty());
    for (auto& p : peers) {
        QTRY_COMPARE_WITH_TIMEOUT(p->bytesAvailable(), qint64(325), 5000);
        // The first comparison passes the moment 325 bytes are there; the wait and the second one
        // show that no further frame follows.
        QTest::qWait(100);
        QCOMPARE(p->bytesAvailable(), qint64(325));
    }
}

void TestAudioEndToEnd::singleConnectionTarget() {
    korvel::net::Reactor reactor;
    korvel::net::Connection conn(reactor);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));
    WavFileWave device({{}, QByteArray(16000, char(120)), {}, false});
    korvel::ui::TestDialogs dialogs;
    KorvelErrorReporter reporter(dialogs);
    WaveStream engine(device, reporter);
    engine.InitACMCodec(49, 0.2f);
    ConnectionTarget target(conn);

    // Not connected: capture runs and nothing goes out.
    int sent = 0;
    engine.Recording = VB_TRUE;
    QTimer::singleShot(0, this, [&] { engine.Recording = VB_FALSE; });
    QCOMPARE(engine.RecordWave(0, target), VB_TRUE);

    conn.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(conn.isConnected(), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), 5000);
    std::unique_ptr<QTcpSocket> peer(server.nextPendingConnection());
    // What was captured before the connection must not be delivered once it is up.
    QCOMPARE(peer->bytesAvailable(), qint64(0));
    // Three frames, each sent as it is made.
    int frames = 0;
    // Completed sends are counted, not captured buffers, so more frames may be under way when the
    // third completes. The checks below therefore accept any whole number of frames from three
    // (975 bytes) up.
    QObject::connect(&conn, &korvel::net::Connection::sendComplete, this, [&] {
        if (++frames == 3) engine.Recording = VB_FALSE;
    });
    engine.Recording = VB_TRUE;
    QCOMPARE(engine.RecordWave(0, target), VB_TRUE);
    QTRY_VERIFY_WITH_TIMEOUT(peer->bytesAvailable() >= 3 * 325, 5000);
    QTest::qWait(100);
    sent = int(peer->bytesAvailable());
    QCOMPARE(sent % 325, 0);
    QVERIFY(sent >= 3 * 325);
}

QTEST_GUILESS_MAIN(TestAudioEndToEnd)
#include "tst_audio_e2e.moc"
