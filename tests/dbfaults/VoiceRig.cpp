// The in-process voice of the database fault tests.
#include "VoiceRig.h"

#include "platform/text/CodePage.h"
#include "tests/support/FreePort.h"

#include <QDir>
#include <QFile>

namespace dbfaults {

using korvel::voice::ManagementServer;

bool VoiceRig::start(const QString& folder, const QString& connectionText) {
    QFile config(QDir(folder).filePath(QStringLiteral("config.ini")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    config.write(korvel::text::encode(connectionText));
    config.close();
    korvel::voice::ServerOptions options;
    options.programFolder = folder;
    options.port = korvel::testsupport::freePort();
    options.bindAddress = QStringLiteral("127.0.0.1");
    m_port = options.port;
    m_server = std::make_unique<ManagementServer>(options, m_dialogs);
    m_clients = std::make_unique<korvel::testsupport::VoiceClients>(*m_server);
    return m_server->start_up() == 0;
}

bool VoiceRig::login(Client* c, const QString& name, const QString& room) {
    return m_clients->login(c, name, room, QStringLiteral("10.0.0.9"), QStringLiteral("4321"), 20000);
}

bool VoiceRig::send(Client* c, const QByteArray& bytes) {
    // A connection voice has let go of takes nothing more.
    if (m_clients->indexOf(c) < 0) return false;
    return m_clients->send(c, bytes, 20000);
}

} // namespace dbfaults
