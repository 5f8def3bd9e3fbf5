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
    // A connection that has neither taken nor sent a byte for this long is closed (a peer that never asks,
    // or stopped reading in the middle of a file).
    static constexpr int kIdleLimitMs = 60000;

    WebServer(net::Reactor& reactor, const Settings& settings, db::Connection& catalogue,
              const RoomTable& rooms, QObject* parent = nullptr);
    ~WebServer() override;

    // Element 0 listens on the web port. On failure returns false with the failure's description.
    bool listen(QString* errorText, int* errorNumber = nullptr);
    // Pause: only the listener closes; requests in progress finish.
    void closeListener();
    // Stop: the listener and every request connection close.
    void closeAll();

    net::ConnectionPool& WebWinsock();

    // Highest connection index the pool may use (the index is 16 bits); beyond it new peers are refused.
    void setIndexLimit(int highestIndex);
    // How long a finished connection swallows late peer bytes: quiet time after the last arrival, and a cap.
    void setDrainTimes(int quietMs, int limitMs);
    // Tests: a shorter idle limit.
    void setIdleLimit(int ms);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace korvel::roomhost
