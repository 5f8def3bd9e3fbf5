// The private PulseAudio server of the test command, as the sound tests use it: sinks and sources of a
// test's own (loaded under unique names and unloaded again, so tests run side by side), recordings of a
// sink's monitor, and libgsm's own encode and decode for comparison.
#pragma once

#include "tests/support/LibGsm.h"
#include "tests/support/Require.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVector>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if __has_include(<gsm/gsm.h>)
#include <gsm/gsm.h>
#else
#include <gsm.h>
#endif

namespace sound {

inline QString pactl(const QStringList& args, bool* ok = nullptr) {
    QProcess p;
    p.start(QStringLiteral("pactl"), args);
    const bool done = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (ok) *ok = done;
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// True when the test command's server answers (scripts/pulse-test-server.sh).
inline bool pulseReady(QString* why) {
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) {
        *why = QStringLiteral("PULSE_SERVER is not set: run the tests through scripts/test.sh, which starts "
                              "scripts/pulse-test-server.sh");
        return false;
    }
    if (QStandardPaths::findExecutable(QStringLiteral("pactl")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("parec")).isEmpty()) {
        *why = QStringLiteral("pactl or parec is missing (package pulseaudio-utils)");
        return false;
    }
    bool ok = false;
    pactl({QStringLiteral("info")}, &ok);
    if (!ok)
        *why = QStringLiteral("the PulseAudio server at %1 does not answer")
                   .arg(qEnvironmentVariable("PULSE_SERVER"));
    return ok;
}

// A name no other test process uses.
inline QString uniqueName(const char* what) {
    return QStringLiteral("tst_%1_%2").arg(QLatin1String(what)).arg(QCoreApplication::applicationPid());
}

inline QStringList monitorArgs(const QString& sink, int latencyMs) {
    return {QStringLiteral("-d"),
            sink + QStringLiteral(".monitor"),
            QStringLiteral("--raw"),
            QStringLiteral("--format=s16le"),
            QStringLiteral("--rate=8000"),
            QStringLiteral("--channels=1"),
            QStringLiteral("--latency-msec=%1").arg(latencyMs)};
}

// Modules a test loads; unloaded when it goes.
class Modules {
public:
    ~Modules() {
        for (auto& k : m_keepers) {
            k->kill();
            k->waitForFinished(2000);
        }
        for (auto it = m_loaded.rbegin(); it != m_loaded.rend(); ++it)
            pactl({QStringLiteral("unload-module"), *it});
    }
    // 8 kHz 16-bit mono, as the qt backend plays: the monitor then holds the samples unchanged. A null
    // sink that no client asks for a short latency renders up to 2 s ahead and keeps a new stream waiting
    // that long: a recorder of its monitor asks for 10 ms, and a suspend and resume restart its clock.
    bool nullSink(const QString& name) {
        if (!load({QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + name,
                   QStringLiteral("format=s16le"), QStringLiteral("rate=8000"), QStringLiteral("channels=1"),
                   QStringLiteral("sink_properties=device.description=") + name}))
            return false;
        auto keeper = std::make_unique<QProcess>();
        keeper->setStandardOutputFile(QProcess::nullDevice());
        keeper->start(QStringLiteral("parec"), monitorArgs(name, 10));
        if (!keeper->waitForStarted(5000)) return false;
        m_keepers.push_back(std::move(keeper));
        QThread::msleep(200);
        bool ok = false;
        pactl({QStringLiteral("suspend-sink"), name, QStringLiteral("1")}, &ok);
        if (ok) pactl({QStringLiteral("suspend-sink"), name, QStringLiteral("0")}, &ok);
        return ok;
    }
    bool pipeSource(const QString& name, const QString& fifo) {
        return load({QStringLiteral("module-pipe-source"), QStringLiteral("source_name=") + name,
                     QStringLiteral("file=") + fifo, QStringLiteral("format=s16le"),
                     QStringLiteral("rate=8000"), QStringLiteral("channels=1"),
                     QStringLiteral("source_properties=device.description=") + name});
    }
    bool load(const QStringList& args) {
        bool ok = false;
        const QString index = pactl(QStringList{QStringLiteral("load-module")} + args, &ok);
        if (ok) m_loaded << index;
        return ok;
    }
    // Unloads the one loaded last; it can be loaded again.
    void unloadLast() {
        if (m_loaded.isEmpty()) return;
        pactl({QStringLiteral("unload-module"), m_loaded.takeLast()});
    }

private:
    QStringList m_loaded;
    std::vector<std::unique_ptr<QProcess>> m_keepers;
};

// Records a sink's monitor with parec while the test's event loop runs, and notes when each piece came
// in: a sample's time is that of the read that brought it, within the recorder's 10 ms latency.
class MonitorRecorder {
public:
    MonitorRecorder() {
        m_clock.start();
        QObject::connect(&m_p, &QProcess::readyReadStandardOutput, [this] { collect(); });
    }
    bool start(const QString& sink) {
        m_p.start(QStringLiteral("parec"), monitorArgs(sink, 10));
        if (!m_p.waitForStarted(5000)) return false;
        // Until the server has connected the recorder, what plays is not recorded.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 300)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        return m_p.state() == QProcess::Running;
    }
    ~MonitorRecorder() {
        if (m_p.state() != QProcess::NotRunning) stop();
    }
    QVector<qint16> stop() {
        collect();
        m_p.terminate();
        if (!m_p.waitForFinished(5000)) m_p.kill();
        collect();
        QVector<qint16> s(m_bytes.size() / 2);
        std::memcpy(s.data(), m_bytes.constData(), size_t(s.size()) * 2);
        return s;
    }
    void collect() {
        const QByteArray more = m_p.readAllStandardOutput();
        if (more.isEmpty()) return;
        m_bytes += more;
        m_marks.push_back({m_bytes.size() / 2, m_clock.elapsed()});
    }
    // Milliseconds on the recorder's clock (now()) at which sample i was recorded.
    qint64 timeOf(qsizetype i) const {
        for (const auto& m : m_marks)
            if (m.samples > i) return m.ms;
        return m_clock.elapsed();
    }
    qint64 now() const { return m_clock.elapsed(); }

private:
    struct Mark {
        qsizetype samples; // recorded once this read was in
        qint64 ms;
    };
    QProcess m_p;
    QByteArray m_bytes;
    QElapsedTimer m_clock;
    std::vector<Mark> m_marks;
};

// First and last sample that is not zero, or -1 and -1.
inline std::pair<qsizetype, qsizetype> heardSpan(const QVector<qint16>& s) {
    qsizetype first = 0, last = s.size() - 1;
    while (first < s.size() && s[first] == 0)
        ++first;
    if (first == s.size()) return {-1, -1};
    while (last > first && s[last] == 0)
        --last;
    return {first, last};
}

// Writes 16-bit samples into a pipe source's fifo at the real pace (20 ms pieces), on a thread of its own
// so that the engine's nested waits do not hold it up.
class PipeFeeder {
public:
    ~PipeFeeder() { stop(); }
    bool start(const QString& fifo, QVector<qint16> samples) {
        m_fd = ::open(fifo.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
        if (m_fd < 0) return false;
        ::fcntl(m_fd, F_SETFL, 0);
        m_samples = std::move(samples);
        m_thread = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            for (qsizetype at = 0; at < m_samples.size() && !m_stop; at += 160) {
                const qsizetype n = std::min<qsizetype>(160, m_samples.size() - at);
                if (::write(m_fd, m_samples.constData() + at, size_t(n) * 2) < 0) break;
                next += std::chrono::milliseconds(20);
                std::this_thread::sleep_until(next);
            }
            m_done = true;
        });
        return true;
    }
    bool done() const { return m_done; }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    QVector<qint16> m_samples;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
};

// Repeatable white noise of about a fifth of full scale: a signal the codec cannot make from anything else.
inline QVector<qint16> noise(int samples, quint32 seed) {
    QVector<qint16> s(samples);
    quint32 x = seed;
    for (qint16& v : s) {
        x = x * 1664525u + 1013904223u;
        v = qint16(int(x >> 16) % 12000 - 6000);
    }
    return s;
}

// libgsm in the WAVE tag 49 packing, one codec state for the whole sequence.
inline QVector<qint16> gsmDecode(const QList<QByteArray>& frames) {
    return korvel::testsupport::libgsmDecode(frames);
}

// 325-byte frames of 1600 samples each.
inline QList<QByteArray> gsmEncode(const QVector<qint16>& pcm) {
    return korvel::testsupport::libgsmEncode(pcm);
}

// FFmpeg's gsm_ms decode of 325-byte frames, put in a WAVE file of tag 49 (65-byte blocks of 320
// samples) in `dir`; empty when ffmpeg fails.
inline QVector<qint16> ffmpegGsmDecode(const QList<QByteArray>& frames, const QString& dir) {
    QByteArray data;
    for (const QByteArray& f : frames)
        data += f;
    const auto le = [](quint32 v, int bytes) {
        QByteArray b;
        for (int i = 0; i < bytes; ++i)
            b += char((v >> (8 * i)) & 0xff);
        return b;
    };
    QByteArray fmt =
        le(49, 2) + le(1, 2) + le(8000, 4) + le(1625, 4) + le(65, 2) + le(0, 2) + le(2, 2) + le(320, 2);
    QByteArray wav = "WAVE" + QByteArray("fmt ") + le(quint32(fmt.size()), 4) + fmt + "fact" + le(4, 4) +
                     le(quint32(data.size() / 65 * 320), 4) + "data" + le(quint32(data.size()), 4) + data;
    wav = "RIFF" + le(quint32(wav.size()), 4) + wav;
    const QString path = dir + QStringLiteral("/frames_gsm_ms.wav");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(wav) != wav.size()) return {};
    f.close();
    QProcess p;
    p.start(QStringLiteral("ffmpeg"),
            {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), path, QStringLiteral("-f"),
             QStringLiteral("s16le"), QStringLiteral("-ac"), QStringLiteral("1"), QStringLiteral("-ar"),
             QStringLiteral("8000"), QStringLiteral("-")});
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return {};
    const QByteArray out = p.readAllStandardOutput();
    QVector<qint16> s(out.size() / 2);
    std::memcpy(s.data(), out.constData(), size_t(s.size()) * 2);
    return s;
}

// An espeak-ng sentence as 8 kHz 16-bit mono samples (through sox); empty, with *why, when it cannot.
inline QVector<qint16> speech(const QString& text, const QString& dir, QString* why) {
    for (const char* tool : {"espeak-ng", "sox", "ffmpeg"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            *why = QStringLiteral("%1 is missing").arg(QLatin1String(tool));
            return {};
        }
    const QString wav = dir + QStringLiteral("/speech.wav"), raw = dir + QStringLiteral("/speech.raw");
    if (QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), wav, text}) != 0 ||
        QProcess::execute(QStringLiteral("sox"),
                          {wav, QStringLiteral("-r"), QStringLiteral("8000"), QStringLiteral("-b"),
                           QStringLiteral("16"), QStringLiteral("-c"), QStringLiteral("1"),
                           QStringLiteral("-e"), QStringLiteral("signed-integer"), QStringLiteral("-t"),
                           QStringLiteral("raw"), raw}) != 0) {
        *why = QStringLiteral("espeak-ng or sox failed");
        return {};
    }
    QFile f(raw);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray b = f.readAll();
    QVector<qint16> s(b.size() / 2);
    std::memcpy(s.data(), b.constData(), size_t(s.size()) * 2);
    return s;
}

// Loudness per 20 ms (RMS of 160 samples), starting at sample `from`.
inline QVector<double> envelope(const QVector<qint16>& s, qsizetype from = 0) {
    QVector<double> e;
    for (qsizetype at = std::max<qsizetype>(0, from); at + 160 <= s.size(); at += 160) {
        double sum = 0;
        for (qsizetype i = at; i < at + 160; ++i)
            sum += double(s[i]) * s[i];
        e << std::sqrt(sum / 160);
    }
    return e;
}

inline double pearson(const QVector<double>& x, const QVector<double>& y) {
    const qsizetype n = std::min(x.size(), y.size());
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (qsizetype i = 0; i < n; ++i) {
        mx += x[i];
        my += y[i];
    }
    mx /= double(n);
    my /= double(n);
    double xy = 0, xx = 0, yy = 0;
    for (qsizetype i = 0; i < n; ++i) {
        xy += (x[i] - mx) * (y[i] - my);
        xx += (x[i] - mx) * (x[i] - mx);
        yy += (y[i] - my) * (y[i] - my);
    }
    return xy / std::sqrt(std::max(1e-9, xx * yy));
}

// The best correlation of the input's loudness envelope with that of `heard`, over the delays (in 5 ms
// steps, up to maxDelay samples) at which the input may begin in `heard`; *delay is where it fits.
inline double envelopeCorrelation(const QVector<qint16>& input, const QVector<qint16>& heard,
                                  qsizetype maxDelay, qsizetype* delay = nullptr) {
    const QVector<double> in = envelope(input);
    double best = -2;
    for (qsizetype d = 0; d <= maxDelay; d += 40) {
        const double r = pearson(in, envelope(heard, d));
        if (r > best) {
            best = r;
            if (delay) *delay = d;
        }
    }
    return best;
}

inline QVector<qint16> tone(double hz, double amplitude, int samples, double phase = 0) {
    QVector<qint16> s(samples);
    for (int i = 0; i < samples; ++i)
        s[i] = qint16(std::lround(amplitude * std::sin(phase + 2 * M_PI * hz * i / 8000.0)));
    return s;
}

// Where `needle` starts in `hay` (exactly), or -1.
inline qsizetype findExact(const QVector<qint16>& hay, const QVector<qint16>& needle, qsizetype from = 0) {
    if (needle.isEmpty()) return -1;
    for (qsizetype i = from; i + needle.size() <= hay.size(); ++i)
        if (hay[i] == needle[0] && std::equal(needle.begin(), needle.end(), hay.begin() + i)) return i;
    return -1;
}

// Times the signal falls silent (a run of at least 20 ms of zero samples) between its first and last
// non-zero sample: gaps in playback, since decoded speech or noise is never exactly zero that long.
inline int countGaps(const QVector<qint16>& s) {
    qsizetype first = 0, last = s.size() - 1;
    while (first < s.size() && s[first] == 0)
        ++first;
    while (last > first && s[last] == 0)
        --last;
    int gaps = 0;
    qsizetype run = 0;
    for (qsizetype i = first; i <= last; ++i) {
        if (s[i] == 0) {
            if (++run == 160) ++gaps;
        } else {
            run = 0;
        }
    }
    return gaps;
}

} // namespace sound
