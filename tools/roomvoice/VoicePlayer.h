// The speaker side: one wave-out device in the GSM 6.10 format, open for the whole run.
#pragma once

#include "platform/wave/WaveApi.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <list>

namespace korvel::roomvoice {

// The device decodes the frames itself with one decoder for as long as it is open, so keeping it open
// for the whole run decodes every frame heard with one codec state.
class VoicePlayer : public QObject {
    Q_OBJECT
public:
    // bufferMs: how long the first frame after the device ran dry waits for the ones behind it, so that
    // the ordinary jitter of the network does not cut the speech into pieces.
    VoicePlayer(wave::WaveApi& api, int bufferMs, QObject* parent = nullptr);
    ~VoicePlayer() override;

    bool open(QString* error);
    bool isOpen() const { return m_out != 0; }
    // Takes one frame that arrived at arrivalUs (wallMicros()); started() follows when it goes to the device.
    void enqueue(const QByteArray& frame, qint64 arrivalUs);
    // Hands held frames to the device at once (before the end of a run).
    void flush();
    // True when nothing is held and every frame given to the device has played.
    bool idle() const { return m_slots.empty() && m_held.empty(); }
    void close();

    int framesPlayed() const { return m_played; }
    // Times the device ran dry between two frames less than a second apart: audible gaps.
    int breaks() const { return m_breaks; }

signals:
    // startUs is when its playback starts (after the frames before it); 0 when the device refused it.
    void started(const QByteArray& frame, qint64 arrivalUs, qint64 startUs);
    void failed(const QString& what);

private:
    struct Held {
        QByteArray frame;
        qint64 arrivalUs;
    };
    void write(const Held& held);
    struct Slot {
        QByteArray data;
        wave::WAVEHDR hdr;
    };
    void reap();

    wave::WaveApi& m_api;
    wave::HWAVEOUT m_out = 0;
    std::list<Slot> m_slots;
    QTimer m_poll;
    QTimer m_buffer;
    std::list<Held> m_held;
    qint64 m_endUs = 0; // when the audio queued so far ends
    int m_played = 0;
    int m_breaks = 0;
};

} // namespace korvel::roomvoice
