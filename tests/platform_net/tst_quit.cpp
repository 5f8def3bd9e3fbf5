// A wait nested inside a socket handler ends when the application quits, and later waits do not start.
#include "NetTestSupport.h"

#include "platform/net/EventLoop.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace korvel;
using namespace korvel::net;
using namespace korvel::net::test;

// Checks that a nested waitUntil gives way to application shutdown. A zero timer connects a client
// once exec is running; its bytes raise dataArrival on the server pool, and that handler blocks in
// a wait whose condition never holds. The quit fires during that wait, which has to unwind before
// exec can return and the results be compared.
class TestQuit : public QObject {
    Q_OBJECT
private slots:
    void nestedWaitEndsOnQuit();
};

void TestQuit::nestedWaitEndsOnQuit() {
    Reactor reactor;
    TestServer server(reactor);
    QVERIFY(server.listen());
    QVERIFY(!isQuitting());
    std::unique_ptr<QTcpSocket> client;
    bool waitEnded = false;
    bool quittingSeen = false;
    qint64 waitedMs = -1;
    connect(&server.pool, &ConnectionPool::dataArrival, this, [&](int index, qint64) {
        server.pool.at(index)->getData();
        // Armed before the wait, because the handler cannot get past waitUntil until it ends; the
        // timer has to fire from inside the nested wait.
        QTimer::singleShot(50, this, [] {
#ifdef KORVEL_QUIT_VIA_EXIT
            QCoreApplication::exit(0);
#else
            QCoreApplication::quit();
#endif
        });
        QElapsedTimer t;
        t.start();
        waitUntil([] { return false; }, 20000);
        waitedMs = t.elapsed();
        quittingSeen = isQuitting();
        waitEnded = true;
    });
    QTimer::singleShot(0, this, [&] {
        client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, quint16(server.port));
        connect(client.get(), &QTcpSocket::connected, this, [&] { client->write("#room1"); });
    });
    QTimer::singleShot(30000, this, [] { QCoreApplication::exit(1); }); // safety net only
    const int rc = QCoreApplication::exec();
    QCOMPARE(rc, 0);
    // waitedMs starts at -1, which would pass the bound below, so this check is what proves the
    // handler reached its end.
    QVERIFY(waitEnded);
    QVERIFY(quittingSeen);
    QVERIFY2(waitedMs < 5000, qPrintable(QString::number(waitedMs)));
    QVERIFY(isQuitting());
    // Once quitting, a wait returns at once.
    QElapsedTimer t;
    t.start();
    QVERIFY(!waitUntil([] { return false; }, 5000));
    QVERIFY(t.elapsed() < 1000);
}

KORVEL_NET_TEST_MAIN(TestQuit, KORVEL_ON_EPOLL)
#include "tst_quit.moc"
