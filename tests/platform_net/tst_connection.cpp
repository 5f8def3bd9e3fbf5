// Connection objects, pools and event loop helpers over real loopback sockets, with Qt's sockets as peers.
#include "NetTestSupport.h"

#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/EpollDispatcher.h"
#include "platform/net/EventLoop.h"
#include "platform/net/ListenFailureText.h"
#include "platform/net/Reactor.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel;
using namespace korvel::net;
using namespace korvel::net::test;

namespace {

std::unique_ptr<QTcpSocket> connectClient(int port) {
    auto s = std::make_unique<QTcpSocket>();
    s->connectToHost(QHostAddress::LocalHost, quint16(port));
    if (!s->waitForConnected(5000)) return nullptr;
    return s;
}

// A listening server with `count` Qt clients, client i waited for until it is accepted into element i + 1.
// A failed step fails the running test, so callers return when QTest::currentTestFailed().
struct AcceptedClients {
    Reactor reactor;
    TestServer server{reactor};
    std::vector<std::unique_ptr<QTcpSocket>> clients;

    void open(int count = 1) {
        QVERIFY(server.listen());
        for (int i = 0; i < count; ++i) {
            clients.push_back(connectClient(server.port));
            QVERIFY(clients.back());
            QTRY_COMPARE(server.lastAccepted, i + 1);
        }
    }
    QTcpSocket* client(int i = 0) const { return clients.at(size_t(i)).get(); }
};

QByteArray pattern(qsizetype size) {
    QByteArray b(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        b[i] = char((i * 7 + i / 251) & 0xff);
    return b;
}

} // namespace

class TestConnection : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void listenFailsCleanly_data();
    void listenFailsCleanly();
    void acceptsIntoLowestFreeElement();
    void unacceptedRequestIsClosed();
    void oneArrivalPerRead();
    void arrivalListenerTakesThePoolsArrivals();
    void peerCloseDeliversDataThenClosed();
    void localCloseRaisesNothing();
    void sendCompleteAfterLargeSend();
    void quickSendCompletesOnlyForReceivers_data();
    void quickSendCompletesOnlyForReceivers();
    void sendQueueLimitEndsConnection();
    void shutdownSendEndsDataButKeepsReading_data();
    void shutdownSendEndsDataButKeepsReading();
    void sendLastThenCloseDeliversEverything();
    void sendOnClosedFails();
    void resetRaisesError();
    void sendAfterResetFailsLater();
    void connectionDeletedInsideItsHandler();
    void connectToHost_data();
    void connectToHost();
    void connectRefused();
    void connectToUnknownHost();
    void nestedTurnsStayBounded();
    void ownArrivalNestsInsideHandler();
    void closeInsideNestedTurn();
    void deepTurnDefersEvents();
    void descriptorExhaustionPausesListener();
    void closeWhileResolving();
    void poolLoadAndUnload();
    void waitUntilTimesOut();
    void waitUntilSeesPredicate();
    void turnPacerSpacesTurns();
    void turnPacerCountsTheReactorsLook();
};

void TestConnection::initTestCase() {
    // The same cases run on both dispatchers; make sure this binary runs on the one it is named for.
    QCOMPARE(qobject_cast<EpollDispatcher*>(QCoreApplication::eventDispatcher()) != nullptr, KORVEL_ON_EPOLL);
}

void TestConnection::listenFailsCleanly_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("occupy");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("reason");
    const QString badPort = QString::fromUtf8("端口或地址无效");
    QTest::newRow("zero") << 0 << false << QString("Invalid argument") << int(ErrInvalidArgument) << badPort;
    QTest::newRow("negative") << -5 << false << QString("Invalid argument") << int(ErrInvalidArgument)
                              << badPort;
    QTest::newRow("too large") << 70000 << false << QString("Invalid argument") << int(ErrInvalidArgument)
                               << badPort;
    QTest::newRow("in use") << -1 << true << QString("Address in use") << int(ErrAddressInUse)
                            << QString::fromUtf8("端口已被其他程序占用");
}

void TestConnection::listenFailsCleanly() {
    QFETCH(int, port);
    QFETCH(bool, occupy);
    QFETCH(QString, expected);
    QFETCH(int, number);
    QFETCH(QString, reason);
    QTcpServer other;
    if (occupy) {
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        port = other.serverPort();
    }
    Reactor reactor;
    Connection c(reactor);
    c.setLocalBindAddress("127.0.0.1");
    c.setLocalPort(port);
    QString text;
    int got = 0;
    QVERIFY(!c.listen(&text, &got));
    QVERIFY2(text.contains(expected), qPrintable(text));
    QCOMPARE(got, number);
    // The operator's line names the listener, the port and the reason.
    const QString line = listenFailureLine(QString::fromUtf8("网页服务"), port, got, text);
    QVERIFY2(line.startsWith(QString::fromUtf8("网页服务无法监听端口 %1：").arg(port)), qPrintable(line));
    QVERIFY2(line.contains(reason), qPrintable(line));
    QCOMPARE(c.state(), int(StateClosed));
    QCOMPARE(reactor.socketCount(), 0);
    // The same object listens once it is given a usable port.
    c.setLocalPort(freePort());
    QVERIFY(c.listen(&text));
    QCOMPARE(c.state(), int(StateListening));
    QCOMPARE(reactor.socketCount(), 1);
}

void TestConnection::acceptsIntoLowestFreeElement() {
    AcceptedClients net;
    net.open(3);
    if (QTest::currentTestFailed()) return;
    QCOMPARE(net.server.pool.upperBound(), 3);
    for (int i = 1; i <= 3; ++i)
        QCOMPARE(net.server.pool.at(i)->state(), int(StateConnected));
    QCOMPARE(net.server.pool.at(2)->remotePort(), int(net.clients[1]->localPort()));
    QCOMPARE(net.server.pool.at(2)->remoteHostIP(), QString("127.0.0.1"));
    QCOMPARE(net.server.pool.at(2)->localPort(), net.server.port);

    // Element 2's peer hangs up: the element is left closing and is the next one taken.
    QSignalSpy closed(&net.server.pool, &ConnectionPool::closed);
    net.clients[1]->disconnectFromHost();
    QTRY_COMPARE(closed.count(), 1);
    QCOMPARE(closed.at(0).at(0).toInt(), 2);
    QCOMPARE(net.server.pool.at(2)->state(), int(StateClosing));
    net.server.lastAccepted = -1;
    auto again = connectClient(net.server.port);
    QVERIFY(again);
    QTRY_COMPARE(net.server.lastAccepted, 2);
    QCOMPARE(net.server.pool.upperBound(), 3);
    QCOMPARE(net.server.pool.at(2)->state(), int(StateConnected));

    // All taken: the pool grows by one.
    net.server.lastAccepted = -1;
    auto fourth = connectClient(net.server.port);
    QVERIFY(fourth);
    QTRY_COMPARE(net.server.lastAccepted, 4);
    QCOMPARE(net.reactor.socketCount(), 5);
}

void TestConnection::unacceptedRequestIsClosed() {
    Reactor reactor;
    ConnectionPool pool(reactor);
    pool.at(0)->setLocalBindAddress("127.0.0.1");
    const int port = freePort();
    pool.at(0)->setLocalPort(port);
    QVERIFY(pool.at(0)->listen());
    QSignalSpy requests(&pool, &ConnectionPool::connectionRequest);
    Connection spare(reactor);
    QString text;
    // A request id that was never announced cannot be taken.
    QVERIFY(!spare.accept(12345, &text));
    QVERIFY(!text.isEmpty());

    auto client = connectClient(port);
    QVERIFY(client);
    QTRY_COMPARE(requests.count(), 1);
    // Nobody took it, so the server side went away and the peer sees the connection end.
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    // Announced ids are only valid inside the event.
    QVERIFY(!spare.accept(requests.at(0).at(1).value<qintptr>()));
    QCOMPARE(reactor.socketCount(), 1);
}

void TestConnection::oneArrivalPerRead() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    Connection* c = net.server.pool.at(1);

    QList<qint64> totals;
    QByteArray received;
    connect(c, &Connection::dataArrival, this, [&](qint64 total) {
        totals << total;
        QCOMPARE(c->bytesReceived(), total);
        received += c->getData();
        QCOMPARE(c->bytesReceived(), 0);
    });
    client->write("#room12");
    QTRY_COMPARE(totals.size(), 1);
    QCOMPARE(totals.at(0), 7);
    QCOMPARE(received, QByteArray("#room12"));

    // A large write comes in several reads, each its own event of at most one read's size.
    totals.clear();
    received.clear();
    const QByteArray big = pattern(1000 * 1000);
    client->write(big);
    QTRY_COMPARE(received.size(), big.size());
    QCOMPARE(received, big);
    QVERIFY(totals.size() >= big.size() / (64 * 1024));
    for (qint64 t : totals)
        QVERIFY(t > 0 && t <= 64 * 1024);

    // A handler that leaves the bytes unread sees them added to the next event's total.
    disconnect(c, &Connection::dataArrival, this, nullptr);
    QList<qint64> seen;
    connect(c, &Connection::dataArrival, this, [&](qint64 total) { seen << total; });
    client->write("abc");
    QTRY_COMPARE(seen.size(), 1);
    client->write("defg");
    QTRY_COMPARE(seen.size(), 2);
    QCOMPARE(seen.at(0), 3);
    QCOMPARE(seen.at(1), 7);
    QCOMPARE(c->getData(2), QByteArray("ab"));
    QCOMPARE(c->bytesReceived(), 5);
    QCOMPARE(c->getData(), QByteArray("cdefg"));
}

namespace {
struct RecordingListener final : ArrivalListener {
    explicit RecordingListener(ConnectionPool& pool) : pool(pool) {}
    void onArrival(int index, qint64 total) override {
        QCOMPARE(pool.at(index)->bytesReceived(), total);
        got << qMakePair(index, pool.at(index)->getData());
    }
    ConnectionPool& pool;
    QList<QPair<int, QByteArray>> got;
};
} // namespace

void TestConnection::arrivalListenerTakesThePoolsArrivals() {
    AcceptedClients net;
    net.open(1);
    if (QTest::currentTestFailed()) return;
    ConnectionPool& pool = net.server.pool;
    RecordingListener listener(pool);
    pool.setArrivalListener(&listener);
    // The signal's receivers come after the listener, which has taken the bytes by then.
    struct Seen {
        int index;
        qsizetype listened;
        qint64 unread;
        bool operator==(const Seen&) const = default;
    };
    QList<Seen> signalled;
    connect(&pool, &ConnectionPool::dataArrival, this, [&](int index, qint64) {
        signalled << Seen{index, listener.got.size(), pool.at(index)->bytesReceived()};
    });

    // Elements loaded before and after the setting both report, each with its own index.
    net.clients.push_back(connectClient(net.server.port));
    QVERIFY(net.clients.back());
    QTRY_COMPARE(net.server.lastAccepted, 2);
    net.client(1)->write("two");
    QTRY_COMPARE(listener.got.size(), 1);
    net.client(0)->write("one");
    QTRY_COMPARE(listener.got.size(), 2);
    QCOMPARE(listener.got.at(0), qMakePair(2, QByteArray("two")));
    QCOMPARE(listener.got.at(1), qMakePair(1, QByteArray("one")));
    QVERIFY(signalled == (QList<Seen>{{2, 1, 0}, {1, 2, 0}}));

    // An unloaded element, still in use by whoever holds it, reports on its own signal, not to the pool.
    Connection* two = pool.at(2);
    pool.unload(2);
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    two->connectToHost("127.0.0.1", peer.serverPort());
    QTRY_VERIFY(peer.hasPendingConnections());
    std::unique_ptr<QTcpSocket> far(peer.nextPendingConnection());
    QTRY_COMPARE(two->state(), int(StateConnected));
    QSignalSpy retired(two, &Connection::dataArrival);
    far->write("late");
    QTRY_COMPARE(retired.count(), 1);
    QCOMPARE(listener.got.size(), 2);
    QCOMPARE(signalled.size(), 2);
    two->close();

    // Without a listener the signal alone reports.
    pool.setArrivalListener(nullptr);
    net.client(0)->write("again");
    QTRY_COMPARE(signalled.size(), 3);
    QVERIFY(signalled.at(2) == (Seen{1, 2, 5}));
    QCOMPARE(pool.at(1)->getData(), QByteArray("again"));
}

void TestConnection::peerCloseDeliversDataThenClosed() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    Connection* c = net.server.pool.at(1);
    QStringList order;
    connect(c, &Connection::dataArrival, this,
            [&](qint64) { order << "data:" + QString::fromLatin1(c->getData()); });
    connect(c, &Connection::closed, this, [&] { order << "closed"; });
    client->write("bye");
    client->flush();
    client->disconnectFromHost();
    QTRY_COMPARE(order.size(), 2);
    QCOMPARE(order, QStringList({"data:bye", "closed"}));
    QCOMPARE(c->state(), int(StateClosing));
    QCOMPARE(net.reactor.socketCount(), 1);
    c->close();
    QCOMPARE(c->state(), int(StateClosed));
    QTest::qWait(20);
    QCOMPARE(order.size(), 2);
}

void TestConnection::localCloseRaisesNothing() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    Connection* c = net.server.pool.at(1);
    QSignalSpy closed(c, &Connection::closed);
    QSignalSpy errors(c, &Connection::error);
    QVERIFY(c->sendData("pending"));
    c->close();
    c->close();
    QCOMPARE(c->state(), int(StateClosed));
    QCOMPARE(c->bytesToSend(), 0);
    QTRY_COMPARE(client->state(), QAbstractSocket::UnconnectedState);
    QTest::qWait(20);
    QCOMPARE(closed.count(), 0);
    QCOMPARE(errors.count(), 0);
    Connection never(net.reactor);
    never.close();
    QCOMPARE(never.state(), int(StateClosed));
    QCOMPARE(net.reactor.socketCount(), 1);
}

void TestConnection::sendCompleteAfterLargeSend() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    // Set once accepted, still before the server sends anything.
    client->setReadBufferSize(16 * 1024);
    Connection* c = net.server.pool.at(1);
    QSignalSpy complete(&net.server.pool, &ConnectionPool::sendComplete);

    const QByteArray payload = pattern(8 * 1024 * 1024);
    QVERIFY(c->sendData(payload.left(3 * 1024 * 1024)));
    QVERIFY(c->sendData(payload.mid(3 * 1024 * 1024)));
    // Far more than a socket buffer takes: most of it is queued, and nothing completes inside the call.
    QVERIFY(c->bytesToSend() > 0);
    QCOMPARE(complete.count(), 0);

    QByteArray got;
    QTimer reader;
    connect(&reader, &QTimer::timeout, this, [&] { got += client->read(256 * 1024); });
    reader.start(2);
    QTRY_VERIFY_WITH_TIMEOUT(got.size() == payload.size(), 30000);
    QCOMPARE(got, payload);
    QTRY_COMPARE(complete.count(), 1);
    QCOMPARE(complete.at(0).at(0).toInt(), 1);
    QCOMPARE(c->bytesToSend(), 0);

    // A small send completes at once in the kernel, yet the event still comes later from the loop.
    QVERIFY(c->sendData("x"));
    QCOMPARE(complete.count(), 1);
    QTRY_COMPARE(complete.count(), 2);
}

void TestConnection::quickSendCompletesOnlyForReceivers_data() {
    // c: connect a receiver, d: disconnect it, s: send one byte, l: one turn of the loop
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("completions");
    QTest::newRow("receiver at the send") << "csl" << 1;
    QTest::newRow("receiver gone before the send") << "cdsl" << 0;
    QTest::newRow("receiver only after the send") << "scl" << 0;
    QTest::newRow("gone at the send, back before the loop") << "cdscl" << 0;
    QTest::newRow("receiver back before the send") << "cdcsl" << 1;
    QTest::newRow("two sends, gone between them") << "cslds" << 1;
}

// A send the kernel takes at once raises sendComplete only for those connected to it when it was sent.
void TestConnection::quickSendCompletesOnlyForReceivers() {
    QFETCH(QString, steps);
    QFETCH(int, completions);
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    Connection* c = net.server.pool.at(1);
    int count = 0;
    QMetaObject::Connection receiver;
    for (const QChar step : steps) {
        if (step == 'c') receiver = connect(c, &Connection::sendComplete, this, [&] { ++count; });
        if (step == 'd') disconnect(receiver);
        if (step == 's') QVERIFY(c->sendData("x"));
        if (step == 'l') QCoreApplication::processEvents();
    }
    QTest::qWait(50);
    QCOMPARE(count, completions);
    QTRY_COMPARE(net.client()->bytesAvailable(), qint64(steps.count('s')));
}

// A peer that never reads holds at most the limit in the server's queue; the send that would pass it
// ends the connection with ErrNoBufferSpace, raised from the loop.
void TestConnection::sendQueueLimitEndsConnection() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    Connection* c = net.server.pool.at(1);
    constexpr qint64 kLimit = 64 * 1024;
    c->setSendQueueLimit(kLimit);
    QSignalSpy errors(&net.server.pool, &ConnectionPool::error);
    const QByteArray piece = pattern(4096);
    int accepted = 0;
    bool refused = false;
    // The kernel takes a few MB before the queue starts to fill; bounded so a fault cannot loop forever.
    for (int i = 0; i < 20000 && !refused; ++i) {
        if (c->sendData(piece))
            ++accepted;
        else
            refused = true;
        QVERIFY(c->bytesToSend() <= kLimit);
    }
    QVERIFY(refused);
    QVERIFY(accepted > 0);
    QCOMPARE(errors.count(), 0); // never inside the call
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), 1);
    QCOMPARE(errors.at(0).at(1).toInt(), int(ErrNoBufferSpace));
    QVERIFY(!c->isConnected());
    QCOMPARE(c->bytesToSend(), 0);
    QVERIFY(!c->sendData(piece));
    // The limit stays with the element for its next connection; a queue below it is served as before.
    QCOMPARE(c->sendQueueLimit(), kLimit);
}

void TestConnection::shutdownSendEndsDataButKeepsReading_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("last");
    // Large payloads are still mostly queued when the end is asked for: it must come after the last byte.
    QTest::newRow("sendData, queued") << 4 * 1024 * 1024 << false;
    QTest::newRow("sendLast, queued") << 4 * 1024 * 1024 << true;
    QTest::newRow("sendLast, taken at once") << 1000 << true;
    QTest::newRow("sendLast, nothing") << 0 << true;
}

void TestConnection::shutdownSendEndsDataButKeepsReading() {
    QFETCH(int, size);
    QFETCH(bool, last);
    Reactor reactor;
    TestServer server(reactor);
    QVERIFY(server.listen());
    // A raw peer: Qt's own socket gives up the whole connection at the end of the data.
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    QVERIFY(peer >= 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(server.port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to);
    QTRY_COMPARE(server.lastAccepted, 1);
    Connection* c = server.pool.at(1);

    const QByteArray payload = pattern(size);
    QVERIFY(last ? c->sendLast(payload) : c->sendData(payload));
    if (size > 1024 * 1024) QVERIFY(c->bytesToSend() > 0);
    QVERIFY(c->shutdownSend());

    QByteArray got;
    bool ended = false;
    char buf[65536];
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                 for (;;) {
                                     const ssize_t n = ::recv(peer, buf, sizeof buf, 0);
                                     if (n > 0) got.append(buf, n);
                                     if (n == 0) ended = true;
                                     if (n <= 0) break;
                                 }
                                 return ended;
                             }()),
                             30000);
    QCOMPARE(got, payload);

    // The receiving direction stays open.
    QSignalSpy arrivals(&server.pool, &ConnectionPool::dataArrival);
    QCOMPARE(::send(peer, "late", 4, MSG_NOSIGNAL), ssize_t(4));
    QTRY_VERIFY(arrivals.count() >= 1);
    QCOMPARE(c->getData(), QByteArray("late"));
    ::close(peer);

    c->close();
    QVERIFY(!c->shutdownSend());
    QVERIFY(!c->sendLast("x"));
}

// The bytes held back for the end are not lost when the end is a close: the peer reads all, then the end.
void TestConnection::sendLastThenCloseDeliversEverything() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    Connection* c = net.server.pool.at(1);
    const QByteArray payload = pattern(1000);
    QVERIFY(c->sendLast(payload));
    QCOMPARE(c->bytesToSend(), 0);
    c->close();
    QByteArray got;
    QTRY_VERIFY(((got += client->readAll()), client->state() == QAbstractSocket::UnconnectedState));
    got += client->readAll();
    QCOMPARE(got, payload);
    QCOMPARE(client->error(), QAbstractSocket::RemoteHostClosedError);
}

void TestConnection::sendOnClosedFails() {
    Reactor reactor;
    Connection c(reactor);
    QVERIFY(!c.sendData("nobody"));
    QCOMPARE(c.bytesToSend(), 0);
    QCOMPARE(c.getData(), QByteArray());
}

void TestConnection::resetRaisesError() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    Connection* c = net.server.pool.at(1);
    QSignalSpy errors(&net.server.pool, &ConnectionPool::error);
    QSignalSpy closed(&net.server.pool, &ConnectionPool::closed);
    linger hard{1, 0};
    QVERIFY(::setsockopt(int(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) == 0);
    client->abort();
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), 1);
    QCOMPARE(errors.at(0).at(1).toInt(), int(ErrConnectionReset));
    QVERIFY(!errors.at(0).at(2).toString().isEmpty());
    QCOMPARE(c->state(), int(StateError));
    QCOMPARE(closed.count(), 0);
    QCOMPARE(net.reactor.socketCount(), 1);
}

void TestConnection::sendAfterResetFailsLater() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    Connection* c = net.server.pool.at(1);
    QSignalSpy errors(c, &Connection::error);
    linger hard{1, 0};
    QVERIFY(::setsockopt(int(client->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard) == 0);
    client->abort();
    ::usleep(20000);
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i)
        refused = !c->sendData(QByteArray(1000, 'a'));
    QVERIFY(refused);
    // The failure is reported from the loop, once, not inside sendData.
    QCOMPARE(errors.count(), 0);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), int(ErrConnectionReset));
    QCOMPARE(c->state(), int(StateError));
    QTest::qWait(20);
    QCOMPARE(errors.count(), 1);
    QCOMPARE(net.reactor.socketCount(), 1);
}

void TestConnection::connectionDeletedInsideItsHandler() {
    Reactor reactor;
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    auto* c = new Connection(reactor);
    bool gone = false;
    connect(c, &Connection::destroyed, this, [&] { gone = true; });
    connect(c, &Connection::dataArrival, this, [&](qint64) {
        delete c;
        doEvents();
    });
    c->connectToHost("127.0.0.1", peer.serverPort());
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket* s = peer.nextPendingConnection();
    QTRY_COMPARE(reactor.socketCount(), 1);
    QTRY_COMPARE(c->state(), int(StateConnected));
    s->write("one");
    s->write("two");
    QTRY_VERIFY(gone);
    QCOMPARE(reactor.socketCount(), 0);
    QTRY_COMPARE(s->state(), QAbstractSocket::UnconnectedState);
}

void TestConnection::connectToHost_data() {
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("bindLocal");
    QTest::newRow("numeric") << "127.0.0.1" << false;
    QTest::newRow("name") << "localhost" << false;
    QTest::newRow("local port") << "127.0.0.1" << true;
}

void TestConnection::connectToHost() {
    QFETCH(QString, host);
    QFETCH(bool, bindLocal);
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    Reactor reactor;
    Connection c(reactor);
    const int localPort = bindLocal ? freePort() : 0;
    c.setLocalPort(localPort);
    QSignalSpy connected(&c, &Connection::connected);
    QSignalSpy errors(&c, &Connection::error);
    c.connectToHost(host, peer.serverPort());
    QCOMPARE(connected.count(), 0);
    // A name is looked up first; a numeric address goes straight to connecting.
    QCOMPARE(c.state(), host == "localhost" ? int(StateResolvingHost) : int(StateConnecting));
    QTRY_COMPARE(connected.count(), 1);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(c.state(), int(StateConnected));
    QTRY_VERIFY(peer.hasPendingConnections());
    QTcpSocket* s = peer.nextPendingConnection();
    QCOMPARE(c.localPort(), int(s->peerPort()));
    if (bindLocal) QCOMPARE(c.localPort(), localPort);
    QCOMPARE(c.localIP(), QString("127.0.0.1"));
    QCOMPARE(c.remoteHostIP(), QString("127.0.0.1"));
    QCOMPARE(c.remotePort(), int(peer.serverPort()));

    // Both directions work.
    QVERIFY(c.sendData("#USERLOGIN#"));
    QTRY_COMPARE(s->bytesAvailable(), 11);
    QCOMPARE(s->readAll(), QByteArray("#USERLOGIN#"));
    QSignalSpy arrival(&c, &Connection::dataArrival);
    s->write("#TALK#");
    QTRY_COMPARE(arrival.count(), 1);
    QCOMPARE(c.getData(), QByteArray("#TALK#"));
}

void TestConnection::connectRefused() {
    Reactor reactor;
    Connection c(reactor);
    QSignalSpy errors(&c, &Connection::error);
    QSignalSpy connected(&c, &Connection::connected);
    c.connectToHost("127.0.0.1", freePort());
    QCOMPARE(errors.count(), 0);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), int(ErrConnectionRefused));
    QVERIFY(!errors.at(0).at(1).toString().isEmpty());
    QCOMPARE(c.state(), int(StateError));
    QCOMPARE(connected.count(), 0);
    QCOMPARE(reactor.socketCount(), 0);
    QVERIFY(!c.sendData("x"));

    // A bad port fails the same way, later and not inside the call.
    Connection bad(reactor);
    QSignalSpy badErrors(&bad, &Connection::error);
    bad.connectToHost("127.0.0.1", 0);
    QCOMPARE(badErrors.count(), 0);
    QTRY_COMPARE(badErrors.count(), 1);
    QCOMPARE(badErrors.at(0).at(0).toInt(), int(ErrInvalidArgument));
}

void TestConnection::connectToUnknownHost() {
    Reactor reactor;
    Connection c(reactor);
    QSignalSpy errors(&c, &Connection::error);
    c.connectToHost("no-such-host.invalid", 701);
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10000);
    QCOMPARE(errors.at(0).at(0).toInt(), int(ErrHostNotFound));
    QCOMPARE(c.state(), int(StateError));
}

// Every handler yields, as a relay does: the nesting must stay bounded and every arrival still be delivered.
void TestConnection::nestedTurnsStayBounded() {
    Reactor reactor;
    TestServer server(reactor);
    QVERIFY(server.listen());
    constexpr int kClients = 60;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(connectClient(server.port));
        QVERIFY(clients.back());
    }
    QTRY_COMPARE(reactor.socketCount(), kClients + 1);

    int maxDepth = 0;
    QMap<int, QByteArray> got;
    int events = 0;
    connect(&server.pool, &ConnectionPool::dataArrival, this, [&](int index, qint64 total) {
        ++events;
        maxDepth = std::max(maxDepth, reactor.depth());
        const QByteArray bytes = server.pool.at(index)->getData();
        QCOMPARE(qint64(bytes.size()), total);
        got[index] += bytes;
        doEvents();
        doEvents();
    });
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kClients; ++i) {
            clients[i]->write(QByteArray::number(round) + ":" + QByteArray::number(i) + ";");
            clients[i]->flush();
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(got.size() == kClients, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(got.cbegin(), got.cend(), [](const QByteArray& b) { return b.count(';') == 3; }), 10000);
    QVERIFY2(maxDepth <= Reactor::kMaxDeliveryDepth, qPrintable(QString::number(maxDepth)));
    // Handlers really did nest to the limit, so turns beyond it ran and their events were delivered later.
    QCOMPARE(maxDepth, Reactor::kMaxDeliveryDepth);
    QCOMPARE(reactor.depth(), 0);
    for (auto it = got.cbegin(); it != got.cend(); ++it) {
        const int i = server.pool.at(it.key())->remotePort();
        int client = -1;
        for (int k = 0; k < kClients; ++k) {
            if (clients[k]->localPort() == i) client = k;
        }
        QVERIFY(client >= 0);
        QCOMPARE(it.value(), "0:" + QByteArray::number(client) + ";1:" + QByteArray::number(client) +
                                 ";2:" + QByteArray::number(client) + ";");
    }
}

// A control plays inside an arrival and keeps receiving meanwhile.
void TestConnection::ownArrivalNestsInsideHandler() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    QTcpSocket* client = net.client();
    Connection* c = net.server.pool.at(1);
    QByteArray stored;
    int nestedSeen = 0;
    bool inHandler = false;
    connect(c, &Connection::dataArrival, this, [&](qint64) {
        stored += c->getData();
        if (inHandler) {
            ++nestedSeen;
            return;
        }
        inHandler = true;
        client->write("second");
        client->flush();
        waitUntil([&] { return stored.contains("second"); }, 5000);
        inHandler = false;
    });
    client->write("first");
    QTRY_VERIFY(stored.contains("second"));
    QCOMPARE(stored, QByteArray("firstsecond"));
    QCOMPARE(nestedSeen, 1);
}

// An outer handler still holds a connection that a nested turn closes and reuses.
void TestConnection::closeInsideNestedTurn() {
    AcceptedClients net;
    net.open(2);
    if (QTest::currentTestFailed()) return;
    QTcpSocket* a = net.client(0);
    QTcpSocket* b = net.client(1);
    Connection* first = net.server.pool.at(1);
    bool outerDone = false;
    connect(&net.server.pool, &ConnectionPool::dataArrival, this, [&](int index, qint64) {
        Connection* c = net.server.pool.at(index);
        const QByteArray bytes = c->getData();
        if (bytes == "outer") {
            b->write("kill");
            b->flush();
            waitUntil([&] { return first->state() != StateConnected; }, 5000);
            // The object is still there, closed; using it is harmless.
            QCOMPARE(c->state(), int(StateClosed));
            QVERIFY(!c->sendData("late"));
            QCOMPARE(c->getData(), QByteArray());
            c->close();
            outerDone = true;
        } else if (bytes == "kill") {
            first->close();
            first->close();
        }
    });
    a->write("outer");
    QTRY_VERIFY(outerDone);
    QTRY_COMPARE(a->state(), QAbstractSocket::UnconnectedState);
    // The freed element is taken by the next client.
    net.server.lastAccepted = -1;
    auto c = connectClient(net.server.port);
    QVERIFY(c);
    QTRY_COMPARE(net.server.lastAccepted, 1);
}

// At the depth limit a turn only moves bytes; what it found is delivered, in order, once the stack unwinds.
void TestConnection::deepTurnDefersEvents() {
    AcceptedClients net;
    net.open(2);
    if (QTest::currentTestFailed()) return;
    QTcpSocket* a = net.client(0);
    QTcpSocket* b = net.client(1);
    Connection* ca = net.server.pool.at(1);
    Connection* cb = net.server.pool.at(2);
    QSignalSpy requests(&net.server.pool, &ConnectionPool::connectionRequest);
    QStringList bEvents;
    connect(cb, &Connection::dataArrival, this,
            [&](qint64) { bEvents << QString::fromLatin1(cb->getData()); });
    connect(cb, &Connection::closed, this, [&] { bEvents << "closed"; });

    int arrivalsA = 0;
    bool deepDone = false;
    std::unique_ptr<QTcpSocket> late;
    connect(ca, &Connection::dataArrival, this, [&](qint64) {
        ++arrivalsA;
        ca->getData();
        if (net.reactor.depth() < Reactor::kMaxDeliveryDepth) {
            const int before = arrivalsA;
            a->write("x");
            a->flush();
            waitUntil([&] { return arrivalsA > before; }, 5000);
            return;
        }
        if (deepDone) return;
        late = connectClient(net.server.port);
        b->write("tail");
        b->flush();
        b->disconnectFromHost();
        for (int i = 0; i < 20; ++i) {
            doEvents();
            ::usleep(2000);
        }
        // Nothing was delivered this deep, yet the bytes were read.
        QCOMPARE(requests.count(), 0);
        QVERIFY(bEvents.isEmpty());
        QCOMPARE(cb->bytesReceived(), 4);
        QCOMPARE(net.reactor.depth(), Reactor::kMaxDeliveryDepth);
        deepDone = true;
    });
    a->write("x");
    QTRY_VERIFY(deepDone);
    QTRY_COMPARE(bEvents, QStringList({"tail", "closed"}));
    QTRY_COMPARE(net.server.lastAccepted, 3);
    QCOMPARE(requests.count(), 1);
    QCOMPARE(net.reactor.depth(), 0);
    QVERIFY(late);
}

// With the descriptor table full the listener rests instead of spinning, and accepts again afterwards.
void TestConnection::descriptorExhaustionPausesListener() {
#ifdef __SANITIZE_ADDRESS__
    QSKIP("the sanitizer runtime itself needs descriptors while the table is full");
#endif
    Reactor reactor;
    TestServer server(reactor);
    QVERIFY(server.listen());
    auto client = connectClient(server.port);
    QVERIFY(client);
    rlimit saved{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &saved) == 0);
    const int lowestFreeFd = ::dup(0);
    QVERIFY(lowestFreeFd > 0);
    ::close(lowestFreeFd);
    rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFreeFd);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(400);
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &saved) == 0);
    auto cpuMs = [](const rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
    };
    const double used = cpuMs(after) - cpuMs(before);
    QVERIFY2(used < 0.5 * double(wall.elapsed()), qPrintable(QString("cpu %1 ms").arg(used)));
    QCOMPARE(server.lastAccepted, -1);
    QCOMPARE(server.pool.at(0)->state(), int(StateListening));
    QTRY_COMPARE(server.lastAccepted, 1);
}

void TestConnection::closeWhileResolving() {
    Reactor reactor;
    Connection c(reactor);
    QSignalSpy errors(&c, &Connection::error);
    QSignalSpy connected(&c, &Connection::connected);
    c.connectToHost("localhost", freePort());
    QCOMPARE(c.state(), int(StateResolvingHost));
    c.close();
    QTest::qWait(300);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(c.state(), int(StateClosed));
    QCOMPARE(reactor.socketCount(), 0);
}

void TestConnection::poolLoadAndUnload() {
    Reactor reactor;
    ConnectionPool pool(reactor);
    QCOMPARE(pool.upperBound(), 0);
    QVERIFY(pool.exists(0));
    QVERIFY(!pool.exists(1));
    QCOMPARE(pool.at(1), nullptr);
    QCOMPARE(pool.at(-1), nullptr);
    Connection* five = pool.load(5);
    QVERIFY(five);
    QCOMPARE(pool.load(5), five);
    QCOMPARE(pool.upperBound(), 5);
    for (int i = 1; i < 5; ++i) {
        QVERIFY(!pool.exists(i));
        QCOMPARE(pool.at(i), nullptr);
    }
    QCOMPARE(pool.load(-3), nullptr);

    // An unloaded element stays usable by whoever still holds it, and a new load gives a fresh object.
    QTcpServer peer;
    QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
    Connection* two = pool.load(2);
    QSignalSpy poolConnected(&pool, &ConnectionPool::connected);
    two->connectToHost("127.0.0.1", peer.serverPort());
    QTRY_COMPARE(poolConnected.count(), 1);
    QCOMPARE(poolConnected.at(0).at(0).toInt(), 2);
    pool.unload(2);
    QVERIFY(!pool.exists(2));
    QCOMPARE(two->state(), int(StateClosed));
    QCOMPARE(reactor.socketCount(), 0);
    two->connectToHost("127.0.0.1", peer.serverPort());
    QTRY_COMPARE(two->state(), int(StateConnected));
    QCOMPARE(poolConnected.count(), 1); // no longer part of the pool
    two->close();
    QVERIFY(pool.load(2) != two);
    pool.unload(0);
    QVERIFY(pool.exists(0));
    pool.unload(5);
    pool.unload(2);
    QCOMPARE(pool.upperBound(), 0);
}

void TestConnection::waitUntilTimesOut() {
    QElapsedTimer t;
    t.start();
    QVERIFY(!waitUntil([] { return false; }, 150));
    QVERIFY(t.elapsed() >= 140);
    QVERIFY(t.elapsed() < 2000);
    QVERIFY(!isQuitting());
}

void TestConnection::waitUntilSeesPredicate() {
    bool flag = false;
    QTimer::singleShot(30, this, [&] { flag = true; });
    QElapsedTimer t;
    t.start();
    QVERIFY(waitUntil([&] { return flag; }, 5000));
    QVERIFY(t.elapsed() < 2000);
    // Already true: returns at once without running the loop.
    QVERIFY(waitUntil([] { return true; }, -1));

    // Driven by socket events too.
    Reactor reactor;
    TestServer server(reactor);
    QVERIFY(server.listen());
    auto client = connectClient(server.port);
    QVERIFY(client);
    QVERIFY(waitUntil([&] { return server.lastAccepted == 1; }, 5000));
}

void TestConnection::turnPacerSpacesTurns() {
    int handled = 0;
    auto post = [&] {
        QMetaObject::invokeMethod(
            this, [&] { ++handled; }, Qt::QueuedConnection);
    };

    TurnPacer rare(60'000'000); // a minute: only the first call turns
    post();
    rare.doEvents();
    QCOMPARE(handled, 1);
    post();
    rare.doEvents();
    rare.doEvents();
    QCOMPARE(handled, 1);
    doEvents(); // a plain turn is not paced
    QCOMPARE(handled, 2);

    TurnPacer every(0);
    for (int i = 0; i < 3; ++i) {
        post();
        every.doEvents();
        QCOMPARE(handled, 3 + i);
    }

    TurnPacer short_(2000);
    short_.doEvents();
    post();
    QElapsedTimer t;
    t.start();
    while (handled == 5 && t.elapsed() < 5000)
        short_.doEvents();
    QCOMPARE(handled, 6);
    QVERIFY(t.nsecsElapsed() >= 1'500'000); // the pacer's clock started a moment before this one
}

// A handler that the reactor just ran was handed what had arrived by then: its first paced turn is
// skipped; once the interval has passed since that look, the pacer turns again.
void TestConnection::turnPacerCountsTheReactorsLook() {
    AcceptedClients net;
    net.open();
    if (QTest::currentTestFailed()) return;
    TurnPacer paced(50'000, &net.reactor); // 50 ms
    TurnPacer unaware(50'000);
    int handled = 0;
    int skippedRightAfterLook = -1, unawareTurned = -1;
    QObject::connect(&net.server.pool, &ConnectionPool::dataArrival, &net.server.pool,
                     [&](int index, qint64) {
                         net.server.pool.at(index)->getData();
                         QMetaObject::invokeMethod(
                             &net.server.pool, [&] { ++handled; }, Qt::QueuedConnection);
                         const int before = handled;
                         paced.doEvents();
                         skippedRightAfterLook = handled == before ? 1 : 0;
                         unaware.doEvents();
                         unawareTurned = handled > before ? 1 : 0;
                     });
    net.client()->write("x");
    QTRY_COMPARE(skippedRightAfterLook, 1);
    QCOMPARE(unawareTurned, 1);

    QMetaObject::invokeMethod(
        &net.server.pool, [&] { ++handled; }, Qt::QueuedConnection);
    const int before = handled;
    QTest::qSleep(60);
    paced.doEvents();
    QCOMPARE(handled, before + 1);
}

KORVEL_NET_TEST_MAIN(TestConnection, KORVEL_ON_EPOLL)
#include "tst_connection.moc"
