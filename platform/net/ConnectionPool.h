// An indexed pool of connection objects: element 0 exists from the start, others are loaded on demand.
#pragma once

#include "platform/net/Connection.h"

#include <QObject>
#include <vector>

namespace korvel::net {

class ConnectionPool : public QObject {
    Q_OBJECT
public:
    explicit ConnectionPool(Reactor& reactor, QObject* parent = nullptr);
    Reactor& reactor() const { return m_reactor; }

    // Highest index loaded so far (0 when only element 0 exists).
    int upperBound() const { return int(m_items.size()) - 1; }
    bool exists(int index) const;
    // The element, or nullptr when it is not loaded.
    Connection* at(int index) const;
    // Loads element `index` (and nothing else); returns the existing one when already loaded.
    Connection* load(int index);
    // Unloads an element: it is closed and its slot left empty. Element 0 cannot be unloaded.
    void unload(int index);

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
    void wireSendComplete(int index, Connection* c);
    // Relayed only once somebody listens: a connected sendComplete costs every send a trip through the loop.
    bool m_relaySendComplete = false;
    Reactor& m_reactor;
    // Unloaded elements are kept alive (hidden) because a handler up the stack may still use them.
    std::vector<Connection*> m_items;
    std::vector<Connection*> m_retired;
};

} // namespace korvel::net
