// The pool sckServer with its records and room index.
#include "server/ConnectionTable.h"

#include "platform/net/Reactor.h"
#include "platform/text/CodePage.h"

namespace korvel::voice {

ConnectionTable::ConnectionTable(net::Reactor& reactor, QObject* parent)
    : QObject(parent), m_pool(std::make_unique<net::ConnectionPool>(reactor)),
      m_refuser(std::make_unique<net::Connection>(reactor)), m_records(kRecordCount),
      m_members(kRecordCount) {}

ConnectionTable::~ConnectionTable() = default;

bool ConnectionTable::isConnected(int index) const {
    const net::Connection* c = connection(index);
    return c && c->isConnected();
}

void ConnectionTable::setRecord(int index, const online_user& record) {
    if (!hasRecord(index)) return;
    m_records[size_t(index)] = record;
    if (m_members.isFiled(index)) m_members.place(index, record.roomid);
}

int ConnectionTable::acceptRequest(qintptr requestId) {
    int index = -1;
    for (int j = 0; j <= m_pool->upperBound(); ++j) {
        const net::Connection* c = m_pool->at(j);
        if (!c || c->state() == net::StateClosed) {
            index = j;
            break;
        }
    }
    if (index < 0) index = m_pool->upperBound() + 1;
    if (index > kMaxIndex) {
        // No record could hold it: take the socket only to close it at once.
        if (m_refuser->accept(requestId)) m_refuser->close();
        return -1;
    }
    net::Connection* c = m_pool->load(index);
    if (!c || !c->accept(requestId)) return -1;
    c->setSendQueueLimit(kSendQueueLimit);
    // A newcomer starts with an empty record: left as it was, it would hear the previous user's room and
    // its close would log that user out.
    m_records[size_t(index)] = online_user{};
    m_members.place(index, m_records[size_t(index)].roomid);
    return index;
}

void ConnectionTable::close(int index) {
    if (net::Connection* c = connection(index)) c->close();
    if (hasRecord(index)) m_members.remove(index);
}

bool ConnectionTable::sendText(int index, const QString& text) {
    net::Connection* c = connection(index);
    return c && c->isConnected() && c->sendData(korvel::text::encode(text));
}

bool ConnectionTable::sendAudio(net::Connection& c, const QByteArray& bytes) {
    if (!c.isConnected()) return false;
    if (c.bytesToSend() + bytes.size() > kAudioBacklogLimit) return false;
    return c.sendData(bytes);
}

} // namespace korvel::voice
