// The bridge's listening port: serves the page's files and hands WebSocket upgrades on, over TLS when a
// certificate is configured.
#pragma once

#include "webvoice/AddressQuota.h"

#include <QSslConfiguration>
#include <QTcpServer>
#include <optional>

class QTcpSocket;

namespace korvel::webvoice {

class PageFiles;
struct HttpHead;

class HttpFront : public QTcpServer {
    Q_OBJECT
public:
    static constexpr int kMaxHeadBytes = 8192;
    static constexpr int kHeadTimeoutMs = 10000;
    static constexpr const char* kSocketPath = "/ws";

    // tls: present when the port speaks TLS. perAddress: open connections allowed from one address
    // (page loads and WebSockets together); maxOpen: open connections in all.
    HttpFront(const PageFiles& files, std::optional<QSslConfiguration> tls, int perAddress, int maxOpen,
              QObject* parent = nullptr);
    ~HttpFront() override;

    int openConnections() const { return m_open; }
    // The socket handed on for the peer at address:port. Qt WebSockets does not take ownership of a
    // socket it upgrades: the caller makes it a child of its QWebSocket.
    QTcpSocket* takeUpgraded(const QHostAddress& address, quint16 port);
    bool secure() const { return m_tls.has_value(); }

signals:
    // A WebSocket request on kSocketPath from the same origin, its head still unread in the socket; the
    // receiver takes the socket over.
    void upgradeRequested(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    class Ticket;
    void onReadable(QTcpSocket* socket);
    void respond(QTcpSocket* socket, const QByteArray& status, const HttpHead* head,
                 const QByteArray& contentType = {}, const QByteArray& body = {});

    const PageFiles& m_files;
    std::optional<QSslConfiguration> m_tls;
    AddressQuota m_quota;
    int m_maxOpen;
    int m_open = 0;
    QList<QTcpSocket*> m_upgraded; // handed on, not yet adopted
};

} // namespace korvel::webvoice
