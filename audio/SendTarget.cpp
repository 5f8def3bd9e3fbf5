// Frame sending on connection objects.
#include "audio/SendTarget.h"

#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"

namespace korvel::audio {

// Hands audio frames to connections as raw bytes, each send with its own deep copy of the frame,
// and passes over connections that are not connected.
void SendChunkTo(net::Connection& connection, const QByteArray& frame) {
    connection.sendData(QByteArray(frame.constData(), frame.size()));
}

void ConnectionTarget::SendChunk(const QByteArray& frame) {
    if (m_connection.state() == net::StateConnected) SendChunkTo(m_connection, frame);
}

void PoolTarget::SendChunk(const QByteArray& frame) {
    for (int i = 0; i <= m_pool.upperBound(); ++i) {
        net::Connection* c = m_pool.at(i);
        // A pool index may have no element, hence the null test.
        if (c && c->state() == net::StateConnected) SendChunkTo(*c, frame);
    }
}

} // namespace korvel::audio
