// One request per connection: the head is peeked (a WebSocket handshake must stay in the socket for Qt
// WebSockets to read), then either a file is written and the connection closed, or the socket is handed on.
#include "webvoice/HttpFront.h"

#include "webvoice/HttpHead.h"
#include "webvoice/PageFiles.h"

#include <QPointer>
#include <QSslSocket>
#include <QTimer>

namespace korvel::webvoice {

namespace {
const char kHeadTimer[] = "korvelHeadTimer";

// What the page may load and run: its own files only, its WebSocket, the microphone for itself.
const QByteArray kPageHeaders = "Cache-Control: no-cache\r\n"
                                "X-Content-Type-Options: nosniff\r\n"
                                "Referrer-Policy: no-referrer\r\n"
                                "Content-Security-Policy: default-src 'self'; connect-src 'self'; "
                                "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'\r\n"
                                "Permissions-Policy: microphone=(self)\r\n";
} // namespace

// Counts a socket as open for as long as it exists. A child of the socket rather than a connection to its
// destroyed signal: Qt WebSockets drops every connection of a socket it takes over.
class HttpFront::Ticket : public QObject {
public:
    Ticket(HttpFront* front, QTcpSocket* socket, const QHostAddress& peer)
        : QObject(socket), m_front(front), m_socket(socket), m_peer(peer) {}
    ~Ticket() override {
        if (!m_front) return;
        --m_front->m_open;
        m_front->m_quota.release(m_peer);
        m_front->m_upgraded.removeOne(m_socket);
    }

private:
    QPointer<HttpFront> m_front;
    QTcpSocket* m_socket; // only compared, never used: it is being destroyed
    QHostAddress m_peer;
};

HttpFront::~HttpFront() {
    // The sockets still ours go while the counts they release exist.
    qDeleteAll(findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly));
}

HttpFront::HttpFront(const PageFiles& files, std::optional<QSslConfiguration> tls, int perAddress,
                     int maxOpen, QObject* parent)
    : QTcpServer(parent), m_files(files), m_tls(std::move(tls)), m_quota(perAddress), m_maxOpen(maxOpen) {}

void HttpFront::incomingConnection(qintptr descriptor) {
    QTcpSocket* socket = m_tls ? new QSslSocket(this) : new QTcpSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    const QHostAddress peer = socket->peerAddress();
    if (m_open >= m_maxOpen || !m_quota.acquire(peer)) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++m_open;
    // Counted until the socket is gone, also after it became a WebSocket.
    new Ticket(this, socket, peer);
    // Until the socket is handed on, the head timer is the context of its connections: deleting the timer
    // at the hand-over leaves the socket to its new owner.
    auto* timer = new QTimer(socket);
    timer->setObjectName(QLatin1String(kHeadTimer));
    timer->setSingleShot(true);
    auto drop = [socket] {
        socket->abort();
        socket->deleteLater();
    };
    connect(timer, &QTimer::timeout, timer, drop);
    connect(socket, &QAbstractSocket::disconnected, timer, [socket] { socket->deleteLater(); });
    connect(socket, &QAbstractSocket::errorOccurred, timer, [socket] {
        if (socket->state() != QAbstractSocket::ConnectedState) socket->deleteLater();
    });
    connect(socket, &QIODevice::readyRead, timer, [this, socket] { onReadable(socket); });
    timer->start(kHeadTimeoutMs);

    if (m_tls) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        ssl->setSslConfiguration(*m_tls);
        connect(ssl, &QSslSocket::sslErrors, timer, drop);
        ssl->startServerEncryption();
    }
}

void HttpFront::onReadable(QTcpSocket* socket) {
    if (socket->property("korvelAnswered").toBool()) {
        socket->readAll(); // a client that keeps sending after its answer is not listened to
        return;
    }
    const QByteArray seen = socket->peek(kMaxHeadBytes);
    const qsizetype end = seen.indexOf("\r\n\r\n");
    if (end < 0) {
        if (seen.size() >= kMaxHeadBytes) respond(socket, "431 Request Header Fields Too Large", nullptr);
        return;
    }
    HttpHead head;
    if (!parseHttpHead(seen.left(end + 4), &head)) {
        respond(socket, "400 Bad Request", nullptr);
        return;
    }
    if (head.path == QLatin1String(kSocketPath)) {
        if (!head.wantsWebSocket() || head.method != "GET") {
            respond(socket, "400 Bad Request", &head);
        } else if (!head.sameOrigin()) {
            respond(socket, "403 Forbidden", &head);
        } else {
            delete socket->findChild<QTimer*>(QLatin1String(kHeadTimer));
            m_upgraded.append(socket);
            // A handshake that fails leaves the socket closed and still ours.
            connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
                if (m_upgraded.contains(socket)) socket->deleteLater();
            });
            emit upgradeRequested(socket);
        }
        return;
    }
    if (head.method != "GET" && head.method != "HEAD") {
        respond(socket, "405 Method Not Allowed", &head);
        return;
    }
    const PageFiles::File* file = m_files.find(head.path);
    if (!file) {
        respond(socket, "404 Not Found", &head, "text/plain; charset=utf-8", "not found\n");
        return;
    }
    respond(socket, "200 OK", &head, file->contentType, file->body);
}

QTcpSocket* HttpFront::takeUpgraded(const QHostAddress& address, quint16 port) {
    for (QTcpSocket* s : std::as_const(m_upgraded)) {
        if (s->peerPort() == port && s->peerAddress() == address) {
            m_upgraded.removeOne(s);
            return s;
        }
    }
    return nullptr;
}

void HttpFront::respond(QTcpSocket* socket, const QByteArray& status, const HttpHead* head,
                        const QByteArray& contentType, const QByteArray& body) {
    socket->setProperty("korvelAnswered", true);
    socket->readAll();
    QByteArray out = "HTTP/1.1 " + status + "\r\n";
    if (!contentType.isEmpty()) out += "Content-Type: " + contentType + "\r\n";
    out += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    if (status.startsWith("405")) out += "Allow: GET, HEAD\r\n";
    out += kPageHeaders;
    out += "Connection: close\r\n\r\n";
    if (!head || head->method != "HEAD") out += body;
    socket->write(out);
    socket->disconnectFromHost();
}

} // namespace korvel::webvoice
