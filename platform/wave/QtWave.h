// The `qt` backend: a microphone and a speaker through Qt Multimedia, the system defaults or named ones.
#pragma once

#include "platform/wave/EmulatedWave.h"

#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>
#include <memory>

class QAudioSource;
class QAudioSink;
class QIODevice;

namespace korvel::wave {

class PulseOutput;

class QtWave : public QObject, public EmulatedWave {
    Q_OBJECT
public:
    // Empty names mean the system defaults; a name is a device's id (the sound server's name) or its
    // description. A name that matches nothing makes the open fail with MMSYSERR_BADDEVICEID.
    explicit QtWave(QString inputDevice = {}, QString outputDevice = {}, QObject* parent = nullptr);
    ~QtWave() override;

    // The device the last opening used (its id), for messages.
    QString inputDeviceName() const override { return m_inName; }
    QString outputDeviceName() const override { return m_outName; }
    bool outputCarriesOn() const override { return true; }
    // Samples the microphone has delivered since its last start, 8 kHz.
    qint64 inputSamplesSeen() const { return m_inSeen; }

protected:
    MMRESULT mediaInputOpen() override;
    MMRESULT mediaInputStart() override;
    void mediaInputStop() override;
    void mediaInputClose() override;
    void mediaInputQueued() override;
    MMRESULT mediaOutputOpen() override;
    bool mediaOutputContinues() const override { return m_outContinues; }
    void mediaOutputPlay(WAVEHDR* pwh, QVector<qint16> samples) override;
    void mediaOutputReset() override;
    void mediaOutputClose() override;

private:
    void readInput();
    void pumpOutput();
    void pumpPulse();
    MMRESULT startSink();
    void dropPulse();

    QString m_inWanted, m_outWanted;
    QString m_inName, m_outName;
    QAudioFormat m_inFormat;
    QString m_inDevice; // the opened input's name, for error reports
    QAudioSource* m_source = nullptr;
    QIODevice* m_sourceIo = nullptr;
    // What the sound server delivered beyond the queued buffers: it sends in bursts (up to about 2 s from
    // some sources), which a device with two buffers would otherwise lose.
    QByteArray m_inHeld;
    qint64 m_inSeen = 0;

    QAudioSink* m_sink = nullptr;
    QIODevice* m_sinkIo = nullptr;
    QTimer m_outTimer;
    QByteArray m_outPending; // 16-bit samples not yet taken by the sink
    QElapsedTimer m_outClock;
    struct Played {
        WAVEHDR* hdr;
        qint64 endUs;     // end of its audio on the stream's time line
        qint64 realEndMs; // the earliest its audio can have ended: played at real rate from its write
    };
    std::deque<Played> m_outMarks;
    qint64 m_outTotalUs = 0; // stream time of everything written since the sink started
    qint64 m_outRealEndMs = 0;

    // PulseAudio's own stream, where the build has libpulse and the server answers: its play position
    // is known within milliseconds. It outlives a closing of the device while it still plays, so that
    // the next opening goes on seamlessly (see QtWave.cpp).
    std::unique_ptr<PulseOutput> m_pulse;
    QByteArray m_pulseSink;
    QString m_outDevice; // as error reports name it
    bool m_outOpen = false;
    bool m_outContinues = false;
    QElapsedTimer m_pulseIdle; // since the kept stream has played everything
};

} // namespace korvel::wave
