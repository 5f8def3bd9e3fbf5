// The WebWinsock pool: accepting, one request per arrival, and a graceful close after each response.
#include "newserver/web/WebServer.h"

#include "newserver/RoomTable.h"
#include "newserver/Settings.h"
#include "newserver/web/ResponseSink.h"
#include "newserver/web/WebService.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/text/CodePage.h"

#include <QElapsedTimer>
#include <QTimer>
#include <cerrno>
#include <functional>
#include <unistd.h>
#include <vector>

namespace korvel::roomhost {

namespace {

// Collects the pieces of one response and hands them to the connection in one send when the handler is
// done (or closes): a send per head line would cost a system call and a packet each.
class ElementSink : public ResponseSink {
public:
    // stream takes over a file whose first piece is already queued behind the head.
    ElementSink(net::Connection& c, std::function<void(int fd)> stream)
        : m_c(c), m_stream(std::move(stream)) {}
    ~ElementSink() override { flush(); }

    bool isEstablished() const override { return m_c.isConnected(); }
    bool sendText(const QString& text) override { return sendBytes(text::encode(text)); }
    bool sendBytes(const QByteArray& bytes) override {
        if (!m_c.isConnected()) return false;
        m_out += bytes;
        return true;
    }
    void close() override {
        flush();
        m_c.close();
    }
    // The head and the first piece go out in one send; the rest follows as the queue drains.
    bool sendFile(int fd) override {
        if (!m_c.isConnected()) {
            ::close(fd);
            return false;
        }
        const int got = appendPiece(fd, &m_out);
        if (got < 0) {
            ::close(fd);
            return false;
        }
        if (got == 0) {
            ::close(fd);
            return true;
        }
        m_stream(fd);
        return true;
    }

    // Reads up to one piece of the file onto `out`: bytes read, 0 at the end, -1 on failure.
    static int appendPiece(int fd, QByteArray* out) {
        const qsizetype at = out->size();
        out->resize(at + kFilePiece);
        ssize_t n;
        do {
            n = ::read(fd, out->data() + at, kFilePiece);
        } while (n < 0 && errno == EINTR);
        out->resize(at + (n > 0 ? n : 0));
        return n < 0 ? -1 : int(n);
    }

    static constexpr int kFilePiece = 64 * 1024;

private:
    void flush() {
        if (m_out.isEmpty()) return;
        if (!m_c.sendData(m_out)) m_c.close();
        m_out.clear();
    }

    net::Connection& m_c;
    std::function<void(int)> m_stream;
    QByteArray m_out;
};

} // namespace

struct WebServer::Impl {
    Impl(WebServer* owner, net::Reactor& reactor, const Settings& s, db::Connection& catalogue,
         const RoomTable& rooms)
        : q(owner), settings(s), pool(reactor, owner), refuser(reactor, owner), service(s, catalogue, rooms) {
    }

    // After a response, an element stays open for a short while and swallows what the peer still sends,
    // so that unread request bytes never turn the close into a reset that cuts the response short.
    struct Drain {
        bool active = false;
        QTimer* quiet = nullptr;
        QTimer* limit = nullptr;
        int fileFd = -1; // a file body still being sent, piece by piece
        // When the connection last took a byte or sent one, and how much it had taken then.
        qint64 lastProgressMs = 0;
        qint64 sentAtProgress = 0;
    };

    WebServer* q;
    const Settings& settings;
    net::ConnectionPool pool;
    net::Connection refuser;
    WebService service;
    std::vector<Drain> drains;
    int indexLimit = 32767;
    int drainQuietMs = 50;
    int drainLimitMs = 2000;
    int idleLimitMs = WebServer::kIdleLimitMs;
    QElapsedTimer clock;
    QTimer* idleSweep = nullptr;

    Drain& drainOf(int index) {
        if (size_t(index) >= drains.size()) drains.resize(size_t(index) + 1);
        return drains[size_t(index)];
    }

    void stopDrain(int index) {
        if (size_t(index) >= drains.size()) return;
        Drain& d = drains[size_t(index)];
        d.active = false;
        if (d.quiet) d.quiet->stop();
        if (d.limit) d.limit->stop();
        if (d.fileFd >= 0) {
            ::close(d.fileFd);
            d.fileFd = -1;
        }
    }

    void noteProgress(int index) {
        Drain& d = drainOf(index);
        d.lastProgressMs = clock.elapsed();
        net::Connection* c = pool.at(index);
        d.sentAtProgress = c ? c->bytesSent() : 0;
    }

    // A connection that has taken nothing and sent nothing for the idle limit holds an element (and a
    // descriptor) for nobody: it is closed.
    void sweepIdle() {
        const qint64 now = clock.elapsed();
        for (int i = 1; i <= pool.upperBound() && size_t(i) < drains.size(); ++i) {
            net::Connection* c = pool.at(i);
            if (!c || !c->isConnected()) continue;
            Drain& d = drains[size_t(i)];
            if (c->bytesSent() != d.sentAtProgress) {
                d.sentAtProgress = c->bytesSent();
                d.lastProgressMs = now;
            } else if (now - d.lastProgressMs >= idleLimitMs) {
                closeElement(i);
            }
        }
    }

    void streamFile(int index, int fd) {
        Drain& d = drainOf(index);
        if (d.fileFd >= 0) ::close(d.fileFd);
        d.fileFd = fd;
    }

    // The queue ran empty while a file is being sent: the next piece. False when the file is done.
    bool nextPiece(int index, net::Connection* c) {
        Drain& d = drainOf(index);
        if (d.fileFd < 0) return false;
        QByteArray piece;
        const int got = ElementSink::appendPiece(d.fileFd, &piece);
        if (got <= 0) {
            ::close(d.fileFd);
            d.fileFd = -1;
            if (got < 0) c->close();
            return got < 0;
        }
        if (!c->sendData(piece)) closeElement(index);
        return true;
    }

    void closeElement(int index) {
        stopDrain(index);
        if (net::Connection* c = pool.at(index)) c->close();
    }

    // The lowest element that is not established, or a new one at the next index; -1 when none is left.
    int chooseElement() {
        const int n = pool.upperBound() + 1;
        for (int i = 1; i < n; ++i) {
            net::Connection* c = pool.at(i);
            if (!c || !c->isConnected()) return i;
        }
        return n <= indexLimit ? n : -1;
    }

    void onConnectionRequest(int index, qintptr requestId) {
        if (index != 0) return;
        const int chosen = chooseElement();
        if (chosen < 0) {
            // Every index is taken: refuse this one and keep serving the others.
            refuser.close();
            if (refuser.accept(requestId)) refuser.close();
            return;
        }
        net::Connection* c = pool.load(chosen);
        closeElement(chosen);
        if (!c->accept(requestId)) {
            c->close();
            return;
        }
        noteProgress(chosen);
    }

    void onDataArrival(int index, qint64) {
        net::Connection* c = pool.at(index);
        if (!c || index == 0) return;
        const QByteArray bytes = c->getData();
        noteProgress(index);
        if (index < int(drains.size()) && drains[size_t(index)].active) {
            drains[size_t(index)].quiet->start(drainQuietMs);
            return;
        }
        if (bytes.isEmpty()) return;
        // A request that arrives while a file still goes out is not answered (one request per connection).
        if (index < int(drains.size()) && drains[size_t(index)].fileFd >= 0) return;
        ElementSink sink(*c, [this, index](int fd) { streamFile(index, fd); });
        service.HandleRequest(text::decode(bytes), sink);
    }

    void onSendComplete(int index) {
        net::Connection* c = pool.at(index);
        if (!c || index == 0) return;
        Drain& d = drainOf(index);
        if (d.active) return;
        if (nextPiece(index, c)) return;
        c->getData();
        if (!c->isConnected()) {
            c->close();
            return;
        }
        if (!d.quiet) {
            d.quiet = new QTimer(q);
            d.quiet->setSingleShot(true);
            d.limit = new QTimer(q);
            d.limit->setSingleShot(true);
            QObject::connect(d.quiet, &QTimer::timeout, q, [this, index] { closeElement(index); });
            QObject::connect(d.limit, &QTimer::timeout, q, [this, index] { closeElement(index); });
        }
        d.active = true;
        // The peer sees the end of the response at once; what it still sends is swallowed until it hangs up.
        c->shutdownSend();
        d.quiet->start(drainQuietMs);
        d.limit->start(drainLimitMs);
    }

    void onClosed(int index) {
        // The peer has read everything and hung up: a draining element is done.
        if (index > 0 && index < int(drains.size()) && drains[size_t(index)].active) closeElement(index);
    }
};

WebServer::WebServer(net::Reactor& reactor, const Settings& settings, db::Connection& catalogue,
                     const RoomTable& rooms, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(this, reactor, settings, catalogue, rooms)) {
    Impl* impl = d.get();
    d->clock.start();
    d->idleSweep = new QTimer(this);
    d->idleSweep->setInterval(kIdleLimitMs / 6);
    connect(d->idleSweep, &QTimer::timeout, this, [impl] { impl->sweepIdle(); });
    d->idleSweep->start();
    connect(&d->pool, &net::ConnectionPool::connectionRequest, this,
            [impl](int index, qintptr requestId) { impl->onConnectionRequest(index, requestId); });
    connect(&d->pool, &net::ConnectionPool::dataArrival, this,
            [impl](int index, qint64 n) { impl->onDataArrival(index, n); });
    connect(&d->pool, &net::ConnectionPool::sendComplete, this,
            [impl](int index) { impl->onSendComplete(index); });
    connect(&d->pool, &net::ConnectionPool::closed, this, [impl](int index) { impl->onClosed(index); });
    connect(&d->pool, &net::ConnectionPool::error, this, [impl](int index, int, const QString&) {
        if (index > 0) impl->closeElement(index);
    });
}

WebServer::~WebServer() = default;

bool WebServer::listen(QString* errorText, int* errorNumber) {
    net::Connection* listener = d->pool.at(0);
    listener->close();
    listener->setLocalPort(quint16(d->settings.webPort));
    return listener->listen(errorText, errorNumber);
}

void WebServer::closeListener() {
    d->pool.at(0)->close();
}

void WebServer::closeAll() {
    for (int i = 0; i <= d->pool.upperBound(); ++i)
        d->closeElement(i);
}

net::ConnectionPool& WebServer::WebWinsock() {
    return d->pool;
}

void WebServer::setIndexLimit(int highestIndex) {
    d->indexLimit = highestIndex;
}

void WebServer::setIdleLimit(int ms) {
    d->idleLimitMs = ms;
    d->idleSweep->setInterval(qMax(10, ms / 6));
}

void WebServer::setDrainTimes(int quietMs, int limitMs) {
    d->drainQuietMs = quietMs;
    d->drainLimitMs = limitMs;
}

} // namespace korvel::roomhost
