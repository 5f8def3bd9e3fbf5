// The indexed pool: loads elements on demand and re-emits their events with the element's index.
#include "platform/net/ConnectionPool.h"

#include <QMetaMethod>

namespace korvel::net {

namespace {
// Far beyond the 16-bit indices the programs use; stops a bad index from allocating gigabytes.
constexpr int kMaxIndex = 1 << 20;
} // namespace

ConnectionPool::ConnectionPool(Reactor& reactor, QObject* parent) : QObject(parent), m_reactor(reactor) {
    load(0);
}

Connection* ConnectionPool::load(int index) {
    // Indices from 0 to kMaxIndex inclusive are accepted; others give nullptr, which callers must
    // check.
    if (index < 0 || index > kMaxIndex) return nullptr;
    // The gap is filled with null slots: load(5) on a pool holding only element 0 makes
    // upperBound() 5, while 1 to 4 stay unloaded.
    if (index >= int(m_items.size())) m_items.resize(size_t(index) + 1, nullptr);
    Connection*& slot = m_items[size_t(index)];
    if (!slot) {
        slot = new Connection(m_reactor, this);
        wire(index, slot);
    }
    return slot;
}

void ConnectionPool::unload(int index) {
    if (index <= 0 || !exists(index)) return;
    Connection* c = m_items[size_t(index)];
    c->close();
    // Comes with clearing the listener, so a retired element no longer reports under an index that
    // a new element may take.
    QObject::disconnect(c, nullptr, this, nullptr);
    c->setArrivalListener(nullptr, 0);
    // Still a child of the pool, so it is freed with the pool. A later load of the index creates a
    // new object.
    m_retired.push_back(c);
    m_items[size_t(index)] = nullptr;
    // Like a control array, the upper bound follows the highest element still loaded.
    while (m_items.size() > 1 && !m_items.back())
        m_items.pop_back();
}

void ConnectionPool::wire(int index, Connection* c) {
    connect(c, &Connection::connectionRequest, this,
            [this, index](qintptr id) { emit connectionRequest(index, id); });
    c->setArrivalListener(this, index);
    connect(c, &Connection::connected, this, [this, index] { emit connected(index); });
    connect(c, &Connection::closed, this, [this, index] { emit closed(index); });
    connect(c, &Connection::error, this,
            [this, index](int number, const QString& text) { emit error(index, number, text); });
    // Elements loaded after the first sendComplete receiver are wired here, earlier ones by
    // connectNotify, so none is wired twice.
    if (m_relaySendComplete) wireSendComplete(index, c);
}

void ConnectionPool::onArrival(int index, qint64 bytesTotal) {
    if (!m_arrivalListener) {
        emit dataArrival(index, bytesTotal);
        return;
    }
    m_arrivalListener->onArrival(index, bytesTotal);
    // With a listener set, the signal is emitted only if dataArrival has had a receiver.
    if (m_arrivalWatched) emit dataArrival(index, bytesTotal);
}

void ConnectionPool::wireSendComplete(int index, Connection* c) {
    connect(c, &Connection::sendComplete, this, [this, index] { emit sendComplete(index); });
}

void ConnectionPool::connectNotify(const QMetaMethod& signal) {
    if (signal == QMetaMethod::fromSignal(&ConnectionPool::dataArrival)) m_arrivalWatched = true;
    if (m_relaySendComplete || signal != QMetaMethod::fromSignal(&ConnectionPool::sendComplete)) return;
    // Set once and not taken back, so further receivers return early above and do not wire the
    // elements again, which would raise sendComplete twice.
    m_relaySendComplete = true;
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (m_items[i]) wireSendComplete(int(i), m_items[i]);
    }
}

} // namespace korvel::net
