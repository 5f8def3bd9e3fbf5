// The state machine of the control FrmMain: login, push-to-talk with the server's grant, playback of relayed
// audio and the server's commands. Plain Qt Core; the widget only shows this state and forwards clicks.
#pragma once

#include "audio/AudioErrorHandler.h"
#include "audio/PlaybackStart.h"
#include "audio/SendTarget.h"
#include "audio/StreamTaker.h"
#include "audio/WaveStream.h"
#include "platform/dialogs/ForwardingDialogs.h"
#include "platform/wave/WaveBackend.h"
#include "serverclient/ConnectionText.h"
#include "serverclient/KeyState.h"
#include "serverclient/LinkStatus.h"

#include <QObject>
#include <QPoint>
#include <QRandomGenerator>
#include <QTimer>
#include <memory>

namespace korvel::net {
class Connection;
class Reactor;
} // namespace korvel::net

namespace korvel::serverclient {

class VoiceControl : public QObject {
    Q_OBJECT
public:
    // What an assignment of ConnectServer came to.
    enum class ConnectResult {
        LoggedIn,
        Incomplete,    // an empty field: the user was told, nothing sent
        ConnectFailed, // the connection could not be established; talk stays disabled
        Superseded,    // another assignment or the termination ended the wait
        HostError,     // see hostError()
    };

    // Sizes of the visual parts, in twips.
    static constexpr int kWidth = 1200, kHeight = 600;
    static constexpr QPoint kProgressAt{70, 360};
    static constexpr int kProgressMaxWidth = 1050, kProgressHeight = 195;

    explicit VoiceControl(QObject* parent = nullptr);
    ~VoiceControl() override;

    // ---- host interface ----
    // Connects, waits for the connection (running the event loop) and logs in. A text the host got wrong
    // (fewer than four fields, a port that is no 16-bit signed number) raises hostError and returns
    // HostError.
    ConnectResult setConnectServer(const QString& text);
    QString connectServer() const { return {}; }
    qint16 CLOSINGAPPLICATION() const { return m_closing; }
    audio::WaveStream& wStream() { return *m_engine; }

    // ---- settings, to be made before ConnectServer ----
    // Replaces the audio backend (and with it the engine). Refused while capture or playback runs.
    bool setAudioBackend(const wave::WaveSettings& settings);
    bool setWaveApi(std::unique_ptr<wave::WaveApi> api);
    wave::WaveApi& waveApi() { return *m_wave; }
    // Boxes go here; nullptr sends them to stderr. The dialogs must outlive the control or be unset.
    void setDialogs(ui::Dialogs* dialogs) { m_dialogs.setTarget(dialogs); }
    void setKeyState(const KeyState* keys) { m_keys = keys; }
    // When arriving speech starts to play (see PlaybackStart); tests of the fast backend start at once.
    audio::PlaybackStart& playbackStart() { return *m_playStart; }

    // ---- actions and timer ticks ----
    // The talk action: a click of `talk`, the hotkey, the 30-second tick, "#CLOSEMIC#" while talking.
    void talkAction();
    void hotkeyTick();
    void chatTimeTick();
    void soundTick();
    // Plays every queued stream, then reports the talk state to the server.
    void PlayQueuedStreams();

    // Runs the termination: closes, stops capture and playback, sets CLOSINGAPPLICATION. Every wait of the
    // control ends; an action still on the stack returns at its next step.
    void terminate();
    // True while one of the control's actions is on the stack (it may be waiting in a nested event loop).
    bool busy() const { return m_busy > 0; }
    // Deletes the control now when idle, otherwise as soon as the last running action has returned.
    void deleteWhenIdle();

    // ---- state shown by the window ----
    bool talkEnabled() const { return m_talkEnabled; }
    int talkBorderStyle() const { return m_borderStyle; }
    int progressWidth() const { return m_progressWidth; }
    QPoint progressPosition() const { return m_progressPos; }
    bool talkGranted() const { return m_talkGranted != audio::VB_FALSE; }
    // Bytes received and not yet taken as a chunk or a command.
    int partialLength() const { return m_taker.partialLength(); }
    QString localIP() const { return m_localIP; }
    QString localPort() const { return m_localPort; }
    // The connection as the user should see it: logged in as whom and where, or down and why.
    const LinkStatus& linkStatus() const { return m_status; }

    net::Connection& TCPSocket() { return *m_socket; }
    QTimer& hotkey() { return *m_hotkey; }
    QTimer& chat_time() { return *m_chatTime; }
    QTimer& sound() { return *m_sound; }

signals:
    void hostError(int number, const QString& description);
    // Login sent after an assignment of ConnectServer.
    void connectServerChanged();
    // Something the window shows has changed.
    void viewChanged();
    void linkStatusChanged();

private:
    class Busy;
    void onDataArrival(qint64 bytesTotal);
    void takeUnits(const QList<audio::StreamTaker::Unit>& units, bool arrival);
    void onCommand(const QString& text);
    void onServerClosed();
    // The server closed the connection, or it failed (description): the status says so, then as above.
    void onLinkLost(const QString& description);
    void setLinkState(LinkStatus::State state, const QString& reason = {});
    void send(const QString& text);
    bool enginesIdle() const;
    bool hasStoredChunk(int stream) const;
    void endTalkLocally();
    void shiftProgress(int dx, int dy);
    void createEngine();

    net::Reactor* m_reactor = nullptr;   // child of this
    net::Connection* m_socket = nullptr; // child of this, deleted before the reactor
    std::unique_ptr<audio::ConnectionTarget> m_target;
    ui::ForwardingDialogs m_dialogs;
    audio::KorvelErrorReporter m_reporter{m_dialogs};
    std::unique_ptr<wave::WaveApi> m_wave;
    std::unique_ptr<audio::WaveStream> m_engine;
    const KeyState* m_keys = nullptr;
    QTimer* m_hotkey;   // 300 ms, running from creation
    QTimer* m_chatTime; // 30000 ms
    QTimer* m_sound;    // 300 ms
    // A message whose end the bytes do not show yet ends when nothing more has come for this long.
    QTimer* m_textHold;
    QRandomGenerator m_random;
    audio::StreamTaker m_taker;
    audio::PlaybackStart* m_playStart; // child of this

    qint16 m_closing = audio::VB_FALSE;
    qint16 m_talkGranted = audio::VB_FALSE;
    QString m_userName, m_serverHost, m_serverPort, m_roomId;
    QString m_localIP, m_localPort;
    LinkStatus m_status;
    QString m_lastError;          // the connection's last error description
    QString m_messageBeforeClose; // the last command, when it was "#MSG#": a kick's reason
    bool m_talkEnabled = false;
    int m_borderStyle = 0;
    int m_progressWidth = 0;
    QPoint m_progressPos = kProgressAt;
    quint32 m_link = 0; // counts connection attempts and closes, so a wait can tell that its link is gone
    bool m_terminated = false;
    int m_busy = 0;
    bool m_deleteWhenIdle = false;
};

} // namespace korvel::serverclient
