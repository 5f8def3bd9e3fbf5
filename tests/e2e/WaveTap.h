// A WAV backend wrapped so that tests and benchmarks see each frame the engine encodes and each chunk it
// plays, with the time of each on one steady clock.
#pragma once

#include "platform/wave/WavFileWave.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QTimer>
#include <chrono>
#include <memory>

namespace e2e {

inline qint64 steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct TappedFrame {
    QByteArray bytes;
    qint64 atUs = 0;       // encoded: the engine found its capture buffer complete
    qint64 completeUs = 0; // the device marked that buffer done (seen within a millisecond), 0 if unseen
};

struct PlayedChunk {
    QByteArray bytes;
    qint64 writtenUs = 0;
    qint64 startUs = 0; // the later of the write and the end of the audio queued before it
};

// One opening of the output device: one decoder state from its first chunk to its last.
struct PlaybackRun {
    QList<PlayedChunk> chunks;
    qint64 endUs = 0;
    int stalls = 0; // chunks written after the audio before them had run out
};

class WaveTap : public korvel::wave::WaveApi {
public:
    explicit WaveTap(korvel::wave::WavFileWave::Options options)
        : m_inner(std::make_unique<korvel::wave::WavFileWave>(std::move(options))) {
        // The engine notices a full buffer only when its wait gets a turn, which a nested handler (playback
        // in the same process) can delay; the device's own moment is watched here.
        m_watch.setTimerType(Qt::PreciseTimer);
        m_watch.setInterval(1);
        QObject::connect(&m_watch, &QTimer::timeout, &m_watch, [this] {
            for (auto it = m_queued.begin(); it != m_queued.end();)
                if (it.key()->dwFlags & korvel::wave::WHDR_DONE) {
                    m_completed.insert(it.key()->lpData, steadyMicros());
                    it = m_queued.erase(it);
                } else {
                    ++it;
                }
        });
    }

    korvel::wave::WavFileWave& inner() { return *m_inner; }
    const QList<TappedFrame>& sent() const { return m_sent; }
    const QList<PlaybackRun>& runs() const { return m_runs; }
    QList<QByteArray> sentBytes() const {
        QList<QByteArray> out;
        for (const auto& f : m_sent)
            out << f.bytes;
        return out;
    }
    QList<QByteArray> playedBytes() const {
        QList<QByteArray> out;
        for (const auto& r : m_runs)
            for (const auto& c : r.chunks)
                out << c.bytes;
        return out;
    }

    using HWAVEIN = korvel::wave::HWAVEIN;
    using HWAVEOUT = korvel::wave::HWAVEOUT;
    using HACMSTREAM = korvel::wave::HACMSTREAM;
    using HACMDRIVER = korvel::wave::HACMDRIVER;
    using MMRESULT = korvel::wave::MMRESULT;
    using WAVEHDR = korvel::wave::WAVEHDR;
    using WAVEFORMATEX = korvel::wave::WAVEFORMATEX;
    using ACMSTREAMHEADER = korvel::wave::ACMSTREAMHEADER;

    MMRESULT waveInOpen(HWAVEIN* phwi, quint32 id, const WAVEFORMATEX* f, quintptr cb, quintptr inst,
                        quint32 flags) override {
        const MMRESULT rc = m_inner->waveInOpen(phwi, id, f, cb, inst, flags);
        if (rc == 0) m_watch.start();
        return rc;
    }
    MMRESULT waveInPrepareHeader(HWAVEIN h, WAVEHDR* w, quint32 n) override {
        return m_inner->waveInPrepareHeader(h, w, n);
    }
    MMRESULT waveInUnprepareHeader(HWAVEIN h, WAVEHDR* w, quint32 n) override {
        return m_inner->waveInUnprepareHeader(h, w, n);
    }
    MMRESULT waveInAddBuffer(HWAVEIN h, WAVEHDR* w, quint32 n) override {
        const MMRESULT rc = m_inner->waveInAddBuffer(h, w, n);
        if (rc == 0) m_queued.insert(w, true);
        return rc;
    }
    MMRESULT waveInStart(HWAVEIN h) override { return m_inner->waveInStart(h); }
    MMRESULT waveInStop(HWAVEIN h) override { return m_inner->waveInStop(h); }
    MMRESULT waveInReset(HWAVEIN h) override { return m_inner->waveInReset(h); }
    MMRESULT waveInClose(HWAVEIN h) override {
        m_watch.stop();
        m_queued.clear();
        return m_inner->waveInClose(h);
    }

    MMRESULT waveOutOpen(HWAVEOUT* phwo, quint32 id, const WAVEFORMATEX* f, quintptr cb, quintptr inst,
                         quint32 flags) override {
        const MMRESULT rc = m_inner->waveOutOpen(phwo, id, f, cb, inst, flags);
        if (rc == 0) m_runs.append(PlaybackRun{});
        return rc;
    }
    MMRESULT waveOutPrepareHeader(HWAVEOUT h, WAVEHDR* w, quint32 n) override {
        return m_inner->waveOutPrepareHeader(h, w, n);
    }
    MMRESULT waveOutUnprepareHeader(HWAVEOUT h, WAVEHDR* w, quint32 n) override {
        return m_inner->waveOutUnprepareHeader(h, w, n);
    }
    MMRESULT waveOutWrite(HWAVEOUT h, WAVEHDR* w, quint32 n) override {
        const qint64 now = steadyMicros();
        const MMRESULT rc = m_inner->waveOutWrite(h, w, n);
        if (rc == 0 && !m_runs.isEmpty()) {
            PlaybackRun& run = m_runs.last();
            PlayedChunk c{QByteArray(w->lpData, qsizetype(w->dwBufferLength)), now, now};
            if (!run.chunks.isEmpty()) {
                if (run.endUs > now)
                    c.startUs = run.endUs;
                else
                    ++run.stalls;
            }
            // 320 samples of 125 us in each 65-byte block
            run.endUs = c.startUs + qint64(w->dwBufferLength / 65) * 320 * 125;
            run.chunks.append(c);
        }
        return rc;
    }
    MMRESULT waveOutReset(HWAVEOUT h) override { return m_inner->waveOutReset(h); }
    MMRESULT waveOutClose(HWAVEOUT h) override { return m_inner->waveOutClose(h); }

    MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* src, const WAVEFORMATEX* dst,
                           const void* filter, quintptr cb, quintptr inst, quint32 flags) override {
        const MMRESULT rc = m_inner->acmStreamOpen(phas, had, src, dst, filter, cb, inst, flags);
        // Only the capture side encodes; playback opens a decoding stream as well.
        if (rc == 0 && src && src->wFormatTag == 1) m_encoders.insert(*phas);
        return rc;
    }
    MMRESULT acmStreamSize(HACMSTREAM has, quint32 in, quint32* out, quint32 flags) override {
        return m_inner->acmStreamSize(has, in, out, flags);
    }
    MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* h, quint32 flags) override {
        return m_inner->acmStreamPrepareHeader(has, h, flags);
    }
    MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* h, quint32 flags) override {
        return m_inner->acmStreamUnprepareHeader(has, h, flags);
    }
    MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* h, quint32 flags) override {
        const qint64 now = steadyMicros();
        const MMRESULT rc = m_inner->acmStreamConvert(has, h, flags);
        if (rc == 0 && m_encoders.contains(has))
            m_sent.append(
                {QByteArray(reinterpret_cast<const char*>(h->pbDst), qsizetype(h->cbDstLengthUsed)), now});
        return rc;
    }
    MMRESULT acmStreamClose(HACMSTREAM has, quint32 flags) override {
        m_encoders.remove(has);
        return m_inner->acmStreamClose(has, flags);
    }
    quint32 lastError() const override { return m_inner->lastError(); }
    QString lastErrorSource() const override { return m_inner->lastErrorSource(); }
    bool outputCarriesOn() const override { return m_inner->outputCarriesOn(); }

private:
    std::unique_ptr<korvel::wave::WavFileWave> m_inner;
    QSet<HACMSTREAM> m_encoders;
    QTimer m_watch;
    QHash<WAVEHDR*, bool> m_queued;
    QHash<char*, qint64> m_completed; // capture buffer data -> when it was seen done
    QList<TappedFrame> m_sent;
    QList<PlaybackRun> m_runs;
};

} // namespace e2e
