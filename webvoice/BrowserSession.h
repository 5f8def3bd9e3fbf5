// One browser connection: a WebSocket on one side, one ordinary client of roomhost's voice port on the other.
#pragma once

#include "webvoice/RateBudget.h"
#include "webvoice/SessionLimits.h"
#include "webvoice/SpeechDecoder.h"
#include "webvoice/SpeechEncoder.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

class QWebSocket;

namespace korvel::net {
class Reactor;
}
namespace korvel::roomvoice {
class RoomClient;
}

namespace korvel::webvoice {

struct SessionCounters {
    qint64 framesUp = 0;    // GSM frames sent to the voice port
    qint64 framesDown = 0;  // frames decoded and sent to the page
    qint64 droppedUp = 0;   // audio from the page dropped (over budget, not talking, queue full)
    qint64 droppedDown = 0; // frames not sent to a slow page
    qint64 badMessages = 0;
};

class BrowserSession : public QObject {
    Q_OBJECT
public:
    static constexpr int kCloseWaitMs = 2000;

    // Takes the socket over (it becomes a child of the session).
    BrowserSession(QWebSocket* socket, net::Reactor& reactor, const QString& voiceHost, int voicePort,
                   const SessionLimits& limits, QObject* parent = nullptr);
    ~BrowserSession() override;

    QWebSocket* socket() const { return m_socket; }
    const SessionCounters& counters() const { return m_counters; }

signals:
    // The page or the voice port went away; the session deletes itself later.
    void ended();

private:
    void onText(const QString& message);
    void onBinary(const QByteArray& message);
    void onJoined(int index);
    void onRoomState(const QString& line, int micUser, const QList<int>& members);
    void onChat(const QString& text);
    void onFrame(const QByteArray& frame);
    void onRoomFailed(const QString& why);
    bool admitMessage(qsizetype bytes);
    void badMessage(const QString& why);
    void join(const QJsonObject& message);
    void talk(bool on);
    void chat(const QString& text);
    void sendFrameUp(const QByteArray& frame);
    void refreshState();
    // Sends a control message; only errors go out past the queue cap.
    bool sendJson(const QJsonObject& message, bool essential = false);
    void fail(const QString& code, const QString& detail);
    void end();

    QWebSocket* m_socket;
    roomvoice::RoomClient* m_room;
    QString m_voiceHost;
    int m_voicePort;
    SessionLimits m_limits;
    SpeechEncoder m_encoder;
    SpeechDecoder m_decoder;
    RateBudget m_messages;
    RateBudget m_audio;
    RateBudget m_chats;
    QElapsedTimer m_clock;
    QTimer m_joinTimeout;
    QTimer m_stateTimer;
    SessionCounters m_counters;
    int m_droppedInRow = 0;
    int m_roomNumber = -1;
    bool m_joinAsked = false;
    bool m_stateSeen = false;
    bool m_talking = false;
    bool m_floorAsked = false;
    bool m_ended = false;
};

} // namespace korvel::webvoice
