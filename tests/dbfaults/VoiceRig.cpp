// The in-process voice of the database fault tests.
#include "VoiceRig.h"

#include "../server/VoiceTestSupport.h"
#include "platform/net/Connection.h"
#include "platform/text/CodePage.h"
#include "server/ConnectionTable.h"
#include "server/OperationLog.h"

#include <QDir>
#include <QFile>

namespace dbfaults {

using korvel::voice::ManagementServer;
using voicetest::pump;

bool VoiceRig::start(const QString& folder, const QString& connectionText) {
    QFile config(QDir(folder).filePath(QStringLiteral("config.ini")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    config.write(korvel::text::encode(connectionText));
    config.close();
    korvel::voice::ServerOptions options;
    options.programFolder = folder;
    options.port = voicetest::freePort();
    options.bindAddress = QStringLiteral("127.0.0.1");
    m_port = options.port;
    m_server = std::make_unique<ManagementServer>(options, m_dialogs);
    m_readBytes.assign(size_t(korvel::voice::kRecordCount), 0);
    // Connected after voice's own handler: a count means the bytes were handled.
    QObject::connect(&m_server->table().sckServer(), &korvel::net::ConnectionPool::dataArrival,
                     [this](int index, qint64 bytes) {
                         if (index >= 0 && index < int(m_readBytes.size()))
                             m_readBytes[size_t(index)] += bytes;
                     });
    return m_server->start_up() == 0;
}

Client* VoiceRig::connectClient() {
    auto c = std::make_unique<Client>();
    c->socket = std::make_unique<QTcpSocket>();
    Client* raw = c.get();
    QObject::connect(raw->socket.get(), &QTcpSocket::readyRead, raw->socket.get(),
                     [raw] { raw->received += raw->socket->readAll(); });
    raw->socket->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
    m_clients.push_back(std::move(c));
    pump([raw] { return raw->socket->state() == QAbstractSocket::ConnectedState; });
    // Accepted once voice has an index whose peer is this socket.
    korvel::voice::ConnectionTable& table = m_server->table();
    const int local = raw->socket->localPort();
    pump([&] {
        for (int i = 0; i < table.poolSize(); ++i)
            if (table.isConnected(i) && table.connection(i)->remotePort() == local) return true;
        return false;
    });
    return raw;
}

qint64 VoiceRig::readBy(Client* c) const {
    korvel::voice::ConnectionTable& table = m_server->table();
    const int local = c->socket->localPort();
    for (int i = 0; i < table.poolSize(); ++i)
        if (table.isConnected(i) && table.connection(i)->remotePort() == local) return m_readBytes[size_t(i)];
    return -1;
}

bool VoiceRig::login(Client* c, const QString& name, const QString& room) {
    const int entries = m_server->log().count();
    c->socket->write(korvel::text::encode(QStringLiteral("#USERLOGIN#%1#10.0.0.9#4321#%2").arg(name, room)));
    c->socket->flush();
    return pump([&] { return m_server->log().count() > entries; }, 20000);
}

bool VoiceRig::send(Client* c, const QByteArray& bytes) {
    const qint64 before = readBy(c);
    if (before < 0) return false;
    c->socket->write(bytes);
    c->socket->flush();
    return pump([&] { return readBy(c) >= before + bytes.size(); }, 20000);
}

bool VoiceRig::waitReceived(Client* c, int bytes, int timeoutMs) {
    return pump([&] { return c->received.size() >= bytes; }, timeoutMs);
}

} // namespace dbfaults
