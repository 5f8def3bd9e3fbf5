// Where RecordWave sends its frames: one connection object, or every connected element of a pool.
#pragma once

#include <QByteArray>

namespace korvel::net {
class Connection;
class ConnectionPool;
} // namespace korvel::net

namespace korvel::audio {

class SendTarget {
public:
    virtual ~SendTarget() = default;
    // Sends one frame to every member whose state is connected; send results are not examined.
    virtual void SendChunk(const QByteArray& frame) = 0;
};

// Sends the frame as raw bytes on one connection.
void SendChunkTo(net::Connection& connection, const QByteArray& frame);

// Korvel_Palcast: its one connection to the server.
class ConnectionTarget : public SendTarget {
public:
    explicit ConnectionTarget(net::Connection& connection) : m_connection(connection) {}
    void SendChunk(const QByteArray& frame) override;

private:
    net::Connection& m_connection;
};

// palcast: every loaded element of its pool.
class PoolTarget : public SendTarget {
public:
    explicit PoolTarget(net::ConnectionPool& pool) : m_pool(pool) {}
    void SendChunk(const QByteArray& frame) override;

private:
    net::ConnectionPool& m_pool;
};

} // namespace korvel::audio
