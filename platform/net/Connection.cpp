// Connection objects: listen, accept, connect, send and receive on non-blocking sockets of one Reactor.
#include "platform/net/Connection.h"

#include "platform/net/NetInternal.h"
#include "platform/net/Reactor.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QMetaMethod>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::net {

namespace {

// Gives each object at most one TCP socket and moves it through the states listening, connecting,
// connected and back to closed. Listening, accepting and connecting share one pattern: close what
// was there, prepare a descriptor, attach it to the reactor, and only then fill in the fields and
// the new state. From there the reactor's loop drives the socket. Sends try the kernel first and
// queue what it does not take. close() raises a serial number, by which delayed callbacks
// recognise that they belong to an earlier use of the object. listen and accept report failure by
// their result, while connecting reports it later through the error signal.
constexpr int kBacklog = SOMAXCONN > 1024 ? SOMAXCONN : 1024;

// Port 0 is refused too, so a caller that takes 0 to mean "any port" must test for it first, as
// startConnect does; listen does not accept it.
bool validPort(int port) {
    return port > 0 && port <= 65535;
}

// Numeric IPv4 or IPv6 text to a socket address.
bool numericAddress(const QString& text, int port, sockaddr_storage* out, socklen_t* len) {
    const QByteArray host = text.trimmed().toLatin1();
    // Zeroing clears the fields that are not set below, such as the IPv6 scope and flow fields,
    // before the structure reaches bind or connect.
    std::memset(out, 0, sizeof *out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    if (::inet_pton(AF_INET, host.constData(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(quint16(port));
        *len = sizeof(sockaddr_in);
        return true;
    }
    QByteArray bare = host;
    // The bracketed form used in URLs is accepted as well: "[::1]" becomes "::1", because
    // inet_pton does not take brackets.
    if (bare.startsWith('[') && bare.endsWith(']')) bare = bare.mid(1, bare.size() - 2);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
    if (::inet_pton(AF_INET6, bare.constData(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(quint16(port));
        *len = sizeof(sockaddr_in6);
        return true;
    }
    // Tells the caller that the text is no numeric address. connectToHost then treats it as a host
    // name, while listen and startConnect report an error.
    return false;
}

// Turns off Nagle's algorithm, so that small sends are not held back while earlier data awaits its
// acknowledgement. The result is ignored: a socket without the option still works.
void setNoDelay(int fd) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

QString firstLocalAddress() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return QStringLiteral("127.0.0.1");
    QString found;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        // ifa_addr may be null for an interface without an address, so it is tested before its
        // family is read.
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
        if ((it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP)) continue;
        found = addressText(it->ifa_addr);
        break;
    }
    ::freeifaddrs(list);
    return found.isEmpty() ? QStringLiteral("127.0.0.1") : found;
}

} // namespace

// Turns an errno value into the number and text given to callers and to the error signal. EPIPE
// shares the entry of ECONNRESET, since a send to a peer that has gone can fail with either.
// Values not listed become ErrGeneric with the system's own text.
std::pair<int, QString> describeSocketError(int err) {
    switch (err) {
    case ECONNREFUSED:
        return {ErrConnectionRefused, QStringLiteral("Connection is forcefully rejected")};
    case ECONNRESET:
    case EPIPE:
        return {ErrConnectionReset, QStringLiteral("Connection is reset by remote side")};
    case ETIMEDOUT:
        return {ErrTimedOut, QStringLiteral("Connection timed out")};
    case EADDRINUSE:
        return {ErrAddressInUse, QStringLiteral("Address in use")};
    case EADDRNOTAVAIL:
        return {ErrAddressNotAvailable, QStringLiteral("Address not available from the local machine")};
    case ENETUNREACH:
        return {ErrNetworkUnreachable, QStringLiteral("Network is unreachable")};
    case EHOSTUNREACH:
        return {ErrHostUnreachable, QStringLiteral("No route to host")};
    case ECONNABORTED:
        return {ErrConnectionAborted,
                QStringLiteral("Connection is aborted due to timeout or other failure")};
    case EACCES:
    case EPERM:
        return {ErrAccessDenied, QStringLiteral("Permission denied")};
    case EINVAL:
        return {ErrInvalidArgument, QStringLiteral("Invalid argument")};
    case ENOBUFS:
        // Raised by a send beyond the queue limit: the peer does not take what is sent.
        return {ErrNoBufferSpace, QStringLiteral("No buffer space is available: the send queue is full")};
    default:
        return {ErrGeneric, QString::fromLocal8Bit(::strerror(err))};
    }
}

QString addressText(const sockaddr* sa) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], buf, sizeof buf);
        } else {
            ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
        }
    }
    return QString::fromLatin1(buf);
}

// The port is converted from network to host byte order; a family other than IPv4 or IPv6 gives 0.
int addressPort(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    if (sa->sa_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    return 0;
}

Connection::Connection(Reactor& reactor, QObject* parent)
    : QObject(parent), m_reactor(reactor), d(new Impl) {}

Connection::~Connection() {
    // Must come before the delete, because close() works on d. It also calls into the reactor when
    // a slot is held, so the reactor has to outlive its connections.
    close();
    delete d;
}

void Connection::connectNotify(const QMetaMethod& signal) {
    // Called with Qt's connection lock held: no QObject calls here.
    if (signal == QMetaMethod::fromSignal(&Connection::sendComplete)) d->completeWatched = true;
    if (signal == QMetaMethod::fromSignal(&Connection::dataArrival)) d->arrivalWatched = true;
}

// Only marks the flag as doubtful, because other receivers may remain. queueSend looks again when
// a send next goes out whole.
void Connection::disconnectNotify(const QMetaMethod& signal) {
    // An invalid method stands for a disconnect of several signals at once.
    if (!signal.isValid() || signal == QMetaMethod::fromSignal(&Connection::sendComplete))
        d->completeRecheck = true;
}

void Connection::setArrivalListener(ArrivalListener* listener, int index) {
    d->arrivalListener = listener;
    d->arrivalIndex = index;
}

int Connection::state() const {
    return d->state;
}

// The local address of an accepted socket, read on first use: most never need it.
void Connection::learnLocalAddress() const {
    // Cleared before the query, so getsockname is tried once per accepted socket even if it fails.
    // close() clears the flag as well.
    if (!d->localPending || d->fd < 0) return;
    d->localPending = false;
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    if (::getsockname(d->fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
        d->localIp = addressText(reinterpret_cast<sockaddr*>(&sa));
        d->boundPort = addressPort(reinterpret_cast<sockaddr*>(&sa));
    }
}

// Gives the port actually bound while a socket is open and its port is known, otherwise the
// configured one.
int Connection::localPort() const {
    learnLocalAddress();
    return d->fd >= 0 && d->boundPort > 0 ? d->boundPort : d->configuredPort;
}

void Connection::setLocalPort(int port) {
    d->configuredPort = port;
}

QString Connection::localIP() const {
    learnLocalAddress();
    if (d->fd >= 0 && !d->localIp.isEmpty() && d->localIp != QLatin1String("0.0.0.0") &&
        d->localIp != QLatin1String("::"))
        return d->localIp;
    return firstLocalAddress();
}

QString Connection::remoteHostIP() const {
    return d->remoteIp;
}

int Connection::remotePort() const {
    return d->remotePort;
}

qint64 Connection::bytesReceived() const {
    return d->rx.size();
}

// Closed, or left closing or failed by the peer: free to start again.
static bool reusable(int state) {
    return state == StateClosed || state == StateClosing || state == StateError;
}

// Runs synchronously, so failures come back through the result and the out parameters, without an
// error signal. A call in an unsuitable state returns before close() and leaves the running
// connection untouched.
bool Connection::listen(QString* errorText, int* errorNumber) {
    auto fail = [&](int number, const QString& text) {
        if (errorText) *errorText = text;
        if (errorNumber) *errorNumber = number;
        return false;
    };
    auto failErrno = [&](int err) {
        const auto [number, text] = describeSocketError(err);
        return fail(number, text);
    };
    if (!reusable(d->state))
        return fail(ErrInvalidOperation, QStringLiteral("Invalid operation at current state"));
    close();
    const int port = d->configuredPort;
    if (!validPort(port))
        return fail(ErrInvalidArgument, QStringLiteral("Invalid argument: port %1").arg(port));
    sockaddr_storage addr{};
    socklen_t len = 0;
    const QString bindText = m_bindAddress.trimmed().isEmpty() ? QStringLiteral("0.0.0.0") : m_bindAddress;
    if (!numericAddress(bindText, port, &addr, &len))
        return fail(ErrAddressNotAvailable, QStringLiteral("Address not available from the local machine"));
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return failErrno(errno);
    // SO_REUSEADDR lets a restarted listener bind although old connections on the port are still
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Inherited by every accepted socket.
    setNoDelay(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, kBacklog) != 0) {
        // Saved first, because closing the descriptor may overwrite errno.
        const int err = errno;
        ::close(fd);
        return failErrno(err);
    }
    int err = 0;
    if (!m_reactor.d->attach(this, fd, EPOLLIN, &err)) {
        ::close(fd);
        return failErrno(err);
    }
    // Set only once the reactor has taken the descriptor, so the failure paths above leave the
    // object closed with fd at -1.
    d->fd = fd;
    d->boundPort = port;
    d->localIp = bindText;
    d->state = StateListening;
    return true;
}

bool Connection::accept(qintptr requestId, QString* errorText) {
    auto fail = [&](const QString& text) {
        if (errorText) *errorText = text;
        return false;
    };
    if (!reusable(d->state)) return fail(QStringLiteral("Invalid operation at current state"));
    // Only a request announced right now may be taken, and only once.
    const Reactor::Impl::Request* request = m_reactor.d->takeRequest(requestId);
    if (!request) return fail(QStringLiteral("Invalid argument: no such request"));
    // Copied before close(), which may call into the reactor that supplied the request.
    const QString peerIp = request->peerIp;
    const int peerPort = request->peerPort;
    close();
    // The request id is the accepted descriptor itself, which is why it can be attached directly.
    const int fd = int(requestId);
    // TCP_NODELAY comes with the socket: set on the listener, Linux copies it to every accepted socket.
    int err = 0;
    if (!m_reactor.d->attach(this, fd, EPOLLIN, &err)) {
        ::close(fd);
        return fail(describeSocketError(err).second);
    }
    d->fd = fd;
    // Must follow close(), which clears it. learnLocalAddress then asks the kernel at the first
    // need.
    d->localPending = true;
    d->remoteIp = peerIp;
    d->remotePort = peerPort;
    d->state = StateConnected;
    return true;
}

// With enterErrorState the object is closed and left in StateError at once, and only the signal is
// delayed. Without it a running connection carries on, as when connectToHost is called while
// connected.
void Connection::failLater(int number, const QString& description, bool enterErrorState) {
    if (enterErrorState) {
        close();
        d->state = StateError;
    }
    // Read after close() has raised it. If close() makes it 5, the timer expects 5; a new
    // connectToHost before the timer fires makes it 6, and the outdated error is dropped.
    const quint32 serial = d->serial;
    QTimer::singleShot(0, this, [this, serial, number, description] {
        if (d->serial != serial) return;
        {
            DepthGuard guard(m_reactor.d->depth);
            emit error(number, description);
        }
        // The inner braces end the guard's scope before the drain starts.
        m_reactor.d->drain();
    });
}

void Connection::connectToHost(const QString& host, int port) {
    if (!reusable(d->state)) {
        failLater(ErrInvalidOperation, QStringLiteral("Invalid operation at current state"), false);
        return;
    }
    close();
    if (!validPort(port)) {
        failLater(ErrInvalidArgument, QStringLiteral("Invalid argument: port %1").arg(port), true);
        return;
    }
    sockaddr_storage probe{};
    socklen_t probeLen = 0;
    if (numericAddress(host, port, &probe, &probeLen)) {
        startConnect(host, port);
        return;
    }
    const QString name = host.trimmed();
    if (name.isEmpty()) {
        failLater(ErrHostNotFound, QStringLiteral("Host not found: %1").arg(host), true);
        return;
    }
    // Resolved off the event thread: a slow name server must not stall every other socket.
    d->state = StateResolvingHost;
    const quint32 serial = d->serial;
    QHostInfo::lookupHost(name, this, [this, serial, port, name](const QHostInfo& info) {
        // Drops an answer that arrives after the object was closed or put to another use. If the
        // object is destroyed first, Qt does not call this at all, since the object is the
        // callback's context.
        if (d->serial != serial || d->state != StateResolvingHost) return;
        QString pick;
        for (const QHostAddress& a : info.addresses()) {
            // Prefer IPv4: the peers of this system listen on IPv4.
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                pick = a.toString();
                break;
            }
            // Remembers the first address of another family, which is used only if no IPv4 address
            // follows.
            if (pick.isEmpty()) pick = a.toString();
        }
        if (info.error() != QHostInfo::NoError || pick.isEmpty()) {
            // The error can be raised directly here, because the lookup result already arrives
            // through the event loop and not inside connectToHost. The state is set after close(),
            // which would reset it to closed.
            close();
            d->state = StateError;
            {
                DepthGuard guard(m_reactor.d->depth);
                emit error(ErrHostNotFound, QStringLiteral("Host not found: %1").arg(name));
            }
            m_reactor.d->drain();
            return;
        }
        d->state = StateHostResolved;
        startConnect(pick, port);
    });
}

// Both ways in, numeric text and a resolved name, have already closed the previous socket. Until
// attach succeeds the descriptor belongs to this function, so each failure after its creation
// closes it before reporting.
void Connection::startConnect(const QString& address, int port) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (!numericAddress(address, port, &addr, &len)) {
        failLater(ErrHostNotFound, QStringLiteral("Host not found: %1").arg(address), true);
        return;
    }
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const auto [number, text] = describeSocketError(errno);
        failLater(number, text, true);
        return;
    }
    setNoDelay(fd);
    // A configured port fixes the local end of the connection; 0 skips the bind and leaves the
    // choice to the kernel.
    if (d->configuredPort != 0) {
        sockaddr_storage local{};
        socklen_t localLen = 0;
        // The wildcard must be of the same family as the target, or the bind would fail.
        const QString any = addr.ss_family == AF_INET ? QStringLiteral("0.0.0.0") : QStringLiteral("::");
        if (!validPort(d->configuredPort) || !numericAddress(any, d->configuredPort, &local, &localLen)) {
            ::close(fd);
            failLater(ErrInvalidArgument, QStringLiteral("Invalid argument: port %1").arg(d->configuredPort),
                      true);
            return;
        }
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), localLen) != 0) {
            const auto [number, text] = describeSocketError(errno);
            ::close(fd);
            failLater(number, text, true);
            return;
        }
    }
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
    // EINPROGRESS is the normal answer of a non-blocking connect, so only other errors end the
    // attempt here.
    if (rc != 0 && errno != EINPROGRESS) {
        const auto [number, text] = describeSocketError(errno);
        ::close(fd);
        failLater(number, text, true);
        return;
    }
    // Even an immediate success is reported through the loop, never inside this call.
    int err = 0;
    // Waits for writability, which is how the kernel signals that a non-blocking connect has
    // finished, whether it succeeded or failed.
    if (!m_reactor.d->attach(this, fd, EPOLLOUT, &err)) {
        ::close(fd);
        const auto [number, text] = describeSocketError(err);
        failLater(number, text, true);
        return;
    }
    d->fd = fd;
    d->remoteIp = addressText(reinterpret_cast<sockaddr*>(&addr));
    d->remotePort = port;
    d->state = StateConnecting;
}

void Connection::close() {
    // Makes pending timers and host lookups of the earlier use recognise themselves as outdated.
    // It is raised even when the object is already closed.
    ++d->serial;
    if (d->resumeTimer) d->resumeTimer->stop();
    // Done while the descriptor is still open: once closed, its number may be given to a new
    // socket.
    if (d->slot != kNoSlot) m_reactor.d->detach(this);
    if (d->fd >= 0) {
        ::close(d->fd);
        d->fd = -1;
    }
    d->state = StateClosed;
    // The counter and the unread bytes are lost here, so read bytesSent() and getData() before
    // closing. The configured port, the bind address and the send limit are kept for the next use.
    d->sentTotal = 0;
    d->rx = QByteArray();
    d->clearQueue();
    d->shutdownAfterFlush = false;
    d->endErrno = -1;
    d->boundPort = 0;
    d->localIp.clear();
    d->localPending = false;
}

bool Connection::sendData(const QByteArray& bytes) {
    return queueSend(bytes, false);
}

bool Connection::sendLast(const QByteArray& bytes) {
    return queueSend(bytes, true);
}

bool Connection::queueSend(const QByteArray& bytes, bool more) {
    // An endErrno of 0 or more refuses sends although the state still reads connected; -1, set by
    // close(), means no end is recorded.
    if (d->state != StateConnected || d->fd < 0 || d->endErrno >= 0) return false;
    if (bytes.isEmpty()) return true;
    Reactor::Impl* r = m_reactor.d.get();
    qsizetype sent = 0;
    // Sending directly is allowed only with an empty queue, otherwise new bytes would overtake
    // those still waiting.
    if (d->txBytes == 0) {
        // Most sends finish here, without waiting for the socket to be reported writable.
        const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
        ssize_t n;
        do {
            n = ::send(d->fd, bytes.constData(), size_t(bytes.size()), flags);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // The connection is not torn down inside this call, so the caller can go on using
                // the object after false.
                r->endLater(this, errno);
                return false;
            }
            // A full socket buffer is no error: nothing was taken, and the whole block goes to the
            // queue below.
            n = 0;
        }
        sent = n;
        d->sentTotal += n;
        if (sent == bytes.size()) {
            if (d->completeRecheck) {
                d->completeRecheck = false;
                // The receivers are counted here and not in disconnectNotify, and only after a
                // disconnect, so ordinary sends are spared the lookup.
                d->completeWatched = isSignalConnected(r->sendCompleteSignal);
            }
            if (d->completeWatched) {
                if (Reactor::Impl::Record* rec = r->recordOf(this)) {
                    // Completion is queued for the reactor instead of emitted here, so a handler
                    // that sends again does not recurse into this call.
                    r->queue(*rec, d->slot, Reactor::Impl::PendSendComplete);
                    r->postDrain();
                }
            }
            return true;
        }
    }
    // Only what stays queued counts. With a limit of 1000 and an empty queue, a block of 1500
    // passes if the kernel took 600, leaving 900, but ends the connection if it took 400, leaving
    // 1100.
    if (d->txLimit > 0 && d->txBytes + (bytes.size() - sent) > d->txLimit) {
        r->endLater(this, ENOBUFS);
        return false;
    }
    d->tx.append(bytes);
    if (d->tx.size() == 1) d->txHead = 0;
    // The whole block is queued and the part already sent is skipped by offset: after 600 of 1500
    // bytes the offset is 600 and txBytes grows by 900. sent is above 0 only if the queue was
    // empty, so the offset applies to this block.
    if (sent > 0) d->txOffset = sent;
    d->txBytes += bytes.size() - sent;
    // Asks the loop to report the socket as writable, so that the queued rest can go out.
    if (Reactor::Impl::Record* rec = r->recordOf(this)) r->setMask(*rec, d->slot, rec->mask | EPOLLOUT);
    return true;
}

qint64 Connection::bytesToSend() const {
    return d->txBytes;
}

void Connection::setSendQueueLimit(qint64 bytes) {
    // A negative limit becomes 0, which means no limit. Bytes already queued are not checked until
    // the next send that leaves something over.
    d->txLimit = qMax<qint64>(0, bytes);
}

qint64 Connection::sendQueueLimit() const {
    return d->txLimit;
}

qint64 Connection::bytesSent() const {
    return d->sentTotal;
}

bool Connection::shutdownSend() {
    if (d->state != StateConnected || d->fd < 0 || d->endErrno >= 0) return false;
    if (d->txBytes > 0) {
        // Shutting down now would cut off the queued bytes, so the request is only noted; close()
        // forgets it.
        d->shutdownAfterFlush = true;
        return true;
    }
    ::shutdown(d->fd, SHUT_WR);
    return true;
}

QByteArray Connection::getData(qint64 maxBytes) {
    // A negative or large enough maxBytes hands over the whole buffer without copying. Otherwise
    // the front is cut off: with 10 bytes held, getData(4) returns the first 4 and leaves 6.
    if (maxBytes < 0 || maxBytes >= d->rx.size()) return std::exchange(d->rx, QByteArray());
    QByteArray out = d->rx.left(maxBytes);
    d->rx.remove(0, maxBytes);
    return out;
}

} // namespace korvel::net
