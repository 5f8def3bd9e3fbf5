// The client side of roomhost's voice protocol on one connection: join, room state, chat, audio, release.
#pragma once

#include "tools/roomvoice/RoomStreamParser.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <deque>

namespace korvel::net {
class Connection;
class Reactor;
} // namespace korvel::net

namespace korvel::roomvoice {

class RoomClient : public QObject {
    Q_OBJECT
public:
    // roomhost takes each read for one unit, so two writes that reach it in one read are misread (a
    // join followed at once by "#user" would join a room named "5#user"). Units therefore leave one at
    // a time, this long apart at least.
    static constexpr int kUnitGapMs = 15;

    RoomClient(net::Reactor& reactor, QObject* parent = nullptr);
    ~RoomClient() override;

    // Connects and joins the room; joined() or failed() follows.
    void joinRoom(const QString& host, int port, int room);
    bool isJoined() const { return m_index > 0; }
    int index() const { return m_index; }
    int room() const { return m_room; }

    // Asks for the room state; roomState() follows.
    void askRoomState();
    // Sends a chat text (in the system code page, cut into units the server reads as text).
    void sendChat(const QString& text);
    // Sends one audio frame as one unit; frameSent() follows as it is handed to the socket.
    void sendFrame(const QByteArray& frame);
    void releaseMicrophone();
    // True when no unit is waiting and the socket has handed everything to the kernel.
    bool sendIdle() const;
    // Units waiting for their turn (they leave kUnitGapMs apart); a caller that must not queue without
    // bound looks here first.
    int unitsWaiting() const { return int(m_out.size()); }
    // True once the connection to the server was made (a later failure is then not "unreachable").
    bool hasConnected() const { return m_hasConnected; }
    void close();

    const RoomStreamParser& parser() const { return m_parser; }

signals:
    void joined(int index);
    // The "#line" reply: the holder (0 = free) and the members, as the server wrote them.
    void roomState(const QString& line, int micUser, const QList<int>& members);
    void chatReceived(const QString& text);
    void frameReceived(const QByteArray& frame, qint64 arrivalUs);
    void frameSent(const QByteArray& frame, qint64 sentUs);
    // The connection could not be made, was refused a room, or was closed; nothing more will come.
    void failed(const QString& why);

private:
    struct Unit {
        QByteArray bytes;
        bool audio;
    };
    void queue(const QByteArray& bytes, bool audio);
    void pump();
    void onConnected();
    void onData();
    void onClosed();
    void onError(int number, const QString& description);
    void handleLine(const QByteArray& line);

    net::Connection* m_conn;
    RoomStreamParser m_parser;
    std::deque<Unit> m_out;
    QTimer m_gap;
    bool m_gapRunning = false;
    int m_room = -1;
    int m_index = 0;
    int m_stateRequests = 0;
    bool m_failed = false;
    bool m_hasConnected = false;
};

} // namespace korvel::roomvoice
