// Scripted loopback clients of an in-process voice.
#include "tests/support/VoiceClients.h"

#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/text/CodePage.h"
#include "server/ConnectionTable.h"
#include "server/ManagementServer.h"
#include "server/OperationLog.h"
#include "tests/support/EventPump.h"

#include <QObject>

namespace korvel::testsupport {

// Drives TCP clients against a voice server in the same process, pumping events until the server's
// own state shows that it has caught up. indexOf ties a client's socket to its place in the
// connection table, and the dataArrival handler adds up bytes under that same index, which is what
// send waits on. The counts run on for the life of this object, so they are compared as
// differences.
VoiceClients::VoiceClients(korvel::voice::ManagementServer& server)
    : m_server(server), m_readBytes(size_t(korvel::voice::kRecordCount), 0) {
    m_counting = QObject::connect(&m_server.table().sckServer(), &korvel::net::ConnectionPool::dataArrival,
                                  [this](int index, qint64 bytes) {
                                      if (index >= 0 && index < int(m_readBytes.size()))
                                          m_readBytes[size_t(index)] += bytes;
                                  });
}

VoiceClients::~VoiceClients() {
    // The handler captures this and has no context object, so Qt would not drop it by itself and
    // later data would reach a destroyed counter.
    QObject::disconnect(m_counting);
}

VoiceClient* VoiceClients::connect(int port) {
    auto c = std::make_unique<VoiceClient>();
    c->socket = std::make_unique<QTcpSocket>();
    // Stays valid when the unique_ptr moves into m_clients and when that vector grows, as the
    // client itself does not move.
    VoiceClient* raw = c.get();
    QObject::connect(raw->socket.get(), &QTcpSocket::readyRead, raw->socket.get(),
                     [raw] { raw->received += raw->socket->readAll(); });
    raw->socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    m_clients.push_back(std::move(c));
    // A failed connection still returns the client, with index -1, so callers look at the index
    // and not for null.
    if (!pump([raw] { return raw->socket->state() == QAbstractSocket::ConnectedState; })) return raw;
    if (!pump([&] { return (raw->index = indexOf(raw)) >= 0; })) qWarning("voice did not accept the client");
    return raw;
}

int VoiceClients::indexOf(const VoiceClient* c) const {
    korvel::voice::ConnectionTable& table = m_server.table();
    // The client's local port is the remote port the server sees, which is enough to match the two
    // ends on loopback.
    const int localPort = c->socket->localPort();
    for (int i = 0; i < table.poolSize(); ++i)
        if (table.isConnected(i) && table.connection(i)->remotePort() == localPort) return i;
    return -1;
}

qint64 VoiceClients::readBy(const VoiceClient* c) const {
    return c->index >= 0 && c->index < int(m_readBytes.size()) ? m_readBytes[size_t(c->index)] : -1;
}

bool VoiceClients::send(VoiceClient* c, const QByteArray& bytes, int timeoutMs) {
    // Read before writing: with 300 bytes already counted, a send of 65 waits for 365. Without an
    // index the count stays at -1 and a non-empty send times out.
    const qint64 before = readBy(c);
    c->socket->write(bytes);
    c->socket->flush();
    return pump([&] { return readBy(c) >= before + bytes.size(); }, timeoutMs);
}

bool VoiceClients::login(VoiceClient* c, const QString& name, const QString& room, const QString& ip,
                         const QString& port, int timeoutMs) {
    // Any new log entry ends the wait, whichever client caused it.
    const int entries = m_server.log().count();
    // The wire order is name, ip, port, room, unlike the parameter order. One arg call fills all
    // four, so a "%1" inside a name is not replaced again.
    c->socket->write(
        korvel::text::encode(QStringLiteral("#USERLOGIN#%1#%2#%3#%4").arg(name, ip, port, room)));
    c->socket->flush();
    return pump([&] { return m_server.log().count() > entries; }, timeoutMs);
}

bool VoiceClients::waitReceived(VoiceClient* c, int bytes, int timeoutMs) {
    // Counts everything received since connecting, not just since this call.
    return pump([&] { return c->received.size() >= bytes; }, timeoutMs);
}

bool VoiceClients::waitClosed(VoiceClient* c, int timeoutMs) {
    return pump([&] { return c->socket->state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

} // namespace korvel::testsupport
