// An in-process voice on a given connection text with scripted clients, for the database fault tests.
#pragma once

#include "platform/dialogs/Dialogs.h"
#include "server/ManagementServer.h"

#include <QByteArray>
#include <QString>
#include <QTcpSocket>
#include <memory>
#include <vector>

namespace dbfaults {

struct Client {
    std::unique_ptr<QTcpSocket> socket;
    QByteArray received;
};

class VoiceRig {
public:
    // Writes config.ini into folder and runs start-up; false when start-up did not leave voice running.
    bool start(const QString& folder, const QString& connectionText);

    korvel::voice::ManagementServer& server() { return *m_server; }
    korvel::ui::TestDialogs& dialogs() { return m_dialogs; }

    Client* connectClient();
    // Sends the login and waits until voice has written its log entry for it.
    bool login(Client* c, const QString& name, const QString& room);
    // Sends a command and waits until voice has read it.
    bool send(Client* c, const QByteArray& bytes);
    bool waitReceived(Client* c, int bytes, int timeoutMs = 5000);

private:
    qint64 readBy(Client* c) const;

    korvel::ui::TestDialogs m_dialogs;
    std::unique_ptr<korvel::voice::ManagementServer> m_server;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::vector<qint64> m_readBytes;
    int m_port = 0;
};

} // namespace dbfaults
