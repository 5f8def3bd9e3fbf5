// The `wav` backend: a WAV file is the microphone and playback is written to a WAV file.
#pragma once

#include "platform/wave/EmulatedWave.h"

#include <QElapsedTimer>
#include <QFile>
#include <QObject>
#include <QTimer>
#include <deque>

namespace korvel::wave {

// Pacing: in real time a 1600-byte capture buffer fills in 200 ms and a written buffer is done when its
// length of audio has passed, as with a sound card. Not in real time, a queued capture buffer fills on the
// next turn of the event loop and a written buffer is done on the next turn: runs go as fast as the
// engine, which suits tests; the engine's order of calls and waits is the same either way.
class WavFileWave : public QObject, public EmulatedWave {
    Q_OBJECT
public:
    struct Options {
        QString inputFile;       // empty: the microphone hears silence
        QByteArray inputSamples; // used when inputFile is empty: 8 kHz 8-bit mono PCM
        QString outputFile;      // empty: playback is only kept in memory
        bool realTime = true;
    };
    explicit WavFileWave(Options options, QObject* parent = nullptr);
    ~WavFileWave() override;

    // Every sample played since construction, 8 kHz 16-bit mono, in playing order.
    const QVector<qint16>& played() const { return m_played; }
    // Openings of the output device so far.
    int outputRuns() const { return m_runs; }
    bool inputAtEnd() const { return m_inLoaded && m_inPos >= m_inSamples.size(); }

signals:
    // The last sample of the input has gone into a buffer; from here on the microphone hears silence.
    void inputExhausted();

protected:
    MMRESULT mediaInputOpen() override;
    MMRESULT mediaInputStart() override;
    void mediaInputStop() override;
    void mediaInputClose() override;
    MMRESULT mediaOutputOpen() override;
    void mediaOutputPlay(WAVEHDR* pwh, QVector<qint16> samples) override;
    void mediaOutputReset() override;
    void mediaOutputClose() override;

private:
    void pumpInput();
    void pumpOutput();
    void feed(qint64 n);
    void patchOutputHeader();

    Options m_opt;
    QTimer m_inTimer;
    QTimer m_outTimer;
    QElapsedTimer m_inClock;
    qint64 m_inDelivered = 0;
    QByteArray m_inSamples;
    qsizetype m_inPos = 0;
    bool m_inLoaded = false;
    bool m_exhaustedSignalled = false;

    struct Pending {
        WAVEHDR* hdr;
        QVector<qint16> samples;
        qint64 dueMs;
    };
    std::deque<Pending> m_outPending;
    QElapsedTimer m_outClock;
    qint64 m_outEndMs = 0;
    QFile m_outFile;
    quint32 m_outBytes = 0;
    QVector<qint16> m_played;
    int m_runs = 0;
};

} // namespace korvel::wave
