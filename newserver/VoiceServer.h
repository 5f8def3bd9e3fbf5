// The voice service: the SckServer pool, the units clients send, the relay, and the floor tick.
#pragma once

#include "platform/net/Connection.h"
#include "platform/net/EventLoop.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <deque>
#include <optional>
#include <vector>

namespace korvel::net {
class Reactor;
class ConnectionPool;
} // namespace korvel::net

namespace korvel::roomhost {

class RoomTable;

class VoiceServer : public QObject, private net::ArrivalListener {
    Q_OBJECT
public:
    static constexpr int kMaxIndex = 500;
    static constexpr int kMaxUnitBytes = 601;
    // A member that does not read gets at most this much audio queued (25 frames, 5 seconds).
    static constexpr qint64 kAudioBacklogBytes = 25 * 325;
    static constexpr int kFrameBytes = 325;
    // A read of an exact multiple of a frame, up to this many, carries that many frames (TCP merged them).
    static constexpr int kMaxFramesPerRead = 6;
    // All a member may have queued, text included; a member past it is dropped (DropConnection). Far above
    // the audio backlog, so a member that merely lags loses audio first and is dropped only when it has
    // stopped reading while texts or replies keep coming.
    static constexpr qint64 kSendQueueLimit = 256 * 1024;
    // Relays waiting behind the running one beyond which the relay stops giving turns between members, so
    // that what arrives waits in the kernel instead of in memory.
    static constexpr qsizetype kRelayBacklogForTurns = 256;
    // Members whose connections a relay asks the processor for before its first send; a room is rarely
    // larger, and more would only push the first ones out of the cache again.
    static constexpr int kPrefetchedMembers = 32;

    VoiceServer(net::Reactor& reactor, RoomTable& rooms, QObject* parent = nullptr);
    ~VoiceServer() override;

    net::ConnectionPool& SckServer() { return *m_pool; }

    // Element 0: close, set the local port, listen. Port checks are the caller's.
    bool listen(int port, QString* errorText, int* errorNumber = nullptr);
    void closeListener();
    // Every element in index order from 0, listener included; the members stay in their rooms.
    void closeAll();
    int listenerPort() const;

    void DropConnection(int index);
    // The floor clock and the member sweep of one 3-second tick.
    void tick();

    // The connection index given out last (what LabUserNum shows).
    int lastAcceptedIndex() const { return m_lastIndex; }

    // Decoded room number of a Tag: blanks around the digits allowed; nullopt when not a number.
    static std::optional<qint64> roomNumber(const QString& tag);

    // Tests: the shortest time between two turns the relay gives the loop (0 = after every member).
    void setRelayTurnInterval(int intervalUs) { m_relayTurns = TurnPacer(intervalUs, &m_reactor); }

signals:
    void connectionAccepted(int index);

private:
    void onConnectionRequest(int index, qintptr requestId);
    void onArrival(int index, qint64 bytesTotal) override;
    bool handleText(int i, const QByteArray& unit);
    bool handleAudio(int i, const QByteArray& unit);
    // The slot named by connection i's Tag, or -1 with *failed set when the Tag is not a usable room.
    int roomOfTag(int i, bool* failed) const;
    // The slot connection i's Tag names, or -1 for none.
    int joinedRoom(int i) const;
    // Sets connection i's Tag and what it names, so that a frame need not parse the Tag again.
    void setTag(int i, net::Connection& c, const QString& tag);
    struct TagRoom {
        bool tagged = false;
        std::optional<qint64> number;
    };
    // Appends a payload to the relays, in arrival order.
    void relay(int sender, int room, const QByteArray& payload, bool audio);
    // Runs the queued relays one after the other, unless a relay further up the stack is running them: a
    // member never receives a room's payloads out of their arrival order, whatever nests in the turns.
    void runRelays();
    struct PendingRelay {
        int sender;
        int room;
        QByteArray payload;
        bool audio;
    };
    void relayToMembers(const PendingRelay& r);
    bool sendTo(int index, const QByteArray& bytes);
    bool isConnected(int index) const;

    net::Reactor& m_reactor;
    RoomTable& m_rooms;
    net::ConnectionPool* m_pool;
    int m_lastIndex = 0;
    // The relay yields after every member; a turn every 200 us keeps other clients served without
    // paying a system call per member.
    TurnPacer m_relayTurns;
    std::deque<PendingRelay> m_relays;
    bool m_relaying = false;
    // What each connection's Tag names, by index 0 to kMaxIndex; kept with the Tag by setTag.
    std::vector<TagRoom> m_tagRooms;
    // The running relay's members, reused from relay to relay (relays never nest).
    std::vector<qint16> m_relayMembers;
};

} // namespace korvel::roomhost
