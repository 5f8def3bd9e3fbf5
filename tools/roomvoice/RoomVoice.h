// The roomvoice program: owns the connection, the microphone and speaker, the logs and the run's end.
#pragma once

#include "tools/roomvoice/FrameLog.h"
#include "tools/roomvoice/RoomVoiceOptions.h"

#include <QObject>
#include <QTimer>
#include <deque>
#include <memory>

class QSocketNotifier;

namespace korvel::wave {
class WaveApi;
}
namespace korvel::net {
class Reactor;
}

namespace korvel::roomvoice {

class RoomClient;
class VoiceCapture;
class VoicePlayer;

class RoomVoice : public QObject {
    Q_OBJECT
public:
    explicit RoomVoice(RoomVoiceOptions options, QObject* parent = nullptr);
    ~RoomVoice() override;

    // False with *error when a file or device named by the options cannot be used.
    bool start(QString* error);
    // Ends the run as /quit does: the microphone is given back and what was heard is written out.
    void stop();

signals:
    // The run is over and everything is written; the program ends with this status.
    void finished(int status);

private:
    void onJoined(int index);
    void onFrameCaptured(const QByteArray& frame, qint64 captureUs);
    void onFrameSent(const QByteArray& frame, qint64 sentUs);
    void onSpoken();
    void onStdin();
    void handleInput(const QString& line);
    void finish(int status);
    void out(const QString& line);

    RoomVoiceOptions m_opt;
    std::unique_ptr<net::Reactor> m_reactor;
    std::unique_ptr<wave::WaveApi> m_inputApi;
    std::unique_ptr<wave::WaveApi> m_outputApi;
    RoomClient* m_client = nullptr;
    VoiceCapture* m_capture = nullptr;
    VoicePlayer* m_player = nullptr;
    QSocketNotifier* m_stdin = nullptr;
    QByteArray m_stdinBuf;
    QTimer m_runTimer;
    FrameLogWriter m_sentLog;
    FrameLogWriter m_heardLog;
    std::deque<qint64> m_captureTimes; // of frames captured and not yet sent
    int m_speakFrames = -1;
    int m_sent = 0;
    int m_heard = 0;
    bool m_finishing = false;
};

} // namespace korvel::roomvoice
