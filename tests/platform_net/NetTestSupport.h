// Helpers for the socket tests: free loopback ports and a server pool that fills the lowest free element.
#pragma once

#include "platform/net/ConnectionPool.h"
#include "platform/net/EventLoop.h"
#include "platform/net/Reactor.h"

#include <QCoreApplication>
#include <QTest>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace korvel::net::test {

// A port nobody listens on right now (the kernel picks it; the probe is closed again).
inline int freePort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return -1;
    return probe.serverPort();
}

// The way the servers take a request: the first element that is not connected, or a new one.
inline int lowestFree(ConnectionPool& pool) {
    for (int i = 1; i <= pool.upperBound(); ++i) {
        if (!pool.exists(i) || pool.at(i)->state() != StateConnected) return i;
    }
    return pool.upperBound() + 1;
}

// A listening pool on 127.0.0.1 that accepts every request into the lowest free element.
struct TestServer {
    explicit TestServer(Reactor& reactor) : pool(reactor) {
        QObject::connect(&pool, &ConnectionPool::connectionRequest, &pool, [this](int, qintptr id) {
            const int index = lowestFree(pool);
            Connection* c = pool.load(index);
            c->close();
            if (c->accept(id)) lastAccepted = index;
        });
    }
    bool listen() {
        port = freePort();
        pool.at(0)->setLocalBindAddress(QStringLiteral("127.0.0.1"));
        pool.at(0)->setLocalPort(port);
        return pool.at(0)->listen();
    }
    ConnectionPool pool;
    int port = -1;
    int lastAccepted = -1;
};

} // namespace korvel::net::test

// A test main whose application runs on the epoll dispatcher when epoll is true, else on Qt's own.
#define KORVEL_NET_TEST_MAIN(TestClass, epoll)                                                               \
    int main(int argc, char** argv) {                                                                        \
        if (epoll) ::korvel::useEpollDispatcher();                                                           \
        QCoreApplication app(argc, argv);                                                                    \
        TestClass test;                                                                                      \
        QTEST_SET_MAIN_SOURCE_PATH                                                                           \
        return QTest::qExec(&test, argc, argv);                                                              \
    }

#ifdef KORVEL_EPOLL_DISPATCHER
#define KORVEL_ON_EPOLL true
#else
#define KORVEL_ON_EPOLL false
#endif
