// The `qt` backend on a real sound server (the test command's private PulseAudio): capture from a pipe
// source fed at the real pace, devices by name, playback heard on a null sink's monitor (what is heard,
// when a run ends, runs that carry on), and an output device that goes away during a run.
#include "SoundSupport.h"
#include "audio/PlaybackStart.h"
#include "audio/WaveStream.h"
#include "platform/wave/QtWave.h"
#include "platform/wave/WaveDevices.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/audio/SoundTestMain.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace korvel;
using audio::VB_FALSE;
using audio::VB_TRUE;

namespace {

class CountingReporter : public audio::AudioErrorReporter {
public:
    void showAudioError(qint32 rc, const QString& name, quint32 lastDllError,
                        const QString& source) override {
        shown << QStringLiteral("%1 %2").arg(name).arg(rc);
        details << QStringLiteral("LastDllError=%1 Source=%2").arg(lastDllError).arg(source);
    }
    QStringList shown;
    QStringList details; // what the backend knew of each failure
};

struct Engine {
    explicit Engine(const QString& in, const QString& out) : wave(in, out), stream(wave, reporter) {
        stream.InitACMCodec(49, 0.2f);
    }
    wave::QtWave wave;
    CountingReporter reporter;
    audio::WaveStream stream;
};

// Zero crossings per second / 2 = frequency of a steady tone.
double toneFrequency(const QVector<qint16>& s) {
    int crossings = 0;
    for (qsizetype i = 1; i < s.size(); ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    return crossings * 8000.0 / 2.0 / double(s.size());
}

double rms(const QVector<qint16>& s) {
    double e = 0;
    for (qint16 v : s)
        e += double(v) * v;
    return std::sqrt(e / std::max<qsizetype>(1, s.size()));
}

// Correlation of x with the tone of the given frequency and phase, over x's samples starting at sample n0.
double toneCorrelation(const QVector<qint16>& x, double hz, double phase, qint64 n0) {
    double xy = 0, xx = 0, yy = 0;
    for (qsizetype i = 0; i < x.size(); ++i) {
        const double y = std::sin(phase + 2 * M_PI * hz * double(n0 + i) / 8000.0);
        xy += x[i] * y;
        xx += double(x[i]) * x[i];
        yy += y * y;
    }
    return xy / std::sqrt(std::max(1e-9, xx * yy));
}

} // namespace

class TestSoundWave : public QObject {
    Q_OBJECT
private slots:
    void init();
    void devicesByName();
    void captureTone();
    void captureSpeech();
    void outputRunEnd_data();
    void outputRunEnd();
    void runsCarryOn();
    void outputDeviceGoesAway();

private:
    QTemporaryDir m_dir;
};

void TestSoundWave::init() {
    QString why;
    KORVEL_REQUIRE(sound::pulseReady(&why), why);
}

void TestSoundWave::devicesByName() {
    sound::Modules modules;
    const QString sink = sound::uniqueName("names");
    QVERIFY(modules.nullSink(sink));
    QTRY_VERIFY_WITH_TIMEOUT(wave::waveDeviceNames(wave::DeviceKind::Output).contains(sink), 5000);
    QCOMPARE(wave::checkWaveDevice(wave::DeviceKind::Output, sink), QString());
    QCOMPARE(wave::checkWaveDevice(wave::DeviceKind::Output, QString()), QString());
    const QString bad = wave::checkWaveDevice(wave::DeviceKind::Output, QStringLiteral("no-such-speaker"));
    QVERIFY2(bad.contains(QLatin1String("no-such-speaker")) && bad.contains(sink), qPrintable(bad));

    // A name that matches nothing fails the open; the engine reports it once and the device stays free.
    Engine e({}, QStringLiteral("no-such-speaker"));
    e.stream.SaveStreamBuffer(1, sound::gsmEncode(sound::noise(1600, 1)).first());
    QCOMPARE(e.stream.PlayWave(0, 1), VB_FALSE);
    QCOMPARE(e.reporter.shown, QStringList{QStringLiteral("waveOutOpen 2")});
    QCOMPARE(e.reporter.details,
             QStringList{QStringLiteral("LastDllError=0 Source=no audio output named no-such-speaker")});
    QCOMPARE(e.stream.PlayDeviceFree, VB_TRUE);
}

// A steady tone fed into a source comes out as 325-byte frames whose decode keeps the tone's frequency,
// level and phase from frame to frame: no block dropped, repeated or out of order.
void TestSoundWave::captureTone() {
    sound::Modules modules;
    const QString source = sound::uniqueName("mic");
    const QString fifo = m_dir.filePath(source + QStringLiteral(".fifo"));
    QVERIFY(modules.pipeSource(source, fifo));
    QTRY_VERIFY_WITH_TIMEOUT(wave::waveDeviceNames(wave::DeviceKind::Input).contains(source), 5000);

    const double hz = 440, amplitude = 8000;
    sound::PipeFeeder feeder;
    QVERIFY(feeder.start(fifo, sound::tone(hz, amplitude, 8000 * 6)));

    Engine e(source, {});
    audio::testing::FakeTarget target;
    constexpr int kFrames = 12;
    target.afterSend = [&](int sent) {
        if (sent >= kFrames) e.stream.Recording = VB_FALSE;
    };
    e.stream.Recording = VB_TRUE;
    QElapsedTimer t;
    t.start();
    QCOMPARE(e.stream.RecordWave(0, target), VB_TRUE);
    feeder.stop();
    QVERIFY2(e.reporter.shown.isEmpty(), qPrintable(e.reporter.shown.join(u';')));
    QCOMPARE(int(target.frames[0].size()), kFrames);
    for (const QByteArray& f : target.frames[0])
        QCOMPARE(int(f.size()), 325);
    qInfo("%d frames in %lld ms", kFrames, t.elapsed());

    const QVector<qint16> decoded = sound::gsmDecode(target.frames[0]);
    // The input is 8-bit on the way to the codec, so the level is the tone's within the quantisation.
    // Frame 0 may begin before the tone reached the source; the tone's phase is taken from frame 1.
    const QVector<qint16> f1 = decoded.mid(1600, 1600);
    double bestPhase = 0, best = -2;
    for (int k = 0; k < 360; ++k) {
        const double c = toneCorrelation(f1, hz, k * M_PI / 180, 1600);
        if (c > best) {
            best = c;
            bestPhase = k * M_PI / 180;
        }
    }
    for (int f = 1; f < kFrames; ++f) {
        const QVector<qint16> frame = decoded.mid(f * 1600, 1600);
        const double c = toneCorrelation(frame, hz, bestPhase, qint64(f) * 1600);
        QVERIFY2(std::abs(toneFrequency(frame) - hz) < 8,
                 qPrintable(QStringLiteral("frame %1: %2 Hz").arg(f).arg(toneFrequency(frame))));
        QVERIFY2(std::abs(rms(frame) - amplitude / std::sqrt(2.0)) < amplitude * 0.2,
                 qPrintable(QStringLiteral("frame %1: level %2").arg(f).arg(rms(frame))));
        QVERIFY2(c > 0.9,
                 qPrintable(QStringLiteral("frame %1 out of phase with the tone (%2)").arg(f).arg(c)));
    }
}

// A spoken sentence fed into a source comes out as 325-byte frames whose FFmpeg gsm_ms decode has the
// loudness envelope of the input: a dropped, repeated or reordered block would break the correlation.
void TestSoundWave::captureSpeech() {
    QString why;
    const QVector<qint16> sentence =
        sound::speech(QStringLiteral("The quick brown fox jumps over the lazy dog."), m_dir.path(), &why);
    KORVEL_REQUIRE(!sentence.isEmpty(), why);
    sound::Modules modules;
    const QString source = sound::uniqueName("speech");
    const QString fifo = m_dir.filePath(source + QStringLiteral(".fifo"));
    QVERIFY(modules.pipeSource(source, fifo));
    QTRY_VERIFY_WITH_TIMEOUT(wave::waveDeviceNames(wave::DeviceKind::Input).contains(source), 5000);

    // Silence after the sentence keeps the source going until the last frame is full.
    sound::PipeFeeder feeder;
    QVERIFY(feeder.start(fifo, sentence + QVector<qint16>(8000 * 2, 0)));
    Engine e(source, {});
    audio::testing::FakeTarget target;
    const int frames = int(sentence.size() / 1600) + 4;
    target.afterSend = [&](int sent) {
        if (sent >= frames) e.stream.Recording = VB_FALSE;
    };
    e.stream.Recording = VB_TRUE;
    QCOMPARE(e.stream.RecordWave(0, target), VB_TRUE);
    feeder.stop();
    QVERIFY2(e.reporter.shown.isEmpty(), qPrintable(e.reporter.shown.join(u';')));
    QCOMPARE(int(target.frames[0].size()), frames);
    for (const QByteArray& f : target.frames[0])
        QCOMPARE(int(f.size()), 325);

    const QVector<qint16> decoded = sound::ffmpegGsmDecode(target.frames[0], m_dir.path());
    QCOMPARE(int(decoded.size()), frames * 1600);
    qsizetype delay = 0;
    // The sentence reaches the engine within the first frames (the source starts before the engine).
    const double r = sound::envelopeCorrelation(sentence, decoded, 4 * 1600, &delay);
    qInfo("%d frames of %lld samples of speech; envelope r = %.3f at %lld ms", frames,
          qint64(sentence.size()), r, qint64(delay / 8));
    QVERIFY2(r >= 0.9, qPrintable(QStringLiteral("envelope r = %1").arg(r)));
}

void TestSoundWave::outputRunEnd_data() {
    QTest::addColumn<int>("chunks");
    QTest::newRow("one chunk") << 1;
    QTest::newRow("ten chunks") << 10;
}

// What a run plays is heard as libgsm's decode of its chunks, without a gap, and PlayWave returns within
// one slice of its last sample being heard (it took 0.5 s to 2 s longer with Qt's processed time).
// The first 10 ms are left out of the comparison: a null sink's monitor may miss the start of a stream.
void TestSoundWave::outputRunEnd() {
    QFETCH(int, chunks);
    sound::Modules modules;
    const QString sink = sound::uniqueName("run");
    QVERIFY(modules.nullSink(sink));
    sound::MonitorRecorder rec;
    QVERIFY(rec.start(sink));
    Engine e({}, sink);
    const QList<QByteArray> frames = sound::gsmEncode(sound::noise(1600 * chunks, quint32(chunks)));
    for (const QByteArray& f : frames)
        e.stream.SaveStreamBuffer(1, f);
    e.stream.Playing = VB_TRUE;
    const qint64 called = rec.now();
    QCOMPARE(e.stream.PlayWave(0, 1), VB_TRUE);
    const qint64 returned = rec.now();
    QTest::qWait(500);
    const QVector<qint16> heard = rec.stop();
    QVERIFY2(e.reporter.shown.isEmpty(), qPrintable(e.reporter.shown.join(u';')));

    const auto [first, last] = sound::heardSpan(heard);
    QVERIFY2(first >= 0, "nothing was heard");
    const qint64 lastHeard = rec.timeOf(last);
    qInfo("%d chunks: PlayWave returned %lld ms after the call, last sample heard %lld ms after it", chunks,
          returned - called, lastHeard - called);
    QVERIFY2(
        std::abs(lastHeard - returned) <= 200,
        qPrintable(QStringLiteral("returned at %1 ms, last heard at %2 ms").arg(returned).arg(lastHeard)));
    const QVector<qint16> expected = sound::gsmDecode(frames).mid(80);
    const qsizetype at = sound::findExact(heard, expected);
    QVERIFY2(at >= 0, "what was heard is not libgsm's decode of the chunks");
    QCOMPARE(sound::countGaps(heard.mid(at, expected.size())), 0);
}

// Two chunks 100 ms apart: the second comes while the run of the first ends, so the engine plays it in a
// second run, as a control's drain does. The device carries on: both are heard as one decode, the second
// right behind the first (it was heard 2 s after it with Qt's sink).
void TestSoundWave::runsCarryOn() {
    sound::Modules modules;
    const QString sink = sound::uniqueName("carry");
    QVERIFY(modules.nullSink(sink));
    sound::MonitorRecorder rec;
    QVERIFY(rec.start(sink));
    Engine e({}, sink);
    QVERIFY(e.wave.outputCarriesOn());
    const QList<QByteArray> frames = sound::gsmEncode(sound::noise(1600 * 2, 7));
    e.stream.SaveStreamBuffer(1, frames[0]);
    QTimer::singleShot(100, [&] { e.stream.SaveStreamBuffer(1, frames[1]); });
    e.stream.Playing = VB_TRUE;
    int runs = 0;
    do {
        QCOMPARE(e.stream.PlayWave(0, 1), VB_TRUE);
        ++runs;
    } while (audio::chunksWaiting(e.stream, 1) > 0);
    QTest::qWait(500);
    const QVector<qint16> heard = rec.stop();
    QCOMPARE(runs, 2);
    const QVector<qint16> expected = sound::gsmDecode(frames).mid(80);
    const qsizetype at = sound::findExact(heard, expected);
    QVERIFY2(at >= 0, "the two runs are not heard as one decode of both chunks");
    QCOMPARE(sound::countGaps(heard.mid(at, expected.size())), 0);
}

// The sink is unloaded while a run plays: the run ends without hanging and with one report, and
// once a sink of that name is back the next run (of another stream) plays.
void TestSoundWave::outputDeviceGoesAway() {
    sound::Modules modules;
    const QString sink = sound::uniqueName("gone");
    QVERIFY(modules.nullSink(sink));
    Engine e({}, sink);
    for (const QByteArray& f : sound::gsmEncode(sound::noise(1600 * 15, 3)))
        e.stream.SaveStreamBuffer(1, f);
    e.stream.Playing = VB_TRUE;
    QTimer::singleShot(600, [&] { modules.unloadLast(); });
    QElapsedTimer t;
    t.start();
    const qint16 result = e.stream.PlayWave(0, 1);
    qInfo("PlayWave returned %d after %lld ms; reports: %s", result, t.elapsed(),
          qPrintable(e.reporter.shown.join(u';')));
    QVERIFY2(t.elapsed() < 6000, "the run hung");
    // The next write of either buffer fails with "no driver"; the failure cleanup reports nothing more.
    QCOMPARE(e.reporter.shown.size(), 1);
    QVERIFY2(e.reporter.shown[0].startsWith(QLatin1String("waveOutWrite")) &&
                 e.reporter.shown[0].endsWith(QLatin1String(" 6")),
             qPrintable(e.reporter.shown[0]));
    // The report names PulseAudio's error for the stream and the sink that went.
    QVERIFY2(e.reporter.details[0].startsWith(QLatin1String("LastDllError=")) &&
                 !e.reporter.details[0].startsWith(QLatin1String("LastDllError=0 ")) &&
                 e.reporter.details[0].contains(sink),
             qPrintable(e.reporter.details[0]));
    QCOMPARE(e.stream.PlayDeviceFree, VB_TRUE);

    QVERIFY(modules.nullSink(sink));
    QTRY_VERIFY_WITH_TIMEOUT(wave::waveDeviceNames(wave::DeviceKind::Output).contains(sink), 5000);
    e.reporter.shown.clear();
    const QList<QByteArray> again = sound::gsmEncode(sound::noise(1600 * 2, 4));
    for (const QByteArray& f : again)
        e.stream.SaveStreamBuffer(3, f);
    QCOMPARE(e.stream.PlayWave(0, 3), VB_TRUE);
    QVERIFY2(e.reporter.shown.isEmpty(), qPrintable(e.reporter.shown.join(u';')));
}

KORVEL_SOUND_TEST_MAIN(TestSoundWave)
#include "tst_sound_wave.moc"
