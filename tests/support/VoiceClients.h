// Scripted loopback clients of an in-process voice, with what voice has handled from each.
#pragma once

#include <QByteArray>
#include <QMetaObject>
#include <QString>
#include <QTcpSocket>
#include <memory>
#include <vector>

namespace korvel::voice {
class ManagementServer;
}

namespace korvel::testsupport {

struct VoiceClient {
    std::unique_ptr<QTcpSocket> socket;
    QByteArray received;
    // voice's index for this connection, found once it accepted it; -1 until then.
    int index = -1;
};

class VoiceClients {
public:
    // Made after the server and before its start-up, so voice's own handler of each read runs first and
    // a count here means the bytes were handled.
    explicit VoiceClients(korvel::voice::ManagementServer& server);
    ~VoiceClients();
    VoiceClients(const VoiceClients&) = delete;
    VoiceClients& operator=(const VoiceClients&) = delete;

    // Connects to port and waits until voice has accepted the connection; owned here until clear().
    VoiceClient* connect(int port);
    // The index whose peer is c's socket right now, or -1.
    int indexOf(const VoiceClient* c) const;
    // Bytes voice has handled from c's index; -1 while c has no index.
    qint64 readBy(const VoiceClient* c) const;
    // Writes bytes and waits until voice has handled them all.
    bool send(VoiceClient* c, const QByteArray& bytes, int timeoutMs = 5000);
    // Writes a login and waits until voice has written its log entry for it.
    bool login(VoiceClient* c, const QString& name, const QString& room,
               const QString& ip = QStringLiteral("10.0.0.9"), const QString& port = QStringLiteral("4321"),
               int timeoutMs = 5000);
    static bool waitReceived(VoiceClient* c, int bytes, int timeoutMs = 5000);
    static bool waitClosed(VoiceClient* c, int timeoutMs = 5000);
    void clear() { m_clients.clear(); }

private:
    korvel::voice::ManagementServer& m_server;
    std::vector<std::unique_ptr<VoiceClient>> m_clients;
    std::vector<qint64> m_readBytes;
    QMetaObject::Connection m_counting;
};

} // namespace korvel::testsupport
