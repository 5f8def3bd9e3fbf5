// An indexed pool of connection objects: element 0 exists from the start, others are loaded on demand.
#pragma once

#include "platform/net/Connection.h"

#include <QObject>
#include <vector>

namespace korvel::net {

class ConnectionPool : public QObject, private ArrivalListener {
    Q_OBJECT
public:
    explicit ConnectionPool(Reactor& reactor, QObject* parent = nullptr);
    Reactor& reactor() const { return m_reactor; }

    // Highest index loaded so far (0 when only element 0 exists).
    int upperBound() const { return int(m_items.size()) - 1; }
    // Inline: a relay asks for every receiver.
    bool exists(int index) const {
        return index >= 0 && size_t(index) < m_items.size() && m_items[size_t(index)] != nullptr;
    }
    // The element, or nullptr when it is not loaded.
    Connection* at(int index) const {
        return index >= 0 && size_t(index) < m_items.size() ? m_items[size_t(index)] : nullptr;
    }
    // Loads element `index` (and nothing else); returns the existing one when already loaded.
    Connection* load(int index);
    // Unloads an element: it is closed and its slot left empty. Element 0 cannot be unloaded.
    void unload(int index);
    // Every element's arrivals go to listener->onArrival first, then to dataArrival's receivers (nullptr:
    // the signal only).
    void setArrivalListener(ArrivalListener* listener) { m_arrivalListener = listener; }

signals:
    void connectionRequest(int index, qintptr requestId);
    void dataArrival(int index, qint64 bytesTotal);
    void sendComplete(int index);
    void connected(int index);
    void closed(int index);
    void error(int index, int number, const QString& description);

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    void wire(int index, Connection* c);
    // The elements' arrivals come here directly: a signal of theirs re-emitted by the pool cost every
    // frame two activations.
    void onArrival(int index, qint64 bytesTotal) override;
    void wireSendComplete(int index, Connection* c);
    // Relayed only once somebody listens: a connected sendComplete costs every send a trip through the loop.
    bool m_relaySendComplete = false;
    ArrivalListener* m_arrivalListener = nullptr;
    // Whether dataArrival ever had a receiver (see Connection's own flag).
    bool m_arrivalWatched = false;
    Reactor& m_reactor;
    // Unloaded elements are kept alive (hidden) because a handler up the stack may still use them.
    std::vector<Connection*> m_items;
    std::vector<Connection*> m_retired;
};

} // namespace korvel::net
