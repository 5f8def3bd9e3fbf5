// Wiring: TLS material, the front port, Qt WebSockets' handshake, and the caps on sessions.
#include "webvoice/WebVoiceBridge.h"

#include "platform/net/Reactor.h"
#include "webvoice/BrowserSession.h"
#include "webvoice/HttpFront.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>
#include <QSslKey>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace korvel::webvoice {

namespace {
// Runs the bridge from listening port to browser session. start() checks the page, loads the TLS
// files through this helper when a certificate is configured, then opens the front. A WebSocket
// request travels from the front through onUpgrade to Qt's server for its handshake and comes back
// in onWebSocket, which applies the caps and either refuses it or creates a session. The sessions
// share one reactor, and a session's ended signal gives back its place in both caps.
bool loadTls(const QString& certFile, const QString& keyFile, QSslConfiguration* out, QString* error) {
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(certFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no PEM certificate in %1").arg(certFile);
        return false;
    }
    QFile f(keyFile);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key %1: %2").arg(keyFile, f.errorString());
        return false;
    }
    const QByteArray pem = f.readAll();
    QSslKey key(pem, QSsl::Rsa, QSsl::Pem);
    // QSslKey must be told the algorithm and is null when the PEM does not match it, so RSA is
    // tried first and then EC.
    if (key.isNull()) key = QSslKey(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        *error = QStringLiteral("no usable PEM private key (RSA or EC, not encrypted) in %1").arg(keyFile);
        return false;
    }
    QSslConfiguration c = QSslConfiguration::defaultConfiguration();
    c.setLocalCertificateChain(chain);
    c.setPrivateKey(key);
    c.setProtocol(QSsl::TlsV1_2OrLater);
    // Browsers are not asked for a certificate of their own.
    c.setPeerVerifyMode(QSslSocket::VerifyNone);
    *out = c;
    return true;
}
} // namespace

// m_perAddress reads its limit from m_opt, not from the moved-from parameter; this relies on m_opt
// being declared before it.
WebVoiceBridge::WebVoiceBridge(WebVoiceOptions options, SessionLimits limits, QObject* parent)
    : QObject(parent), m_opt(std::move(options)), m_limits(limits),
      m_reactor(std::make_unique<net::Reactor>()), m_perAddress(m_opt.maxPerAddress) {}

// Left to QObject's cleanup of children, the sessions would be deleted only after m_reactor had
// gone with the other members.
WebVoiceBridge::~WebVoiceBridge() {
    // Sessions use the reactor; they go first.
    for (BrowserSession* s : std::as_const(m_sessions))
        delete s;
    m_sessions.clear();
}

bool WebVoiceBridge::start(QString* error) {
    if (m_files.find(QStringLiteral("/")) == nullptr) {
        *error = QStringLiteral("the page is not built into this program");
        return false;
    }
    std::optional<QSslConfiguration> tls;
    if (m_opt.tls()) {
        QSslConfiguration c;
        if (!loadTls(m_opt.certFile, m_opt.keyFile, &c, error)) return false;
        tls = c;
    }
    // The front's caps lie above the session caps, by default 24 per address against 8 and 564 in
    // all against 500. That leaves room for page loads when sessions are full, and lets a surplus
    // browser finish its handshake and be told why it is refused.
    m_front = new HttpFront(m_files, tls, m_opt.maxPerAddress + kExtraOpenPerAddress,
                            m_opt.maxConnections + kExtraOpen, this);
    // Only the handshake of Qt WebSockets is used: the front has already spoken TLS where configured.
    m_sockets = new QWebSocketServer(QStringLiteral("webvoice"), QWebSocketServer::NonSecureMode, this);
    m_sockets->setMaxPendingConnections(kExtraOpen);
    m_sockets->setHandshakeTimeout(5000);
    connect(m_front, &HttpFront::upgradeRequested, this, &WebVoiceBridge::onUpgrade);
    connect(m_sockets, &QWebSocketServer::newConnection, this, &WebVoiceBridge::onWebSocket);
    QHostAddress address(m_opt.listen);
    // QHostAddress parses numeric addresses and looks up no names, so "localhost" would come out
    // null and be rejected below.
    if (m_opt.listen.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        address = QHostAddress::LocalHost;
    if (address.isNull()) {
        *error = QStringLiteral("--listen %1 is not an address").arg(m_opt.listen);
        return false;
    }
    if (!m_front->listen(address, quint16(m_opt.listenPort()))) {
        *error = QStringLiteral("cannot listen on %1 port %2: %3")
                     .arg(m_opt.listen)
                     .arg(m_opt.listenPort())
                     .arg(m_front->errorString());
        return false;
    }
    return true;
}

int WebVoiceBridge::port() const {
    return m_front ? m_front->serverPort() : 0;
}

int WebVoiceBridge::openConnections() const {
    return m_front ? m_front->openConnections() : 0;
}

QString WebVoiceBridge::address() const {
    QString host = m_opt.listen;
    // An IPv6 address needs brackets in a URL to keep its colons apart from the port's: "::1"
    // becomes "[::1]".
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("%1://%2:%3/")
        .arg(m_opt.tls() ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(port());
}

void WebVoiceBridge::onUpgrade(QTcpSocket* socket) {
    m_sockets->handleConnection(socket);
}

// Sends the code twice, in a JSON error message and as the close reason.
void WebVoiceBridge::refuse(QWebSocket* socket, const QString& code) {
    socket->setParent(this); // gone with the bridge at the latest
    socket->sendTextMessage(
        QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("error")},
                                                    {QStringLiteral("code"), code}})
                              .toJson(QJsonDocument::Compact)));
    socket->close(QWebSocketProtocol::CloseCode(1013) /* try again later */, code);
    connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    // Bounds the wait for a peer that never completes the close. The socket is the timer's
    // context, so nothing fires if it has already been deleted.
    QTimer::singleShot(BrowserSession::kCloseWaitMs, socket, &QObject::deleteLater);
}

void WebVoiceBridge::onWebSocket() {
    // Several handshakes may be waiting by the time this runs, so the queue is emptied.
    while (QWebSocket* socket = m_sockets->nextPendingConnection()) {
        const QHostAddress peer = socket->peerAddress();
        // The TCP socket is found again by the peer's address and port. This comes before the
        // caps, so that refused connections are taken from the front too.
        QTcpSocket* tcp = m_front->takeUpgraded(peer, socket->peerPort());
        if (tcp) {
            tcp->setParent(socket);
            tcp->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, m_limits.socketSendBufferBytes);
        }
        // The total is checked before the per-address place is acquired, so a "busy" refusal has
        // nothing to give back.
        if (int(m_sessions.size()) >= m_opt.maxConnections) {
            refuse(socket, QStringLiteral("busy"));
            continue;
        }
        if (!m_perAddress.acquire(peer)) {
            refuse(socket, QStringLiteral("limit"));
            continue;
        }
        auto* session =
            new BrowserSession(socket, *m_reactor, m_opt.voiceHost, m_opt.voicePort, m_limits, this);
        m_sessions.insert(session);
        // Pairs with the acquire above. The peer address is captured by value, so the release does
        // not need the socket.
        connect(session, &BrowserSession::ended, this, [this, session, peer] {
            m_sessions.remove(session);
            m_perAddress.release(peer);
        });
        emit sessionStarted(session);
    }
}

} // namespace korvel::webvoice
