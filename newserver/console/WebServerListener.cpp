// Adapts the portal's WebServer to the service's WebListener.
#include "newserver/console/WebServerListener.h"

#include "newserver/Settings.h"

#include "newserver/web/WebServer.h"

namespace korvel::roomhost {

namespace {
// Wraps a WebServer as the WebListener that RoomService is given, passing each call straight to
// the server.
class PortalListener final : public WebListener {
public:
    PortalListener(net::Reactor& reactor, const Settings& settings, db::Connection& catalogue,
                   const RoomTable& rooms)
        : m_server(reactor, settings, catalogue, rooms) {}
    // Both out-parameters go through untouched, so the caller sees the server's own error text and
    // number.
    bool listen(QString* errorText, int* errorNumber) override {
        return m_server.listen(errorText, errorNumber);
    }
    void closeListener() override { m_server.closeListener(); }
    void closeAll() override { m_server.closeAll(); }
    net::ConnectionPool& WebWinsock() override { return m_server.WebWinsock(); }

private:
    // Held by value, so the server lives exactly as long as the listener.
    WebServer m_server;
};
} // namespace

// The caller owns the result; Main hands it on to RoomService's constructor.
std::unique_ptr<WebListener> makeWebListener(net::Reactor& reactor, const Settings& settings,
                                             db::Connection& catalogue, const RoomTable& rooms) {
    return std::make_unique<PortalListener>(reactor, settings, catalogue, rooms);
}

} // namespace korvel::roomhost
