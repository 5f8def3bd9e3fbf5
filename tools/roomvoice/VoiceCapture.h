// The microphone side: wave-in buffers of one 200 ms slice, each converted to one 325-byte GSM frame.
#pragma once

#include "platform/wave/WaveApi.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <deque>
#include <vector>

namespace korvel::roomvoice {

class VoiceCapture : public QObject {
    Q_OBJECT
public:
    // The backend belongs to the caller and outlives this object.
    explicit VoiceCapture(wave::WaveApi& api, QObject* parent = nullptr);
    ~VoiceCapture() override;

    // Opens the device and the conversion stream and starts capture. maxFrames < 0: until stop().
    // False with *error naming the failing call and its result code.
    bool start(int maxFrames, QString* error);
    // Stops and releases everything; the slice being filled is dropped.
    void stop();
    bool isRunning() const { return m_in != 0; }
    int framesCaptured() const { return m_frames; }

signals:
    // One slice, encoded; captureUs is when the slice was found complete (wallMicros()).
    void frameCaptured(const QByteArray& frame, qint64 captureUs);
    // maxFrames frames were captured and capture has stopped.
    void finished();
    // A call failed while running; capture has stopped.
    void failed(const QString& what);

private:
    struct Slice {
        std::vector<char> pcm;
        std::vector<quint8> gsm;
        wave::WAVEHDR hdr;
        wave::ACMSTREAMHEADER ash;
    };
    void poll();
    bool check(wave::MMRESULT rc, const char* call, QString* error);
    void release();

    wave::WaveApi& m_api;
    wave::HWAVEIN m_in = 0;
    wave::HACMSTREAM m_acm = 0;
    std::array<Slice, 2> m_slices;
    std::deque<Slice*> m_queued; // in the order the device fills them
    QTimer m_poll;
    int m_maxFrames = -1;
    int m_frames = 0;
};

} // namespace korvel::roomvoice
