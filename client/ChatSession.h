// The logic of the control chat: the relay pool tcpsocket, push-to-talk, playback of arrivals and the
// directory registration. Plain Qt Core; the widget only shows the talk state and forwards clicks.
#pragma once

#include "audio/AudioErrorHandler.h"
#include "audio/PlaybackStart.h"
#include "audio/StreamTaker.h"
#include "audio/WaveStream.h"
#include "client/ChatSettings.h"
#include "client/DirectoryDatabase.h"
#include "client/KeyState.h"
#include "platform/dialogs/ForwardingDialogs.h"

#include <QObject>
#include <QTimer>
#include <array>
#include <memory>

namespace korvel::net {
class ConnectionPool;
class Reactor;
} // namespace korvel::net

namespace korvel::ui {
class Dialogs;
}

namespace korvel::palcast {

class ChatSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kEntries = 32;
    // The control's size, in twips.
    static constexpr int kWidth = 1230, kHeight = 600;

    // The backend is owned; the registry must outlive the session, the dialogs the session or their
    // setDialogs(nullptr).
    ChatSession(ChatSettings settings, std::unique_ptr<wave::WaveApi> wave, ui::Dialogs& dialogs,
                DirectoryRegistry& registry, QObject* parent = nullptr);
    ~ChatSession() override;

    // The rest of the creation: talk disabled, the first relay connection (waiting for it, with the event
    // loop running), the directory database. Called once, after the owner has connected the signals.
    void start();

    // ---- host interface ----
    // Writes the registration row. Any failure raises hostError, returns false and writes nothing.
    bool setUpdateInterval(const QString& text);
    QString updateInterval() const { return {}; }
    qint16 CLOSINGAPPLICATION = audio::VB_FALSE;
    // nullptr once the control has terminated.
    audio::WaveStream* wStream() const { return m_engine.get(); }

    // ---- the talk image ----
    int borderStyle() const { return m_border; }
    bool talkEnabled() const { return m_talkEnabled; }

    // ---- routines ----
    void ConnectToServer();
    int LoadFreeSocket();
    bool ConnectSocket(int entry, const QString& host, int port);
    void CloseIfListening(int entry);
    void CloseSocket(int entry);
    void PlayQueuedStreams();
    // A click of talk, the hotkey, the tick of Timer.
    void talkAction();
    void timer1Tick();
    void timerTick();
    // Closes every entry and releases the engine (at once when idle, else when the running call returns)
    // and the directory database.
    void Terminate();
    // Deletes the session now when no call of it is on the stack (a capture, a playback, a connection
    // wait), otherwise as soon as the last one has returned.
    void deleteWhenIdle();
    bool busy() const { return m_calls > 0; }

    net::ConnectionPool& tcpsocket() const { return *m_pool; }
    QTimer& Timer1() { return m_timer1; }
    QTimer& Timer() { return m_timer; }
    QString localIP() const { return m_localIP; }
    QString localPort() const { return m_localPort; }
    const audio::StreamTaker& partial(int entry) const { return m_partial[size_t(entry)]; }
    bool holdsDirectory() const { return bool(m_directory); }
    const ChatSettings& settings() const { return m_settings; }
    wave::WaveApi& waveApi() const { return *m_wave; }

    void setKeyState(const KeyState* keys) { m_keys = keys; }
    // When arriving speech starts to play (see PlaybackStart); tests of the fast backend start at once.
    audio::PlaybackStart& playbackStart() { return m_playStart; }
    // Boxes go here from now on; nullptr sends them to stderr.
    void setDialogs(ui::Dialogs* dialogs) { m_dialogs.setTarget(dialogs); }
    void setWindowHandle(qint32 hWnd) { m_hWnd = hWnd; }

signals:
    void talkChanged();
    // A failure the host has to hear of: a bad registration text, the directory database.
    void hostError(const QString& description);
    void updateIntervalChanged();

private:
    class Call;
    void onDataArrival(int entry);
    void onError(int entry);
    void onClose(int entry);
    void setTalk(int border, bool enabled);
    // Ends a local talk: the border back to idle, capture stopped, and the 30-second limit with it.
    void endTalk();
    bool devicesIdle() const;
    bool hasStoredChunk(int stream) const;
    void releaseEngineWhenIdle();

    ChatSettings m_settings;
    std::unique_ptr<wave::WaveApi> m_wave;
    ui::ForwardingDialogs m_dialogs;
    audio::PalcastErrorReporter m_reporter;
    std::unique_ptr<audio::WaveStream> m_engine;
    DirectoryRegistry& m_registry;
    std::shared_ptr<DirectoryDatabase> m_directory;
    QString m_directoryError;
    std::unique_ptr<net::Reactor> m_reactor;
    net::ConnectionPool* m_pool = nullptr;
    QTimer m_timer1;
    QTimer m_timer;
    audio::PlaybackStart m_playStart{[this] { PlayQueuedStreams(); }};
    int m_border = 0;
    bool m_talkEnabled = false;
    QString m_localIP;
    QString m_localPort;
    // What each connection receives, taken apart into chunks; the relay's texts are dropped.
    std::array<audio::StreamTaker, kEntries + 1> m_partial;
    // Entries whose connection attempt ConnectSocket is still waiting on.
    std::array<bool, kEntries + 1> m_attempting{};
    const KeyState* m_keys = nullptr;
    qint32 m_hWnd = 0;
    int m_calls = 0; // calls of the session on the stack; the engine and the session outlive them
    bool m_releaseEngine = false;
    bool m_deleteWhenIdle = false;
};

} // namespace korvel::palcast
