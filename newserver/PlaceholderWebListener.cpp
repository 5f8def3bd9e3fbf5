// A web listener that accepts and closes, for builds without the portal.
#include "newserver/WebListener.h"

#include "platform/net/ConnectionPool.h"

#include <QObject>

namespace korvel::roomhost {

namespace {

// Takes web connections without serving any page: element 0 of the pool listens, and each request
// it reports is accepted on element 1 and closed at once, so a client connects and is then cut off
// without a reply. RoomService drives it through the WebListener calls and may start it again
// after a pause or stop.
class PlaceholderWebListener final : public WebListener {
public:
    PlaceholderWebListener(net::Reactor& reactor, int port) : m_pool(reactor), m_port(port) {
        QObject::connect(&m_pool, &net::ConnectionPool::connectionRequest, &m_pool,
                         [this](int index, qintptr requestId) {
                             if (index != 0) return;
                             net::Connection* c = m_pool.load(1);
                             // Element 1 takes each request in turn, so it is closed first to be
                             // free for this accept.
                             c->close();
                             if (c->accept(requestId)) c->close();
                         });
    }
    bool listen(QString* errorText, int* errorNumber) override {
        net::Connection* l = m_pool.at(0);
        l->close();
        l->setLocalPort(m_port);
        return l->listen(errorText, errorNumber);
    }
    void closeListener() override { m_pool.at(0)->close(); }
    void closeAll() override {
        // Starts at 0, so the listener closes too; an index without an element gives null and is
        // skipped.
        for (int i = 0; i <= m_pool.upperBound(); ++i)
            if (net::Connection* c = m_pool.at(i)) c->close();
    }
    net::ConnectionPool& WebWinsock() override { return m_pool; }

private:
    net::ConnectionPool m_pool;
    int m_port;
};

} // namespace

std::unique_ptr<WebListener> makePlaceholderWebListener(net::Reactor& reactor, int webPort) {
    return std::make_unique<PlaceholderWebListener>(reactor, webPort);
}

} // namespace korvel::roomhost
