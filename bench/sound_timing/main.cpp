// The qt backend on a PulseAudio null sink (the test command's private server): how long an output run
// takes to count as done against when its last sample is heard, two chunks 100 ms apart, and 30 s of
// speech arriving at the real pace with +-60 ms of jitter, played as the controls drive the engine
// (PlaybackStart), with the breaks heard on the sink's monitor and the delay from send to hearing.
#include "tests/sound/SoundSupport.h"

#include "audio/PlaybackStart.h"
#include "audio/WaveStream.h"
#include "platform/wave/QtWave.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QTimer>
#include <algorithm>
#include <cstdio>

using namespace korvel;
using audio::VB_FALSE;
using audio::VB_TRUE;

namespace {

class Reports : public audio::AudioErrorReporter {
public:
    void showAudioError(qint32 rc, const QString& name, quint32, const QString&) override {
        std::printf("  report: %s %d\n", qPrintable(name), rc);
        ++count;
    }
    int count = 0;
};

struct Engine {
    explicit Engine(const QString& sink) : wave({}, sink), stream(wave, reports) {
        stream.InitACMCodec(49, 0.2f);
    }
    wave::QtWave wave;
    Reports reports;
    audio::WaveStream stream;
};

void pump(qint64 ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// espeak-ng's speech at 8 kHz, repeated to `seconds`, with a little noise under it so that its pauses are
// never exactly zero: a run of zeros heard on the monitor is then a break in playback.
QVector<qint16> speech(int seconds) {
    QProcess p;
    const QString text = QStringLiteral(
        "The people in a room hear each other through the server. One member holds the microphone, and "
        "every listener plays what arrives, one frame every fifth of a second, as one stream.");
    p.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"), QStringLiteral("espeak-ng --stdout \"%1\" | sox -t wav - -t raw -r 8000 -c 1 "
                                              "-b 16 -e signed-integer -")
                                   .arg(text)});
    p.waitForFinished(30000);
    const QByteArray raw = p.readAllStandardOutput();
    QVector<qint16> one(raw.size() / 2);
    std::memcpy(one.data(), raw.constData(), size_t(one.size()) * 2);
    if (one.isEmpty()) one = sound::noise(8000, 1);
    QVector<qint16> out;
    while (out.size() < seconds * 8000)
        out += one;
    out.resize(seconds * 8000);
    const QVector<qint16> under = sound::noise(out.size(), 99);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = qint16(std::clamp(int(out[i]) + under[i] / 400, -32768, 32767));
    return out;
}

double percentile(QVector<double> v, double p) {
    if (v.isEmpty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min<qsizetype>(v.size() - 1, qsizetype(p * double(v.size() - 1) + 0.5))];
}

void runEnd(const QString& sink, int chunks) {
    sound::MonitorRecorder rec;
    rec.start(sink);
    Engine e(sink);
    const QList<QByteArray> frames = sound::gsmEncode(sound::noise(1600 * chunks, quint32(chunks)));
    for (const QByteArray& f : frames)
        e.stream.SaveStreamBuffer(1, f);
    e.stream.Playing = VB_TRUE;
    const qint64 called = rec.now();
    e.stream.PlayWave(0, 1);
    const qint64 returned = rec.now();
    pump(500);
    const QVector<qint16> heard = rec.stop();
    const auto span = sound::heardSpan(heard);
    std::printf("| %d chunk(s) | %lld | %lld | %lld |\n", chunks, returned - called,
                span.first < 0 ? -1 : rec.timeOf(span.second) - called,
                span.first < 0 ? -1 : rec.timeOf(span.second) - returned);
}

// Frame 2 is stored 100 ms after frame 1 and played by a second run, as a control's drain does.
void twoFrames(const QString& sink) {
    sound::MonitorRecorder rec;
    rec.start(sink);
    Engine e(sink);
    const QList<QByteArray> frames = sound::gsmEncode(sound::noise(3200, 5));
    e.stream.SaveStreamBuffer(1, frames[0]);
    const qint64 t0 = rec.now();
    qint64 secondAt = -1;
    QTimer::singleShot(100, [&] {
        e.stream.SaveStreamBuffer(1, frames[1]);
        secondAt = rec.now();
    });
    e.stream.Playing = VB_TRUE;
    int runs = 0;
    do {
        e.stream.PlayWave(0, 1);
        ++runs;
        pump(0);
    } while (audio::chunksWaiting(e.stream, 1) > 0 || secondAt < 0);
    pump(500);
    const QVector<qint16> heard = rec.stop();
    const QVector<qint16> one = sound::gsmDecode(frames);
    const qsizetype at = sound::findExact(heard, one.mid(80));
    const auto span = sound::heardSpan(heard);
    const qsizetype second = at < 0 ? -1 : at - 80 + 1600;
    std::printf(
        "two frames 100 ms apart: %d runs; heard as one decode: %s; frame 2 heard %.0f ms after frame 1; "
        "last sample heard %lld ms after frame 2 was stored (first stored at 0, second at %lld)\n",
        runs, at >= 0 ? "yes" : "no", second < 0 ? -1.0 : double(second - (at - 80)) / 8.0,
        span.first < 0 ? -1 : rec.timeOf(span.second) - secondAt, secondAt - t0);
}

struct JitterResult {
    int breaks = 0;
    int runs = 0;
    bool oneDecode = false;
    QVector<double> delays;   // ms, slice complete at the speaker to heard, per frame
    QVector<double> atClient; // ms, arrival to heard
};

// `frames` frames, frame k sent at k x 200 ms + 60 ms +- 60 ms (uniform), each stored as it comes and
// played as the controls play: PlaybackStart decides when a drain starts, and a drain plays the stream
// again when chunks came while its last buffer played.
JitterResult jitterRun(const QString& sink, const QList<QByteArray>& frames, bool slack, quint32 seed) {
    sound::MonitorRecorder rec;
    rec.start(sink);
    Engine e(sink);
    JitterResult r;
    auto idle = [&] {
        return e.stream.PlayDeviceFree != VB_FALSE && e.stream.RecDeviceFree != VB_FALSE &&
               e.stream.Playing == VB_FALSE && e.stream.Recording == VB_FALSE;
    };
    audio::PlaybackStart start([&] {
        if (!idle()) return;
        e.stream.Playing = VB_TRUE;
        while (const qint32 s = e.stream.StreamInQueue()) {
            const qint16 played = e.stream.PlayWave(0, qint16(s));
            ++r.runs;
            e.stream.RemoveStreamFromQueue(qint16(s));
            if (played != VB_FALSE && audio::chunksWaiting(e.stream, s) > 0)
                e.stream.AddStreamToQueue(qint16(s));
        }
        e.stream.Playing = VB_FALSE;
    });
    start.setDeviceCarriesOn(e.wave.outputCarriesOn());
    if (!slack) start.setWaits(0, 0);
    QRandomGenerator random(seed);
    QList<qint64> due;
    const qint64 t0 = rec.now() + 100;
    for (int k = 0; k < frames.size(); ++k)
        due << t0 + k * 200 + 60 + int(random.bounded(121)) - 60;
    int sent = 0;
    QTimer pace;
    pace.setTimerType(Qt::PreciseTimer);
    pace.setInterval(1);
    QObject::connect(&pace, &QTimer::timeout, [&] {
        while (sent < frames.size() && rec.now() >= due[sent]) {
            e.stream.SaveStreamBuffer(1, frames[sent]);
            e.stream.AddStreamToQueue(1);
            ++sent;
            if (idle()) start.arrived(audio::chunksWaiting(e.stream, 1));
        }
    });
    pace.start();
    while (sent < frames.size() || !idle() || start.pending() || e.stream.StreamInQueue() != 0)
        pump(10);
    pump(600);
    const QVector<qint16> heard = rec.stop();
    const auto span = sound::heardSpan(heard);
    r.breaks = span.first < 0 ? -1 : sound::countGaps(heard.mid(span.first, span.second - span.first + 1));
    const QVector<qint16> one = sound::gsmDecode(frames);
    const qsizetype at = sound::findExact(heard, one.mid(80));
    r.oneDecode = at >= 0;
    if (r.oneDecode)
        for (int k = 1; k < frames.size(); ++k) {
            const qsizetype first = at - 80 + qsizetype(k) * 1600;
            r.delays << double(rec.timeOf(first) - (t0 + k * 200));
            r.atClient << double(rec.timeOf(first) - due[k]);
        }
    return r;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QString why;
    if (!sound::pulseReady(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    const int seconds = argc > 1 ? std::max(2, atoi(argv[1])) : 30;
    sound::Modules modules;
    const QString sink = sound::uniqueName("bench");
    if (!modules.nullSink(sink)) {
        std::fprintf(stderr, "could not load a null sink\n");
        return 1;
    }
    pump(300);
    std::printf("Output runs on the qt backend (ms from the PlayWave call):\n\n");
    std::printf(
        "| run | PlayWave returned | last sample heard | heard after the return |\n|---|---|---|---|\n");
    runEnd(sink, 1);
    runEnd(sink, 10);
    std::printf("\n");
    twoFrames(sink);

    const QList<QByteArray> frames = sound::gsmEncode(speech(seconds));
    std::printf("\n%d s of speech (%lld frames), each sent 0 to 120 ms after its slice was complete:\n\n",
                seconds, qlonglong(frames.size()));
    std::printf(
        "| playback start | breaks | PlayWave runs | heard as one decode | slice complete -> heard p50 "
        "| p99 | max | arrival -> heard p50 | max |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const bool slack : {false, true}) {
        const JitterResult r = jitterRun(sink, frames, slack, 1);
        std::printf("| %s | %d | %d | %s | %.0f | %.0f | %.0f | %.0f | %.0f |\n",
                    slack ? "slack of PlaybackStart (140 ms, carries on)" : "on arrival", r.breaks, r.runs,
                    r.oneDecode ? "yes" : "no", percentile(r.delays, 0.5), percentile(r.delays, 0.99),
                    percentile(r.delays, 1.0), percentile(r.atClient, 0.5), percentile(r.atClient, 1.0));
    }
    return 0;
}
