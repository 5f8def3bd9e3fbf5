// The events of the pool sckServer: commands dispatched to the register, audio relayed within its room.
#pragma once

#include "platform/net/Connection.h"
#include "platform/net/EventLoop.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <deque>

namespace korvel::voice {

class ConnectionTable;
class Register;

class SckServer : public QObject, private net::ArrivalListener {
    Q_OBJECT
public:
    SckServer(ConnectionTable& table, Register& reg, QObject* parent = nullptr);
    ~SckServer() override;

    void dispatch_command(const QByteArray& bytes, int index);
    // Writes the bytes to every other connected member whose room text equals the sender's, in index order.
    // A piece that arrives while another is still being relayed waits behind it.
    void relay(const QByteArray& bytes, int index);

    // Pieces that arrived during a relay and waited for it, since start-up.
    quint64 heldBehindRelay() const { return m_heldBehind; }
    // For tests: a turn between every receiver, so arrivals surely land inside a relay however fast it is.
    void setRelayTurnInterval(int intervalUs);
    // Pieces dropped because kRelayQueueLimit were already waiting.
    quint64 droppedFromRelayQueue() const { return m_relayQueueDrops; }

private:
    struct Piece {
        QByteArray bytes;
        int sender;
        QString room;
    };
    void relayToRoom(const QByteArray& bytes, int sender, const QString& room);

    void onArrival(int index, qint64 bytesTotal) override;
    void onClose(int index);
    void onError(int index);

    ConnectionTable& m_table;
    Register& m_register;
    // The relay yields after every receiver; a turn every 200 us keeps the others served without a
    // system call per receiver.
    korvel::TurnPacer m_relayTurns;
    // A relay is on the stack; what arrived meanwhile, in arrival order.
    bool m_relaying = false;
    std::deque<Piece> m_waiting;
    quint64 m_heldBehind = 0;
    quint64 m_relayQueueDrops = 0;
};

// Waiting pieces beyond which the relay gives no more turns between receivers, so that what arrives
// meanwhile stays in the kernel instead of in memory.
constexpr int kRelayBacklogForTurns = 256;
// Receivers whose connections a relay asks the processor for before its first send; a room is rarely
// larger, and more would only push the first ones out of the cache again.
constexpr int kPrefetchedReceivers = 32;
// A safety bound above that: a turn reads at most one batch of arrivals.
constexpr int kRelayQueueLimit = 4096;

} // namespace korvel::voice
