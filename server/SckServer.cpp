// The events of the pool sckServer.
#include "server/SckServer.h"

#include "platform/net/EventLoop.h"
#include "platform/text/CodePage.h"
#include "server/ConnectionTable.h"
#include "server/Register.h"
#include "server/WireProtocol.h"

namespace korvel::voice {

SckServer::SckServer(ConnectionTable& table, Register& reg, QObject* parent)
    : QObject(parent), m_table(table), m_register(reg), m_relayTurns(200, &table.sckServer().reactor()) {
    net::ConnectionPool& pool = table.sckServer();
    pool.setArrivalListener(this);
    connect(&pool, &net::ConnectionPool::closed, this, &SckServer::onClose);
    connect(&pool, &net::ConnectionPool::error, this,
            [this](int index, int, const QString&) { onError(index); });
}

SckServer::~SckServer() {
    // The table, and its pool, may outlive this object.
    m_table.sckServer().setArrivalListener(nullptr);
}

void SckServer::onArrival(int index, qint64) {
    net::Connection* c = m_table.connection(index);
    if (!c) return;
    const QByteArray bytes = c->getData();
    switch (classifyRead(bytes.size())) {
    case ReadKind::Command:
        dispatch_command(bytes, index);
        break;
    case ReadKind::Audio:
        relay(bytes, index);
        break;
    case ReadKind::Dropped:
        break;
    }
}

void SckServer::dispatch_command(const QByteArray& bytes, int index) {
    const std::optional<QString> text = korvel::text::bytes2BSTR(bytes, korvel::text::LoneLead::Fail);
    if (!text) return;
    const CommandParts parts = splitCommand(*text);
    if (parts.head == QLatin1String("#USERLOGIN#"))
        m_register.user_login(parts.tail, index);
    else if (parts.head == QLatin1String("#USERTALK#"))
        m_register.user_talk(parts.tail, index);
    else if (parts.head == QLatin1String("#TALKREQUEST#"))
        m_register.grant_talk(index);
}

void SckServer::relay(const QByteArray& bytes, int index) {
    if (!m_table.hasRecord(index)) return;
    // The room the sender was in when the piece arrived.
    const QString room = m_table.record(index).roomid;
    // The relay yields between receivers. A piece relayed inside that yield would reach the later
    // receivers before the piece being relayed, and relays nested in each other's turns leave the
    // outermost one waiting for as long as new pieces keep coming: a piece that arrives during any relay
    // waits and goes out behind it, in arrival order, from the outermost relay's loop.
    if (m_relaying) {
        if (m_waiting.size() >= size_t(kRelayQueueLimit)) {
            ++m_relayQueueDrops;
            return;
        }
        m_waiting.push_back(Piece{bytes, index, room});
        ++m_heldBehind;
        return;
    }
    m_relaying = true;
    relayToRoom(bytes, index, room);
    while (!m_waiting.empty()) {
        const Piece next = std::move(m_waiting.front());
        m_waiting.pop_front();
        relayToRoom(next.bytes, next.sender, next.room);
    }
    m_relaying = false;
}

void SckServer::relayToRoom(const QByteArray& bytes, int sender, const QString& room) {
    const int size = m_table.poolSize();
    RoomWalk walk = m_table.walkRoom(room);
    int n = 0;
    for (int k = walk.next(-1); k >= 0 && k < size && n < kPrefetchedReceivers; k = walk.next(k), ++n)
        if (const net::Connection* c = m_table.connection(k)) c->prefetchForSend();
    int j = -1;
    for (;;) {
        // Members are read afresh after every turn of the loop, as the full walk would.
        j = walk.next(j);
        if (j < 0 || j >= size) break;
        if (j == sender) continue;
        net::Connection* c = m_table.connection(j);
        if (!c || !c->isConnected()) continue;
        m_table.sendAudio(*c, bytes);
        // Past the backlog no turn: what arrives meanwhile stays in the kernel, not in the queue.
        if (m_waiting.size() < size_t(kRelayBacklogForTurns)) m_relayTurns.doEvents();
    }
}

void SckServer::onClose(int index) {
    m_register.user_logout(index);
}

void SckServer::onError(int index) {
    // A reset or any other socket error ends the session as a close does: left to the next login on
    // the index, the active row would stay behind and a queued kick would reach whoever holds it then.
    m_register.user_logout(index);
}

void SckServer::setRelayTurnInterval(int intervalUs) {
    m_relayTurns = korvel::TurnPacer(intervalUs, &m_table.sckServer().reactor());
}

} // namespace korvel::voice
