// The epoll reactor: one descriptor, one notifier, bounded nesting of socket event handlers.
#include "platform/net/Reactor.h"

#include "platform/net/NetInternal.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::net {

namespace {

constexpr int kBatch = 64;
// Accepts per readiness event: enough for a burst, small enough to stay fair to other sockets.
constexpr int kAcceptBurst = 32;
// An exhausted descriptor table does not clear by retrying at once; the listener rests this long.
constexpr int kAcceptPauseMs = 150;

qint64 steadyNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Generations stay below bit 31, so no key has the dispatcher's tag bit.
constexpr quint32 kGenMask = 0x7fffffffu;
static_assert((quint64(kGenMask) << 32) < EpollDispatcher::kDispatcherTag);

quint64 key(quint32 slot, quint32 gen) {
    return (quint64(gen) << 32) | slot;
}

} // namespace

Reactor::Impl::Impl(Reactor* owner)
    : q(owner), readBuffer(new char[kReadChunk]),
      sendCompleteSignal(QMetaMethod::fromSignal(&Connection::sendComplete)) {
    // On an EpollDispatcher the sockets join its set and its one wait serves them; otherwise one
    // notifier on a set of our own.
    auto* ed = qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance(owner->thread()));
    if (ed && (epfd = ed->adoptSink(this)) >= 0) {
        dispatcher = ed;
        sharedSet = true;
        return;
    }
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0) qFatal("epoll_create1 failed: %s", strerror(errno));
    notifier = new QSocketNotifier(epfd, QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [this] { onReady(); });
}

Reactor::Impl::~Impl() {
    if (sharedSet) {
        if (dispatcher) dispatcher->releaseSink(this);
    } else if (epfd >= 0) {
        ::close(epfd);
    }
}

Reactor::Impl::Record* Reactor::Impl::recordOf(const Connection* c) {
    return c->d->slot == kNoSlot ? nullptr : find(c->d->slot, c->d->gen);
}

bool Reactor::Impl::attach(Connection* c, int fd, quint32 mask, int* err) {
    quint32 slot;
    if (!freeSlots.empty()) {
        slot = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slot = quint32(records.size());
        records.emplace_back();
    }
    Record& r = records[slot];
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = key(slot, r.gen);
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        if (err) *err = errno;
        freeSlots.push_back(slot);
        return false;
    }
    r.conn = c;
    r.fd = fd;
    r.mask = mask;
    r.inEpoll = true;
    r.queued = false;
    r.pending = 0;
    c->d->slot = slot;
    c->d->gen = r.gen;
    ++live;
    return true;
}

void Reactor::Impl::detach(Connection* c) {
    Record* r = recordOf(c);
    c->d->slot = kNoSlot;
    if (!r) return;
    if (r->inEpoll) ::epoll_ctl(epfd, EPOLL_CTL_DEL, r->fd, nullptr);
    const quint32 slot = quint32(r - records.data());
    r->conn = nullptr;
    r->fd = -1;
    r->inEpoll = false;
    r->queued = false;
    r->pending = 0;
    // A new generation makes every event and ticket that still names the old socket stale.
    r->gen = (r->gen + 1) & kGenMask;
    freeSlots.push_back(slot);
    --live;
}

void Reactor::Impl::setMask(Record& r, quint32 slot, quint32 mask) {
    if (r.mask == mask) return;
    r.mask = mask;
    if (!r.inEpoll) return;
    epoll_event ev{};
    ev.events = mask;
    ev.data.u64 = key(slot, r.gen);
    ::epoll_ctl(epfd, EPOLL_CTL_MOD, r.fd, &ev);
}

// Out of the epoll set entirely: errors and hang-ups are reported whatever the mask, so masking is not
// enough.
void Reactor::Impl::park(Record& r) {
    if (!r.inEpoll) return;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, r.fd, nullptr);
    r.inEpoll = false;
}

void Reactor::Impl::unpark(Record& r, quint32 slot) {
    if (r.inEpoll) return;
    epoll_event ev{};
    ev.events = r.mask;
    ev.data.u64 = key(slot, r.gen);
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, r.fd, &ev) == 0) r.inEpoll = true;
}

void Reactor::Impl::onReady() {
    epoll_event events[kBatch];
    int n;
    do {
        n = ::epoll_wait(epfd, events, kBatch, 0);
    } while (n < 0 && errno == EINTR);
    handle(events, n);
}

void Reactor::Impl::handle(const epoll_event* events, int n) {
    lastLookNs = steadyNowNs();
    const bool deliver = depth < kMaxDeliveryDepth;
    for (int i = 0; i < n; ++i) {
        const quint32 slot = quint32(events[i].data.u64 & 0xffffffffu);
        const quint32 gen = quint32(events[i].data.u64 >> 32);
        if (deliver) {
            dispatch(slot, gen, events[i].events);
            if (!deferred.empty()) drain();
        } else {
            moveBytes(slot, gen, events[i].events);
        }
    }
    if (deliver && !deferred.empty()) drain();
}

void Reactor::Impl::announceArrival(quint32 slot, quint32 gen, Connection* c, Connection::Impl* cd) {
    if (cd->arrivalListener) {
        cd->arrivalListener->onArrival(cd->arrivalIndex, cd->rx.size());
        // Closed or deleted by the listener: nothing more to announce.
        if (!find(slot, gen) || !cd->arrivalWatched) return;
    }
    emit c->dataArrival(cd->rx.size());
}

// A turn that may run handlers. The event list was read before earlier handlers ran, so every
// step re-reads the record and the state; a stale readiness only costs an EAGAIN.
void Reactor::Impl::dispatch(quint32 slot, quint32 gen, quint32 events) {
    Record* r = find(slot, gen);
    if (!r) return;
    if (r->queued) {
        // Work found by a deeper turn comes first; the socket reports again if more is there.
        deliverQueued({slot, gen});
        return;
    }
    Connection* c = r->conn;
    Connection::Impl* cd = c->d;
    switch (cd->state) {
    case StateListening:
        acceptLoop(slot, gen);
        return;
    case StateConnecting:
        finishConnect(slot, gen, events);
        return;
    case StateConnected:
        break;
    default:
        return;
    }
    if ((events & EPOLLOUT) && cd->txBytes > 0) {
        int err = 0;
        const bool empty = flush(c, &err);
        if (err) {
            endConnection(slot, gen, err);
            return;
        }
        if (empty) {
            {
                DepthGuard guard(depth);
                emit c->sendComplete();
            }
            if (!find(slot, gen) || cd->state != StateConnected) return;
        }
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        int err = 0;
        const int got = readOnce(c, &err);
        if (got > 0) {
            DepthGuard guard(depth);
            announceArrival(slot, gen, c, cd);
        } else if (got < 0) {
            endConnection(slot, gen, err);
        }
    }
}

// A turn too deep to run handlers: move bytes, remember what to announce, and keep quiet sockets quiet.
void Reactor::Impl::moveBytes(quint32 slot, quint32 gen, quint32 events) {
    Record* r = find(slot, gen);
    if (!r) return;
    Connection* c = r->conn;
    Connection::Impl* cd = c->d;
    if (cd->state == StateListening || cd->state == StateConnecting) {
        park(*r);
        queue(*r, slot, PendRedo);
        return;
    }
    if (cd->state != StateConnected || cd->endErrno >= 0) {
        park(*r);
        return;
    }
    if ((events & EPOLLOUT) && cd->txBytes > 0) {
        int err = 0;
        const bool empty = flush(c, &err);
        if (err) {
            cd->endErrno = err;
            park(*r);
            queue(*r, slot, PendEnd);
            return;
        }
        if (empty) queue(*r, slot, PendSendComplete);
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (r->pending & PendArrival) {
            // One read per announcement: the next read waits until this one has been delivered. Errors and
            // hang-ups are reported whatever the mask, so then the socket leaves the set.
            if (events & (EPOLLHUP | EPOLLERR))
                park(*r);
            else
                setMask(*r, slot, r->mask & ~quint32(EPOLLIN));
            return;
        }
        int err = 0;
        const int got = readOnce(c, &err);
        if (got > 0) {
            // The socket stays in the set as it is: only when it reports again before this read is
            // announced does it leave (above). Switching its read interest off and on would cost two
            // epoll_ctl per deferred arrival, and most sockets have nothing more by then.
            queue(*r, slot, PendArrival);
        } else if (got < 0) {
            cd->endErrno = err;
            park(*r);
            queue(*r, slot, PendEnd);
        }
    }
}

void Reactor::Impl::queue(Record& r, quint32 slot, quint8 what) {
    r.pending |= what;
    if (!r.queued) {
        r.queued = true;
        deferred.push_back({slot, r.gen});
    }
}

void Reactor::Impl::postDrain() {
    if (drainPosted) return;
    drainPosted = true;
    QMetaObject::invokeMethod(
        q,
        [this] {
            drainPosted = false;
            drain();
        },
        Qt::QueuedConnection);
}

void Reactor::Impl::drain() {
    while (depth < kMaxDeliveryDepth && !deferred.empty()) {
        const Ticket t = deferred.front();
        deferred.pop_front();
        deliverQueued(t);
    }
}

void Reactor::Impl::deliverQueued(Ticket t) {
    Record* r = find(t.slot, t.gen);
    if (!r || !r->queued) return;
    const quint8 bits = r->pending;
    r->queued = false;
    r->pending = 0;
    Connection* c = r->conn;
    Connection::Impl* cd = c->d;
    if (bits & PendRedo) {
        unpark(*r, t.slot);
        if (cd->state == StateListening)
            acceptLoop(t.slot, t.gen);
        else if (cd->state == StateConnecting)
            finishConnect(t.slot, t.gen, 0);
        return;
    }
    if (bits & PendArrival) {
        setMask(*r, t.slot, r->mask | EPOLLIN);
        if (cd->endErrno < 0) unpark(*r, t.slot);
        {
            DepthGuard guard(depth);
            announceArrival(t.slot, t.gen, c, cd);
        }
        if (!(r = find(t.slot, t.gen))) return;
    }
    if ((bits & PendSendComplete) && cd->state == StateConnected && cd->txBytes == 0 && cd->endErrno < 0) {
        {
            DepthGuard guard(depth);
            emit c->sendComplete();
        }
        if (!(r = find(t.slot, t.gen))) return;
    }
    if (cd->endErrno >= 0) {
        endConnection(t.slot, t.gen, cd->endErrno);
        return;
    }
    unpark(*r, t.slot);
}

void Reactor::Impl::acceptLoop(quint32 slot, quint32 gen) {
    for (int i = 0; i < kAcceptBurst; ++i) {
        Record* r = find(slot, gen);
        if (!r || r->conn->d->state != StateListening || !r->inEpoll) return;
        Connection* listener = r->conn;
        // The peer's address comes with the accept; asking for it afterwards would be one more call.
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        const int fd =
            ::accept4(r->fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                pauseListener(slot, gen);
                return;
            }
            continue; // ECONNABORTED, EPROTO, EPERM, EINTR: that one request is gone, the next may not be
        }
        requests.push_back({fd, false, addressText(reinterpret_cast<sockaddr*>(&peer)),
                            addressPort(reinterpret_cast<sockaddr*>(&peer))});
        {
            DepthGuard guard(depth);
            emit listener->connectionRequest(fd);
        }
        // Nested turns push and pop their own requests, so ours is on top again.
        const bool taken = requests.back().taken;
        requests.pop_back();
        if (!taken) ::close(fd);
    }
}

void Reactor::Impl::pauseListener(quint32 slot, quint32 gen) {
    Record* r = find(slot, gen);
    if (!r) return;
    park(*r);
    Connection* c = r->conn;
    Connection::Impl* cd = c->d;
    if (!cd->resumeTimer) {
        cd->resumeTimer = new QTimer(c);
        cd->resumeTimer->setSingleShot(true);
        cd->resumeTimer->setInterval(kAcceptPauseMs);
        QObject::connect(cd->resumeTimer, &QTimer::timeout, c, [this, c] {
            Record* rec = recordOf(c);
            if (rec && c->d->state == StateListening && !rec->queued) unpark(*rec, c->d->slot);
        });
    }
    cd->resumeTimer->start();
}

void Reactor::Impl::finishConnect(quint32 slot, quint32 gen, quint32 events) {
    Record* r = find(slot, gen);
    if (!r) return;
    Connection* c = r->conn;
    Connection::Impl* cd = c->d;
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(cd->fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    sockaddr_storage peer{};
    socklen_t peerLen = sizeof peer;
    if (soError == 0 && ::getpeername(cd->fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
        // Not connected and no error: still in progress, unless the socket hung up (then it would spin).
        if (errno == ENOTCONN && !(events & (EPOLLHUP | EPOLLERR))) return;
        soError = errno == ENOTCONN ? ECONNREFUSED : errno;
    }
    if (soError != 0) {
        endConnection(slot, gen, soError);
        return;
    }
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    if (::getsockname(cd->fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
        cd->localIp = addressText(reinterpret_cast<sockaddr*>(&local));
        cd->boundPort = addressPort(reinterpret_cast<sockaddr*>(&local));
    }
    cd->remoteIp = addressText(reinterpret_cast<sockaddr*>(&peer));
    cd->remotePort = addressPort(reinterpret_cast<sockaddr*>(&peer));
    cd->state = StateConnected;
    setMask(*r, slot, EPOLLIN);
    DepthGuard guard(depth);
    emit c->connected();
}

int Reactor::Impl::readOnce(Connection* c, int* err) {
    Connection::Impl* cd = c->d;
    ssize_t n;
    do {
        n = ::recv(cd->fd, readBuffer.get(), kReadChunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        if (cd->rx.isEmpty())
            cd->rx = QByteArray(readBuffer.get(), n);
        else
            cd->rx.append(readBuffer.get(), n);
        return int(n);
    }
    if (n == 0) {
        *err = 0;
        return -1;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    *err = errno;
    return -1;
}

bool Reactor::Impl::flush(Connection* c, int* err) {
    Connection::Impl* cd = c->d;
    constexpr int kIov = 16;
    while (cd->txBytes > 0) {
        iovec iov[kIov];
        int count = 0;
        for (qsizetype i = cd->txHead; i < cd->tx.size() && count < kIov; ++i, ++count) {
            const QByteArray& b = cd->tx.at(i);
            const qsizetype skip = (i == cd->txHead) ? cd->txOffset : 0;
            iov[count].iov_base = const_cast<char*>(b.constData() + skip);
            iov[count].iov_len = size_t(b.size() - skip);
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = size_t(count);
        const ssize_t n = ::sendmsg(cd->fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            *err = errno;
            return false;
        }
        qsizetype left = n;
        cd->txBytes -= n;
        cd->sentTotal += n;
        while (left > 0) {
            const qsizetype avail = cd->tx.at(cd->txHead).size() - cd->txOffset;
            if (left >= avail) {
                left -= avail;
                cd->tx[cd->txHead] = QByteArray();
                ++cd->txHead;
                cd->txOffset = 0;
            } else {
                cd->txOffset += left;
                left = 0;
            }
        }
    }
    Record* r = recordOf(c);
    if (cd->txBytes == 0) {
        cd->clearQueue();
        if (cd->shutdownAfterFlush) {
            cd->shutdownAfterFlush = false;
            ::shutdown(cd->fd, SHUT_WR);
        }
        if (r) setMask(*r, cd->slot, r->mask & ~quint32(EPOLLOUT));
        return true;
    }
    // Drop buffers already sent so that a long queue does not keep them alive.
    if (cd->txHead > 64 && cd->txHead * 2 > cd->tx.size()) {
        cd->tx.remove(0, cd->txHead);
        cd->txHead = 0;
    }
    if (r) setMask(*r, cd->slot, r->mask | EPOLLOUT);
    return false;
}

void Reactor::Impl::endConnection(quint32 slot, quint32 gen, int err) {
    Record* r = find(slot, gen);
    if (!r) return;
    Connection* c = r->conn;
    Connection::Impl* cd = c->d;
    detach(c);
    ::close(cd->fd);
    cd->fd = -1;
    cd->clearQueue();
    cd->endErrno = -1;
    DepthGuard guard(depth);
    if (err == 0) {
        cd->state = StateClosing;
        emit c->closed();
    } else {
        cd->state = StateError;
        const auto [number, text] = describeSocketError(err);
        emit c->error(number, text);
    }
}

void Reactor::Impl::endLater(Connection* c, int err) {
    Record* r = recordOf(c);
    if (!r) return;
    c->d->endErrno = err;
    park(*r);
    queue(*r, c->d->slot, PendEnd);
    postDrain();
}

const Reactor::Impl::Request* Reactor::Impl::takeRequest(qintptr fd) {
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (it->fd == fd && !it->taken) {
            it->taken = true;
            return &*it;
        }
    }
    return nullptr;
}

Reactor::Reactor(QObject* parent) : QObject(parent), d(std::make_unique<Impl>(this)) {}

Reactor::~Reactor() {
    // Connections must not outlive their reactor; close what is left so no descriptor leaks.
    for (Impl::Record& r : d->records) {
        if (r.conn) r.conn->close();
    }
}

int Reactor::depth() const {
    return d->depth;
}

int Reactor::socketCount() const {
    return d->live;
}

qint64 Reactor::lastLookNs() const {
    return d->lastLookNs;
}

} // namespace korvel::net
