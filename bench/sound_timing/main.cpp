#include "audio/WaveStream.h"
#include "platform/wave/QtWave.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/sound/SoundSupport.h"
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
using namespace korvel;
class Rep : public audio::AudioErrorReporter {
public:
    void showAudioError(qint32 rc, const QString& n, quint32) override {
        qInfo("report %s %d", qPrintable(n), rc);
    }
};
QVector<qint16> noise(int n, quint32 seed) {
    QVector<qint16> s(n);
    quint32 x = seed;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = qint16(int(x >> 16) % 12000 - 6000);
    }
    return s;
}
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    wave::QtWave w({}, QStringLiteral("korvel_speaker"));
    Rep r;
    audio::WaveStream st(w, r);
    st.InitACMCodec(49, 0.2f);
    for (int n : {1, 10}) {
        sound::MonitorRecorder rec;
        rec.start("korvel_speaker");
        QElapsedTimer pre;
        pre.start();
        while (pre.elapsed() < 300)
            QCoreApplication::processEvents();
        auto frames = sound::gsmEncode(noise(1600 * n, n));
        for (auto& f : frames)
            st.SaveStreamBuffer(1, f);
        st.Playing = audio::VB_TRUE;
        QElapsedTimer t;
        t.start();
        int res = st.PlayWave(0, 1);
        qint64 ret = t.elapsed();
        while (t.elapsed() < ret + 700)
            QCoreApplication::processEvents();
        auto s = rec.stop();
        {
            QFile f(QStringLiteral("/tmp/sound2-probe/rec%1.raw").arg(n));
            f.open(QIODevice::WriteOnly);
            f.write((const char*)s.constData(), s.size() * 2);
            auto d = sound::gsmDecode(frames);
            QFile g(QStringLiteral("/tmp/sound2-probe/dec%1.raw").arg(n));
            g.open(QIODevice::WriteOnly);
            g.write((const char*)d.constData(), d.size() * 2);
        }
        // find first and last nonzero
        qsizetype first = 0, last = s.size() - 1;
        while (first < s.size() && s[first] == 0)
            ++first;
        while (last > first && s[last] == 0)
            --last;
        qsizetype total = s.size();
        // monitor samples timeline: end of recording = t.elapsed() at stop approx
        qint64 stopMs = t.elapsed();
        double lastMs = stopMs - (total - last) / 8.0;
        double firstMs = stopMs - (total - first) / 8.0;
        qInfo("%d chunks: PlayWave=%d returned after %lld ms; sound from %.0f to %.0f ms (len %.0f ms), gaps "
              "%d, exact %d",
              n, res, ret, firstMs, lastMs, (last - first) / 8.0, sound::countGaps(s),
              int(sound::findExact(s, sound::gsmDecode(frames)) >= 0));
    }
}
