// The events of the pool sckServer: commands dispatched to the register, audio relayed within its room.
#pragma once

#include "platform/net/EventLoop.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <deque>

namespace korvel::voice {

class ConnectionTable;
class Register;

class SckServer : public QObject {
    Q_OBJECT
public:
    SckServer(ConnectionTable& table, Register& reg, QObject* parent = nullptr);

    void dispatch_command(const QByteArray& bytes, int index);
    // Writes the bytes to every other connected member whose room text equals the sender's, in index order.
    // A piece that arrives while its room's previous piece is still being relayed waits behind it.
    void relay(const QByteArray& bytes, int index);

    // Pieces that arrived during a relay of their room and waited for it, since start-up.
    quint64 heldBehindRelay() const { return m_heldBehind; }
    // For tests: a turn between every receiver, so arrivals surely land inside a relay however fast it is.
    void setRelayTurnInterval(int intervalUs);
    // Pieces dropped because their room already had kRoomQueueLimit waiting.
    quint64 droppedFromRoomQueue() const { return m_roomQueueDrops; }

private:
    struct Piece {
        QByteArray bytes;
        int sender;
    };
    void relayToRoom(const QByteArray& bytes, int sender, const QString& room);

    void onDataArrival(int index, qint64 bytesTotal);
    void onClose(int index);
    void onError(int index);

    ConnectionTable& m_table;
    Register& m_register;
    // The relay yields after every receiver; a turn every 200 us keeps the others served without a
    // system call per receiver.
    korvel::TurnPacer m_relayTurns;
    // Rooms with a relay on the stack, and what arrived for them meanwhile, in arrival order.
    QHash<QString, std::deque<Piece>> m_busyRooms;
    quint64 m_heldBehind = 0;
    quint64 m_roomQueueDrops = 0;
};

// About 80 s of one speaker's frames: a room only fills it when pieces arrive faster than it can relay.
constexpr int kRoomQueueLimit = 400;

} // namespace korvel::voice
