// Private state shared by the reactor and its connection objects; not for use outside platform/net.
#pragma once

#include "platform/net/Connection.h"
#include "platform/net/EpollDispatcher.h"
#include "platform/net/Reactor.h"

#include <QList>
#include <QMetaMethod>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

class QSocketNotifier;
class QTimer;
struct sockaddr;
struct epoll_event;

namespace korvel::net {

constexpr quint32 kNoSlot = 0xffffffffu;

struct alignas(64) Connection::Impl {
    // What a send reads, in the first cache line: a relay asks for it before its first send
    // (Connection::prefetchForSend).
    int fd = -1;
    int state = StateClosed;
    quint32 slot = kNoSlot;
    // A read or write ended the connection in a turn that could not deliver it yet (-1 = none, 0 = peer
    // closed).
    int endErrno = -1;
    qint64 txBytes = 0;
    qint64 txLimit = 0;   // 0: no limit; survives close()
    qint64 sentTotal = 0; // handed to the kernel since the last start
    // Whether sendComplete has receivers, kept by connectNotify/disconnectNotify: asking Qt on every send
    // cost more than the rest of sendData outside the kernel. A disconnect only marks it for asking again.
    bool completeWatched = false;
    bool completeRecheck = false;
    // shutdownSend() was asked for while bytes were still queued.
    bool shutdownAfterFlush = false;
    quint32 gen = 0;
    int configuredPort = 0;
    int boundPort = 0;
    QString localIp;
    // An accepted socket learns its local address only when asked (localIP, localPort).
    bool localPending = false;
    QString remoteIp;
    int remotePort = 0;
    QByteArray rx;
    ArrivalListener* arrivalListener = nullptr;
    int arrivalIndex = 0;
    // Whether dataArrival ever had a receiver: beside a listener, an emit without one still cost a
    // tenth of a frame's relay.
    bool arrivalWatched = false;
    // Send queue: shared copies of the caller's buffers, consumed from txHead/txOffset.
    QList<QByteArray> tx;
    qsizetype txHead = 0;
    qsizetype txOffset = 0;
    // Bumped by every close and start, so that late notices of an earlier use are dropped.
    quint32 serial = 0;
    QTimer* resumeTimer = nullptr;

    void clearQueue() {
        tx.clear();
        txHead = 0;
        txOffset = 0;
        txBytes = 0;
    }
};

struct Reactor::Impl final : EventSink {
    enum Pending : quint8 {
        PendArrival = 1,      // one read is buffered and not yet announced
        PendSendComplete = 2, // the queue ran empty and nobody was told yet
        PendRedo = 4,         // a listener or connect result waits for a turn that may deliver it
        PendEnd = 8,          // the connection ended (Connection::Impl::endErrno)
    };
    struct Record {
        Connection* conn = nullptr;
        int fd = -1;
        quint32 gen = 1;
        quint32 mask = 0;
        bool inEpoll = false;
        bool queued = false;
        quint8 pending = 0;
    };
    struct Ticket {
        quint32 slot;
        quint32 gen;
    };
    struct Request {
        int fd;
        bool taken;
        QString peerIp;
        int peerPort;
    };

    explicit Impl(Reactor* owner);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Record* find(quint32 slot, quint32 gen) {
        if (slot >= records.size()) return nullptr;
        Record& r = records[slot];
        return (r.conn && r.gen == gen) ? &r : nullptr;
    }
    Record* recordOf(const Connection* c);

    bool attach(Connection* c, int fd, quint32 mask, int* err);
    void detach(Connection* c);
    void setMask(Record& r, quint32 slot, quint32 mask);
    void park(Record& r);
    void unpark(Record& r, quint32 slot);

    // Qt's own dispatchers: the notifier on our epoll descriptor fired.
    void onReady();
    // What one look at the sockets found: from onReady, or from an EpollDispatcher that holds our sockets.
    void handle(const epoll_event* events, int count) override;
    void dispatch(quint32 slot, quint32 gen, quint32 events);
    // To the connection's arrival listener, then its dataArrival signal.
    void announceArrival(quint32 slot, quint32 gen, Connection* c, Connection::Impl* cd);
    void moveBytes(quint32 slot, quint32 gen, quint32 events);
    void queue(Record& r, quint32 slot, quint8 what);
    void postDrain();
    void drain();
    void deliverQueued(Ticket t);

    void acceptLoop(quint32 slot, quint32 gen);
    void pauseListener(quint32 slot, quint32 gen);
    void finishConnect(quint32 slot, quint32 gen, quint32 events);
    // Returns >0 bytes read, 0 nothing to read now, -1 the connection ended (*err: 0 = peer closed).
    int readOnce(Connection* c, int* err);
    // Writes what the socket takes; true when the queue ran empty. *err is set when the socket failed.
    bool flush(Connection* c, int* err);
    void endConnection(quint32 slot, quint32 gen, int err);
    // Ends the connection from outside a socket event (a failed send); the event follows from the loop.
    void endLater(Connection* c, int err);

    // The announced request of that descriptor, marked taken; nullptr when there is none (or it was taken).
    const Request* takeRequest(qintptr fd);

    Reactor* q;
    int epfd = -1;
    QSocketNotifier* notifier = nullptr;
    // Set when the sockets live in the dispatcher's epoll set (then epfd is the dispatcher's).
    QPointer<EpollDispatcher> dispatcher;
    bool sharedSet = false;
    std::vector<Record> records;
    std::vector<quint32> freeSlots;
    int live = 0;
    int depth = 0;
    qint64 lastLookNs = 0;
    std::deque<Ticket> deferred;
    bool drainPosted = false;
    std::vector<Request> requests;
    std::unique_ptr<char[]> readBuffer;
    QMetaMethod sendCompleteSignal;
};

// Counts one socket event handler on the stack while it runs.
struct DepthGuard {
    explicit DepthGuard(int& depth) : m_depth(depth) { ++m_depth; }
    ~DepthGuard() { --m_depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
    int& m_depth;
};

constexpr int kReadChunk = 64 * 1024;

// Winsock-like number and description for an errno value.
std::pair<int, QString> describeSocketError(int err);
// Dotted (or IPv6) text and port of a socket address.
QString addressText(const sockaddr* sa);
int addressPort(const sockaddr* sa);

} // namespace korvel::net
