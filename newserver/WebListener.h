// What the service needs of the web portal: its listener and its request connections.
#pragma once

#include <QString>
#include <memory>

namespace korvel::net {
class Reactor;
class ConnectionPool;
} // namespace korvel::net

namespace korvel::roomhost {

class WebListener {
public:
    virtual ~WebListener() = default;
    // Element 0 listens on the web port. On failure returns false with the failure's description and its
    // net::NetError number.
    virtual bool listen(QString* errorText, int* errorNumber = nullptr) = 0;
    // Pause: only the listener closes.
    virtual void closeListener() = 0;
    // Stop: every element in index order from 0.
    virtual void closeAll() = 0;
    virtual net::ConnectionPool& WebWinsock() = 0;
};

// Stands in until the portal is built in: listens on the web port, accepts each request and closes it.
std::unique_ptr<WebListener> makePlaceholderWebListener(net::Reactor& reactor, int webPort);

} // namespace korvel::roomhost
