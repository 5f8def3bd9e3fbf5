// The WebWinsock pool: accepting, one request per arrival, and a graceful close after each response.
#include "newserver/web/WebServer.h"

#include "newserver/RoomTable.h"
#include "newserver/Settings.h"
#include "newserver/web/ResponseSink.h"
#include "newserver/web/WebService.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/text/CodePage.h"

#include <QTimer>
#include <vector>

namespace korvel::roomhost {

namespace {

// Collects the pieces of one response and hands them to the connection in one send when the handler is
// done (or closes): a send per head line would cost a system call and a packet each.
class ElementSink : public ResponseSink {
public:
    explicit ElementSink(net::Connection& c) : m_c(c) {}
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

private:
    void flush() {
        if (m_out.isEmpty()) return;
        if (!m_c.sendData(m_out)) m_c.close();
        m_out.clear();
    }

    net::Connection& m_c;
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
        if (!c->accept(requestId)) c->close();
    }

    void onDataArrival(int index, qint64) {
        net::Connection* c = pool.at(index);
        if (!c || index == 0) return;
        const QByteArray bytes = c->getData();
        if (index < int(drains.size()) && drains[size_t(index)].active) {
            drains[size_t(index)].quiet->start(drainQuietMs);
            return;
        }
        if (bytes.isEmpty()) return;
        ElementSink sink(*c);
        service.HandleRequest(text::decode(bytes), sink);
    }

    void onSendComplete(int index) {
        net::Connection* c = pool.at(index);
        if (!c || index == 0) return;
        Drain& d = drainOf(index);
        if (d.active) return;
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

void WebServer::setDrainTimes(int quietMs, int limitMs) {
    d->drainQuietMs = quietMs;
    d->drainLimitMs = limitMs;
}

} // namespace korvel::roomhost
