// The HTTP portal: the WebWinsock pool, one request per arrival, files and filled pages from the web root.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace korvel::net {
class Reactor;
class ConnectionPool;
} // namespace korvel::net
namespace korvel::db {
class Connection;
}

namespace korvel::roomhost {

struct Settings;
class RoomTable;

class WebServer : public QObject {
    Q_OBJECT
public:
    WebServer(net::Reactor& reactor, const Settings& settings, db::Connection& catalogue,
              const RoomTable& rooms, QObject* parent = nullptr);
    ~WebServer() override;

    // Element 0 listens on the web port. On failure returns false with the failure's description.
    bool listen(QString* errorText);
    // Pause: only the listener closes; requests in progress finish.
    void closeListener();
    // Stop: the listener and every request connection close.
    void closeAll();

    net::ConnectionPool& WebWinsock();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace korvel::roomhost
