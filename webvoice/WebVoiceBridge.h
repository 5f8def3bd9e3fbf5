// The bridge program's one owner of state: the listening port, the page, and every browser session.
#pragma once

#include "webvoice/AddressQuota.h"
#include "webvoice/PageFiles.h"
#include "webvoice/SessionLimits.h"
#include "webvoice/WebVoiceOptions.h"

#include <QObject>
#include <QSet>
#include <memory>

class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace korvel::net {
class Reactor;
}

namespace korvel::webvoice {

class BrowserSession;
class HttpFront;

class WebVoiceBridge : public QObject {
    Q_OBJECT
public:
    // Page loads and handshakes in flight, beyond the sessions, and per address.
    static constexpr int kExtraOpen = 64;
    static constexpr int kExtraOpenPerAddress = 16;

    explicit WebVoiceBridge(WebVoiceOptions options, SessionLimits limits = {}, QObject* parent = nullptr);
    ~WebVoiceBridge() override;

    // Loads the certificate (if any) and listens. False with *error set.
    bool start(QString* error);
    int port() const;
    // The page's address, as a browser on this machine opens it.
    QString address() const;
    int sessionCount() const { return int(m_sessions.size()); }
    // TCP connections open on the front port (page loads, handshakes and sessions).
    int openConnections() const;
    const QSet<BrowserSession*>& sessions() const { return m_sessions; }

signals:
    void sessionStarted(BrowserSession* session);

private:
    void onUpgrade(QTcpSocket* socket);
    void onWebSocket();
    void refuse(QWebSocket* socket, const QString& code);

    WebVoiceOptions m_opt;
    SessionLimits m_limits;
    PageFiles m_files;
    std::unique_ptr<net::Reactor> m_reactor;
    HttpFront* m_front = nullptr;
    QWebSocketServer* m_sockets = nullptr;
    AddressQuota m_perAddress;
    QSet<BrowserSession*> m_sessions;
};

} // namespace korvel::webvoice
