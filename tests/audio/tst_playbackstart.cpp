// The start-up slack of arriving speech: when a stretch starts to play, and that a stretch sent at the real
// pace with up to 60 ms of jitter either way then plays as one run of the output device.
#include "audio/PlaybackStart.h"
#include "audio/WaveStream.h"
#include "platform/wave/WavFileWave.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

using namespace korvel;
using audio::PlaybackStart;
using audio::VB_FALSE;
using audio::VB_TRUE;

namespace {

class NoBoxes : public audio::AudioErrorReporter {
public:
    void showAudioError(qint32 rc, const QString& name, quint32, const QString&) override {
        shown << QStringLiteral("%1 %2").arg(name).arg(rc);
    }
    QStringList shown;
};

} // namespace

class TestPlaybackStart : public QObject {
    Q_OBJECT
private slots:
    void whenAStretchStarts_data();
    void whenAStretchStarts();
    void onADeviceThatCarriesOn_data();
    void onADeviceThatCarriesOn();
    void jitteredSpeechIsOneRun_data();
    void jitteredSpeechIsOneRun();
};

void TestPlaybackStart::whenAStretchStarts_data() {
    QTest::addColumn<QList<int>>("arrivals"); // ms after the first, with the chunks waiting after each
    QTest::addColumn<QList<int>>("waiting");
    QTest::addColumn<int>("earliest");
    QTest::addColumn<int>("latest");
    QTest::newRow("one chunk: a slice and the jitter") << QList<int>{0} << QList<int>{1} << 315 << 400;
    QTest::newRow("second chunk early") << QList<int>{0, 100} << QList<int>{1, 2} << 215 << 300;
    QTest::newRow("second chunk late") << QList<int>{0, 260} << QList<int>{1, 2} << 315 << 400;
    QTest::newRow("three chunks at once") << QList<int>{0} << QList<int>{3} << 0 << 30;
    QTest::newRow("nothing stored: the drain runs") << QList<int>{0} << QList<int>{0} << 0 << 30;
}

void TestPlaybackStart::whenAStretchStarts() {
    QFETCH(QList<int>, arrivals);
    QFETCH(QList<int>, waiting);
    QFETCH(int, earliest);
    QFETCH(int, latest);
    QElapsedTimer t;
    qint64 startedAt = -1;
    PlaybackStart start([&] { startedAt = t.elapsed(); });
    t.start();
    for (int i = 0; i < arrivals.size(); ++i) {
        QTest::qWait(std::max<qint64>(0, arrivals[i] - t.elapsed()));
        start.arrived(waiting[i]);
    }
    QTRY_VERIFY_WITH_TIMEOUT(startedAt >= 0, 2000);
    QVERIFY2(startedAt >= earliest && startedAt <= latest, qPrintable(QString::number(startedAt)));
}

void TestPlaybackStart::onADeviceThatCarriesOn_data() {
    QTest::addColumn<int>("drainEndsAt"); // ms of a drain before the arrival, -1 for none
    QTest::addColumn<int>("waiting");
    QTest::addColumn<int>("earliest");
    QTest::addColumn<int>("latest");
    QTest::newRow("first chunk of a stretch: twice the jitter and a block") << -1 << 1 << 135 << 220;
    QTest::newRow("two chunks: no sooner") << -1 << 2 << 135 << 220;
    QTest::newRow("the device still plays the stretch: at once") << 100 << 1 << 0 << 30;
    QTest::newRow("the device has run dry: a new stretch") << 300 << 1 << 135 << 220;
}

// A device that carries on across openings (the qt backend's PulseAudio stream): the first chunk of a
// stretch waits kCarryOnWaitMs; an arrival within a slice of the last drain's end goes on at once.
void TestPlaybackStart::onADeviceThatCarriesOn() {
    QFETCH(int, drainEndsAt);
    QFETCH(int, waiting);
    QFETCH(int, earliest);
    QFETCH(int, latest);
    QElapsedTimer t;
    qint64 startedAt = -1;
    int drains = 0;
    PlaybackStart start([&] {
        ++drains;
        startedAt = t.elapsed();
    });
    start.setDeviceCarriesOn(true);
    QCOMPARE(start.firstChunkWait(), PlaybackStart::kCarryOnWaitMs);
    if (drainEndsAt >= 0) {
        start.arrived(0); // a drain with nothing to play, as after the last chunk of a run
        QCOMPARE(drains, 1);
        QTest::qWait(drainEndsAt);
        startedAt = -1;
    }
    t.start();
    start.arrived(waiting);
    QTRY_VERIFY_WITH_TIMEOUT(startedAt >= 0, 2000);
    QVERIFY2(startedAt >= earliest && startedAt <= latest, qPrintable(QString::number(startedAt)));
}

void TestPlaybackStart::jitteredSpeechIsOneRun_data() {
    QTest::addColumn<bool>("slack");
    QTest::addColumn<quint32>("seed");
    QTest::newRow("slack, seed 1") << true << 1u;
    QTest::newRow("slack, seed 2") << true << 2u;
    QTest::newRow("no slack (playback on arrival)") << false << 1u;
}

// 30 frames (6 s) at one per 200 ms, each sent up to 60 ms early or late, into an engine on a real-time
// output device, driven as the controls drive it: every arrival while idle goes to PlaybackStart.
void TestPlaybackStart::jitteredSpeechIsOneRun() {
    QFETCH(bool, slack);
    QFETCH(quint32, seed);
    wave::WavFileWave device({{}, {}, {}, true});
    NoBoxes boxes;
    audio::WaveStream engine(device, boxes);
    engine.InitACMCodec(49, 0.2f);
    auto idle = [&] {
        return engine.PlayDeviceFree != VB_FALSE && engine.RecDeviceFree != VB_FALSE &&
               engine.Playing == VB_FALSE && engine.Recording == VB_FALSE;
    };
    PlaybackStart start([&] {
        if (!idle()) return;
        engine.Playing = VB_TRUE;
        while (const qint32 s = engine.StreamInQueue()) {
            engine.PlayWave(0, qint16(s));
            engine.RemoveStreamFromQueue(qint16(s));
        }
        engine.Playing = VB_FALSE;
    });
    if (!slack) start.setWaits(0, 0);

    constexpr int kFrames = 30;
    QRandomGenerator random(seed);
    QList<int> due;
    for (int k = 0; k < kFrames; ++k)
        due << k * 200 + 60 + int(random.bounded(121)) - 60;
    QElapsedTimer t;
    t.start();
    int sent = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(1);
    connect(&pace, &QTimer::timeout, this, [&] {
        while (sent < kFrames && t.elapsed() >= due[sent]) {
            QByteArray frame(325, char(sent + 1));
            engine.SaveStreamBuffer(1, frame);
            engine.AddStreamToQueue(1);
            ++sent;
            if (idle()) start.arrived(audio::chunksWaiting(engine, 1));
        }
    });
    pace.start();
    QTRY_VERIFY_WITH_TIMEOUT(sent == kFrames && idle() && !start.pending() && engine.StreamInQueue() == 0,
                             20000);
    QVERIFY(boxes.shown.isEmpty());
    QCOMPARE(int(device.played().size()), kFrames * 1600);
    qInfo("output runs for %d frames: %d", kFrames, device.outputRuns());
    if (slack)
        QCOMPARE(device.outputRuns(), 1);
    else
        QVERIFY(device.outputRuns() > kFrames / 2);
}

QTEST_GUILESS_MAIN(TestPlaybackStart)
#include "tst_playbackstart.moc"
