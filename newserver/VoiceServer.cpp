// Voice connection protocol: accept into the lowest free element, classify each read by size, relay to
// members.
#include "newserver/VoiceServer.h"

#include "newserver/FloorControl.h"
#include "newserver/RoomTable.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/EventLoop.h"
#include "platform/text/CodePage.h"

#include <QLoggingCategory>
#include <algorithm>

namespace korvel::roomhost {

Q_LOGGING_CATEGORY(lcVoice, "korvel.roomhost.voice")

namespace {
const QByteArray kCrLf("\r\n");
}

VoiceServer::VoiceServer(net::Reactor& reactor, RoomTable& rooms, QObject* parent)
    : QObject(parent), m_reactor(reactor), m_rooms(rooms), m_pool(new net::ConnectionPool(reactor, this)),
      m_relayTurns(200, &reactor), m_tagRooms(size_t(kMaxIndex) + 1) {
    connect(m_pool, &net::ConnectionPool::connectionRequest, this, &VoiceServer::onConnectionRequest);
    m_pool->setArrivalListener(this);
    connect(m_pool, &net::ConnectionPool::closed, this, &VoiceServer::DropConnection);
    connect(m_pool, &net::ConnectionPool::error, this, [this](int index, int, const QString& description) {
        qCDebug(lcVoice) << "error on" << index << description;
        DropConnection(index);
    });
}

VoiceServer::~VoiceServer() = default;

bool VoiceServer::listen(int port, QString* errorText, int* errorNumber) {
    net::Connection* listener = m_pool->at(0);
    listener->close();
    listener->setLocalPort(port);
    return listener->listen(errorText, errorNumber);
}

void VoiceServer::closeListener() {
    m_pool->at(0)->close();
}

void VoiceServer::closeAll() {
    for (int i = 0; i <= m_pool->upperBound(); ++i)
        if (net::Connection* c = m_pool->at(i)) c->close();
}

int VoiceServer::listenerPort() const {
    return m_pool->at(0)->localPort();
}

bool VoiceServer::isConnected(int index) const {
    net::Connection* c = m_pool->at(index);
    return c && c->isConnected();
}

std::optional<qint64> VoiceServer::roomNumber(const QString& tag) {
    const QString t = tag.trimmed();
    if (t.isEmpty()) return std::nullopt;
    qsizetype start = (t.front() == QLatin1Char('-') || t.front() == QLatin1Char('+')) ? 1 : 0;
    if (start == t.size()) return std::nullopt;
    for (qsizetype j = start; j < t.size(); ++j)
        if (t.at(j).unicode() < '0' || t.at(j).unicode() > '9') return std::nullopt;
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

void VoiceServer::onConnectionRequest(int poolIndex, qintptr requestId) {
    if (poolIndex != 0) return;
    int index = 0;
    for (int k = 1; k <= m_pool->upperBound(); ++k) {
        if (!isConnected(k)) {
            index = k;
            break;
        }
    }
    if (index == 0) index = m_pool->upperBound() + 1;
    if (index > kMaxIndex) return;

    net::Connection* c = m_pool->load(index);
    // A reused element may still carry the room of a connection closed without DropConnection (a stop);
    // the newcomer must not inherit that membership.
    if (m_tagRooms[size_t(index)].tagged) DropConnection(index);
    c->close();
    QString why;
    if (!c->accept(requestId, &why)) {
        qCDebug(lcVoice) << "accept failed on" << index << why;
        return;
    }
    c->setSendQueueLimit(kSendQueueLimit);
    m_lastIndex = index;
    emit connectionAccepted(index);
}

void VoiceServer::onArrival(int i, qint64) {
    if (i <= 0) return;
    net::Connection* c = m_pool->at(i);
    if (!c) return;
    const QByteArray unit = c->getData();
    if (unit.isEmpty()) return;
    bool ok = true;
    if (unit.size() > kMaxUnitBytes) {
        // No text unit is that long: frames that TCP delivered together, each handled as if it came alone.
        const qsizetype frames = unit.size() / kFrameBytes;
        if (unit.size() % kFrameBytes != 0 || frames > kMaxFramesPerRead) return;
        for (qsizetype f = 0; f < frames && ok; ++f)
            ok = handleAudio(i, unit.mid(f * kFrameBytes, kFrameBytes));
    } else {
        ok = (unit.size() == 324 || unit.size() == 325) ? handleAudio(i, unit) : handleText(i, unit);
    }
    if (!ok) DropConnection(i);
    runRelays();
}

void VoiceServer::setTag(int i, net::Connection& c, const QString& tag) {
    c.setTag(tag);
    m_tagRooms[size_t(i)] = TagRoom{!tag.isEmpty(), roomNumber(tag)};
}

int VoiceServer::roomOfTag(int i, bool* failed) const {
    *failed = false;
    const auto& n = m_tagRooms[size_t(i)].number;
    if (!n || *n < 0 || *n >= m_rooms.slotCount()) {
        *failed = true;
        return -1;
    }
    return int(*n);
}

int VoiceServer::joinedRoom(int i) const {
    bool failed = false;
    return m_tagRooms[size_t(i)].tagged ? roomOfTag(i, &failed) : -1;
}

bool VoiceServer::handleAudio(int i, const QByteArray& unit) {
    if (!m_tagRooms[size_t(i)].tagged) return true;
    bool failed = false;
    const int room = roomOfTag(i, &failed);
    if (failed) return false;
    if (!admitFrame(m_rooms.slot(room), i)) return true;
    relay(i, room, unit, true);
    return true;
}

bool VoiceServer::handleText(int i, const QByteArray& unit) {
    net::Connection* c = m_pool->at(i);
    // A lone lead byte at the end is half a character cut off by the sender: it is left out.
    const QString text = text::bytes2BSTR(unit, text::LoneLead::Drop).value_or(QString());
    const QString head = text.left(5);

    if (head == QLatin1String("#room")) {
        // A connection joins one room at a time: a second "#room" first takes it out of the old one.
        const int old = joinedRoom(i);
        if (old >= 0) m_rooms.RemoveMember(old, i);
        setTag(i, *c, text.mid(5));
        const auto n = m_tagRooms[size_t(i)].number;
        if (!n) return false;
        if (*n < 0 || *n > m_rooms.highestIndex()) {
            c->close();
            return true;
        }
        const int room = int(*n);
        if (!sendTo(i, QByteArrayLiteral("#user") + QByteArray::number(i) + kCrLf)) return false;
        RoomSlot& slot = m_rooms.slot(room);
        if (slot.UserNum > slot.MaxNum) {
            DropConnection(i);
            return true;
        }
        m_rooms.AddMember(room, i);
        return true;
    }

    if (!m_tagRooms[size_t(i)].tagged) return true;
    bool failed = false;
    const int room = roomOfTag(i, &failed);
    if (failed) return false;
    RoomSlot& slot = m_rooms.slot(room);

    if (head == QLatin1String("#user")) {
        const QString reply = QStringLiteral("#line") + QString::number(slot.MicUser) + QLatin1Char('|') +
                              slot.UserList() + QStringLiteral("\r\n");
        return sendTo(i, text::encode(reply));
    }
    if (head == QLatin1String("#micc")) {
        releaseMic(slot, i);
        return true;
    }
    relay(i, room, text::encode(text + QStringLiteral("\r\n")), false);
    return true;
}

bool VoiceServer::sendTo(int index, const QByteArray& bytes) {
    net::Connection* c = m_pool->at(index);
    return c && c->sendData(bytes);
}

void VoiceServer::relay(int sender, int room, const QByteArray& payload, bool audio) {
    m_relays.push_back({sender, room, payload, audio});
}

void VoiceServer::runRelays() {
    // A relay further up the stack (this call comes from one of its turns) sends the new ones after its own.
    if (m_relaying) return;
    m_relaying = true;
    while (!m_relays.empty()) {
        PendingRelay next = std::move(m_relays.front());
        m_relays.pop_front();
        relayToMembers(next);
    }
    m_relaying = false;
}

void VoiceServer::relayToMembers(const PendingRelay& r) {
    // A copy: the members change during the turns.
    m_relayMembers = m_rooms.slot(r.room).members;
    const std::vector<qint16>& members = m_relayMembers;
    const int sender = r.sender;
    const bool audio = r.audio;
    const QByteArray& payload = r.payload;
    const size_t ahead = std::min(members.size(), size_t(kPrefetchedMembers));
    for (size_t k = 0; k < ahead; ++k)
        if (const net::Connection* c = m_pool->at(members[k])) c->prefetchForSend();
    for (qint16 m : members) {
        if (m == sender) continue;
        net::Connection* c = m_pool->at(m);
        if (c && c->isConnected()) {
            // A member that does not read would otherwise queue audio without limit and lag ever further
            // behind; beyond a few seconds its frames are skipped. Text is always queued.
            if (audio && c->bytesToSend() >= kAudioBacklogBytes) {
                qCDebug(lcVoice) << "audio skipped for slow member" << m;
            } else if (!c->sendData(payload)) {
                DropConnection(m);
            }
        } else {
            DropConnection(m);
        }
        // Past the backlog no turn: what arrives meanwhile stays in the kernel, not in the queue.
        if (m_relays.size() < kRelayBacklogForTurns) m_relayTurns.doEvents();
    }
}

void VoiceServer::DropConnection(int index) {
    net::Connection* c = m_pool->at(index);
    if (!c) return;
    const int room = joinedRoom(index);
    if (room >= 0) m_rooms.RemoveMember(room, index);
    setTag(index, *c, QString());
    c->close();
}

void VoiceServer::tick() {
    // The table never changes size while the program runs, but re-read it after each turn anyway.
    for (int r = 0; r < m_rooms.slotCount(); ++r) {
        RoomSlot& slot = m_rooms.slot(r);
        if (slot.RoomID != 0) advanceClock(slot);
        for (qint16 m : m_rooms.membersCopy(r))
            if (m != 0 && !isConnected(m)) DropConnection(m);
        doEvents();
    }
}

} // namespace korvel::roomhost
