// A TCP connection object with the Winsock control's contract, served by one epoll Reactor.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

namespace korvel::net {

class Reactor;

// Winsock state values; anything but Connected counts as not connected.
enum SockState : int {
    StateClosed = 0,
    StateOpen = 1,
    StateListening = 2,
    StateConnectionPending = 3,
    StateResolvingHost = 4,
    StateHostResolved = 5,
    StateConnecting = 6,
    StateConnected = 7,
    StateClosing = 8,
    StateError = 9,
};

// Error numbers raised through Connection::error (Winsock-like values).
enum NetError : int {
    ErrAddressInUse = 10048,
    ErrAddressNotAvailable = 10049,
    ErrConnectionReset = 10054,
    ErrConnectionRefused = 10061,
    ErrTimedOut = 10060,
    ErrHostNotFound = 11001,
    ErrInvalidOperation = 40020, // wrong protocol or connection state for the requested operation
    ErrInvalidArgument = 40021,
    ErrGeneric = 40006,
    ErrAccessDenied = 10013,
    ErrConnectionAborted = 10053,
    ErrNetworkUnreachable = 10051,
    ErrHostUnreachable = 10065,
    ErrNoBufferSpace = 10055, // also: the send queue reached its limit (setSendQueueLimit)
};

// Told of a connection's arrivals before its dataArrival signal's receivers. For a server's relay path:
// there a signal's activation per frame, twice over when a pool re-emits it, costs as much as the relay's
// loop.
class ArrivalListener {
public:
    virtual void onArrival(int index, qint64 bytesTotal) = 0;

protected:
    ~ArrivalListener() = default;
};

class Connection : public QObject {
    Q_OBJECT
public:
    explicit Connection(Reactor& reactor, QObject* parent = nullptr);
    ~Connection() override;

    int state() const;
    bool isConnected() const { return state() == StateConnected; }

    QString tag() const { return m_tag; }
    void setTag(const QString& tag) { m_tag = tag; }

    // Port to listen on, or to bind before connecting (0 = any). After connecting: the local port in use.
    int localPort() const;
    void setLocalPort(int port);
    // Address to bind a listener to; empty = all IPv4 addresses.
    void setLocalBindAddress(const QString& address) { m_bindAddress = address; }
    QString localIP() const;
    QString remoteHostIP() const;
    int remotePort() const;

    qint64 bytesReceived() const;

    // Starts listening on localPort(). On failure returns false, sets *errorText (and *errorNumber, a
    // NetError value) and leaves the state closed.
    bool listen(QString* errorText = nullptr, int* errorNumber = nullptr);
    // Takes over an accepted socket announced by ConnectionRequest; the object must be closed.
    bool accept(qintptr requestId, QString* errorText = nullptr);
    // Starts a non-blocking connect; Connected or Error follows.
    void connectToHost(const QString& host, int port);
    // Closes at once; unsent data is dropped and no Close event is raised on this side.
    void close();

    // Queues bytes and returns at once; SendComplete follows when the queue is empty.
    // Returns false (and queues nothing) when the object is not connected.
    bool sendData(const QByteArray& bytes);
    // Bytes queued but not yet handed to the kernel.
    qint64 bytesToSend() const;
    // Most bytes this object may hold queued (0, the default: no limit); kept across close and accept. A
    // send that would leave more queued queues nothing, returns false and ends the connection: error
    // ErrNoBufferSpace follows from the loop, as for any failed send. A peer that stops reading thus
    // costs the server at most this much.
    void setSendQueueLimit(qint64 bytes);
    qint64 sendQueueLimit() const;
    // Bytes handed to the kernel since the connection was made or accepted.
    qint64 bytesSent() const;
    // Ends the sending direction once the queue has drained (the peer reads the end of the data),
    // while receiving goes on. Returns false when the object is not connected.
    bool shutdownSend();
    // sendData for the last bytes before shutdownSend or close, which must follow at once: the kernel
    // holds back what it takes until then, so the bytes and the end (FIN) leave in one segment and the
    // peer is woken once instead of twice. Bytes still queued go out as usual, then the end.
    bool sendLast(const QByteArray& bytes);

    // Takes the received bytes not yet read, or at most maxBytes of them.
    QByteArray getData(qint64 maxBytes = -1);

    Reactor& reactor() const { return m_reactor; }

    // Arrivals go to listener->onArrival(index, ...) first, then to dataArrival unless the listener
    // closed the connection (nullptr: the signal only). The listener must outlive the setting.
    void setArrivalListener(ArrivalListener* listener, int index);

    // Asks the processor for what a send reads. A relay calls it for all its receivers before the first
    // send, so their cache misses overlap instead of each following the previous send's trip through the
    // kernel.
    void prefetchForSend() const { __builtin_prefetch(d); }

signals:
    void connectionRequest(qintptr requestId);
    void dataArrival(qint64 bytesTotal);
    void sendComplete();
    void connected();
    void closed();
    void error(int number, const QString& description);

protected:
    void connectNotify(const QMetaMethod& signal) override;
    void disconnectNotify(const QMetaMethod& signal) override;

private:
    friend class Reactor;
    struct Impl;
    // Raises error() from the loop, never inside the call that failed.
    void failLater(int number, const QString& description, bool enterErrorState);
    // Connects to a numeric address; the name, if any, is already resolved.
    void startConnect(const QString& address, int port);
    void learnLocalAddress() const;
    // sendData's work; `more` holds back the bytes that the socket takes at once for what follows.
    bool queueSend(const QByteArray& bytes, bool more);
    // The send path's two members first, in the object's first cache line.
    Reactor& m_reactor;
    Impl* d;
    QString m_tag;
    QString m_bindAddress;
};

} // namespace korvel::net
