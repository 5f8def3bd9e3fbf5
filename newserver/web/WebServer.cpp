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
#include <cstring>
#include <unistd.h>
#include <vector>

namespace korvel::roomhost {

namespace {

// Reads one piece of a file onto `out`: at most `limit` bytes, or one byte more than the file should
// still hold, so that a short read that matches what was left shows the end without another read.
// Returns the bytes read (-1 on failure); *atEnd when the file is known to be done.
qsizetype readPiece(int fd, qint64 expectedLeft, qsizetype limit, QByteArray* out, bool* atEnd) {
    const qsizetype asked = expectedLeft >= 0 && expectedLeft < limit ? qsizetype(expectedLeft) + 1 : limit;
    const qsizetype at = out->size();
    out->resize(at + asked);
    ssize_t n;
    do {
        n = ::read(fd, out->data() + at, size_t(asked));
    } while (n < 0 && errno == EINTR);
    out->resize(at + (n > 0 ? n : 0));
    *atEnd = n == 0 || (n > 0 && n < asked && n == expectedLeft);
    return n;
}

bool startsWithNoCase(const char* text, qsizetype length, const char* prefix) {
    const qsizetype n = qsizetype(std::strlen(prefix));
    return length >= n && qstrnicmp(text, prefix, n) == 0;
}

// A request that has all its bytes: the arrival ends with the blank line that ends its head, and the
// head announces no body. Whatever the peer sends after it belongs to no request, so the connection may
// close right after the answer without turning unread bytes into a reset.
bool requestIsWhole(const QByteArray& bytes) {
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0 || end + 4 != bytes.size()) return false;
    qsizetype line = bytes.indexOf("\r\n") + 2;
    while (line < end + 2) {
        const qsizetype next = bytes.indexOf("\r\n", line);
        const char* text = bytes.constData() + line;
        const qsizetype length = next - line;
        if (startsWithNoCase(text, length, "transfer-encoding:")) return false;
        if (startsWithNoCase(text, length, "content-length:") &&
            QByteArray(text + 15, length - 15).trimmed() != "0")
            return false;
        line = next + 2;
    }
    return true;
}

} // namespace

struct WebServer::Impl {
    Impl(WebServer* owner, net::Reactor& reactor, const Settings& s, db::Connection& catalogue,
         const RoomTable& rooms)
        : q(owner), settings(s), pool(reactor, owner), refuser(reactor, owner), service(s, catalogue, rooms) {
    }

    static constexpr qsizetype kFilePiece = 64 * 1024;

    // What an element is doing with its response. After a response an element may stay open for a short
    // while and swallow what the peer still sends, so that unread request bytes never turn the close into
    // a reset that cuts the response short.
    struct Element {
        int fileFd = -1;            // a file body still being sent, piece by piece
        qint64 fileLeft = 0;        // what the file should still hold, from its size when opened
        bool finishing = false;     // the whole response is with the connection, its end asked for
        bool closeWhenSent = false; // the request was whole: close once the response is out
        bool draining = false;
        QTimer* quiet = nullptr;
        QTimer* limit = nullptr;
        // When the connection last took a byte or sent one, and how much it had taken then.
        qint64 lastProgressMs = 0;
        qint64 sentAtProgress = 0;
    };

    // Collects the pieces of one response and hands them to the connection in one send when the handler
    // is done: a send per head line would cost a system call and a packet each.
    class Sink : public ResponseSink {
    public:
        // Room for the head and a small file, so that they are collected without growing the buffer.
        Sink(Impl& owner, int index, net::Connection& c) : m_owner(owner), m_index(index), m_c(c) {
            m_out.reserve(4096);
        }

        bool isEstablished() const override { return !m_closed && m_c.isConnected(); }
        bool sendText(const QString& text) override { return sendBytes(text::encode(text)); }
        bool sendBytes(const QByteArray& bytes) override {
            if (!isEstablished()) return false;
            m_out += bytes;
            return true;
        }
        // What was sent before the failure still goes out; then the connection ends at once.
        void close() override {
            m_closed = true;
            if (!m_out.isEmpty() && m_c.isConnected()) m_c.sendData(m_out);
            m_owner.closeElement(m_index);
        }
        // The head and the first piece go out together; the rest follows as the queue drains.
        bool sendFile(int fd, qint64 size) override {
            if (!isEstablished()) {
                ::close(fd);
                return false;
            }
            m_out.reserve(m_out.size() + qsizetype(qMin<qint64>(size + 1, kFilePiece)));
            bool atEnd = false;
            const qsizetype got = readPiece(fd, size, kFilePiece, &m_out, &atEnd);
            if (got < 0 || atEnd) {
                ::close(fd);
                return got >= 0;
            }
            Element& e = m_owner.elementOf(m_index);
            e.fileFd = fd;
            e.fileLeft = size - got;
            return true;
        }

        // The handler is done: the response, or its first part, goes to the connection.
        void finish() {
            if (m_closed || !m_c.isConnected()) return;
            if (m_owner.elementOf(m_index).fileFd >= 0) {
                if (!m_c.sendData(m_out)) m_owner.closeElement(m_index);
                return;
            }
            m_owner.finishResponse(m_index, m_c, m_out);
        }

    private:
        Impl& m_owner;
        int m_index;
        net::Connection& m_c;
        QByteArray m_out;
        bool m_closed = false;
    };

    WebServer* q;
    const Settings& settings;
    net::ConnectionPool pool;
    net::Connection refuser;
    WebService service;
    std::vector<Element> elements;
    int indexLimit = 32767;
    int drainQuietMs = 50;
    int drainLimitMs = 2000;
    int idleLimitMs = WebServer::kIdleLimitMs;
    QElapsedTimer clock;
    QTimer* idleSweep = nullptr;

    Element& elementOf(int index) {
        if (size_t(index) >= elements.size()) elements.resize(size_t(index) + 1);
        return elements[size_t(index)];
    }

    void resetElement(int index) {
        if (size_t(index) >= elements.size()) return;
        Element& e = elements[size_t(index)];
        e.draining = false;
        e.finishing = false;
        e.closeWhenSent = false;
        if (e.quiet) e.quiet->stop();
        if (e.limit) e.limit->stop();
        if (e.fileFd >= 0) {
            ::close(e.fileFd);
            e.fileFd = -1;
        }
    }

    void noteProgress(int index) {
        Element& e = elementOf(index);
        e.lastProgressMs = clock.elapsed();
        net::Connection* c = pool.at(index);
        e.sentAtProgress = c ? c->bytesSent() : 0;
    }

    // A connection that has taken nothing and sent nothing for the idle limit holds an element (and a
    // descriptor) for nobody: it is closed.
    void sweepIdle() {
        const qint64 now = clock.elapsed();
        for (int i = 1; i <= pool.upperBound() && size_t(i) < elements.size(); ++i) {
            net::Connection* c = pool.at(i);
            if (!c || !c->isConnected()) continue;
            Element& e = elements[size_t(i)];
            if (c->bytesSent() != e.sentAtProgress) {
                e.sentAtProgress = c->bytesSent();
                e.lastProgressMs = now;
            } else if (now - e.lastProgressMs >= idleLimitMs) {
                closeElement(i);
            }
        }
    }

    // The last bytes of a response: they and the end of the data leave together. A whole request's
    // connection then closes at once; one that may still get bytes ends its sending side and swallows
    // them first.
    void finishResponse(int index, net::Connection& c, const QByteArray& last) {
        Element& e = elementOf(index);
        if (!c.sendLast(last) || (!e.closeWhenSent && !c.shutdownSend())) {
            closeElement(index);
            return;
        }
        e.finishing = true;
        if (c.bytesToSend() == 0) responseSent(index, c);
    }

    void responseSent(int index, net::Connection& c) {
        if (elementOf(index).closeWhenSent) {
            closeElement(index);
            return;
        }
        startDrain(index, c);
    }

    void startDrain(int index, net::Connection& c) {
        Element& e = elementOf(index);
        c.getData();
        if (!e.quiet) {
            e.quiet = new QTimer(q);
            e.quiet->setSingleShot(true);
            e.limit = new QTimer(q);
            e.limit->setSingleShot(true);
            QObject::connect(e.quiet, &QTimer::timeout, q, [this, index] { closeElement(index); });
            QObject::connect(e.limit, &QTimer::timeout, q, [this, index] { closeElement(index); });
        }
        e.draining = true;
        e.quiet->start(drainQuietMs);
        e.limit->start(drainLimitMs);
    }

    // The queue ran empty while a file is being sent: the next piece, the last one with the end.
    void nextPiece(int index, net::Connection& c) {
        Element& e = elementOf(index);
        QByteArray piece;
        bool atEnd = false;
        const qsizetype got = readPiece(e.fileFd, e.fileLeft, kFilePiece, &piece, &atEnd);
        if (got < 0) {
            closeElement(index);
            return;
        }
        e.fileLeft -= got;
        if (!atEnd) {
            if (!c.sendData(piece)) closeElement(index);
            return;
        }
        ::close(e.fileFd);
        e.fileFd = -1;
        finishResponse(index, c, piece);
    }

    void closeElement(int index) {
        resetElement(index);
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
        Element& e = elementOf(index);
        if (e.draining) {
            e.quiet->start(drainQuietMs);
            return;
        }
        // One request per connection: what arrives while a response goes out is not answered.
        if (bytes.isEmpty() || e.fileFd >= 0 || e.finishing) return;
        e.closeWhenSent = requestIsWhole(bytes);
        Sink sink(*this, index, *c);
        service.HandleRequest(text::decode(bytes), sink);
        sink.finish();
    }

    void onSendComplete(int index) {
        net::Connection* c = pool.at(index);
        if (!c || index == 0 || !c->isConnected()) return;
        Element& e = elementOf(index);
        if (e.draining) return;
        if (e.fileFd >= 0) {
            nextPiece(index, *c);
            return;
        }
        if (e.finishing) responseSent(index, *c);
    }

    void onClosed(int index) {
        if (index <= 0 || size_t(index) >= elements.size()) return;
        const Element& e = elements[size_t(index)];
        // The peer has read everything and hung up: an element that was done or draining is free.
        if (e.draining || e.finishing) {
            closeElement(index);
            return;
        }
        // The peer ended the data in the middle of a file: the file is let go, and the element stays
        // closing until it is chosen again.
        if (e.fileFd >= 0) resetElement(index);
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
