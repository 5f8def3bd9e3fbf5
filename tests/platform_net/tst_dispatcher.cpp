// The epoll dispatcher as the application's event dispatcher: timers, posted events, notifiers, wake-ups.
#include "NetTestSupport.h"

#include "platform/net/EpollDispatcher.h"
#include "platform/net/EventLoop.h"
#include "platform/net/Reactor.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>
#include <QTimerEvent>

#include <memory>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace korvel;
using namespace korvel::net;
using namespace korvel::net::test;

namespace {

EpollDispatcher* dispatcher() {
    return qobject_cast<EpollDispatcher*>(QCoreApplication::eventDispatcher());
}

// Qt Test's own wait, so that these checks do not lean on waitUntil, which is under test here too.
bool runUntil(const std::function<bool()>& done, int limitMs = 5000) {
    return QTest::qWaitFor(done, limitMs);
}

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
    ~SocketPair() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
};

// Two timers of its own; what its handler does to the other one is the case under test.
class TwoTimers : public QObject {
public:
    enum Action { KillOther, DeleteOther, KillSelf };
    TwoTimers(Action action, TwoTimers* other = nullptr) : other(other), m_action(action) {}
    TwoTimers* other;
    int fired = 0;
    int timerId = 0;

protected:
    void timerEvent(QTimerEvent* e) override {
        ++fired;
        QCOMPARE(e->timerId(), timerId);
        if (!other) return;
        if (m_action == KillOther) other->killTimer(other->timerId);
        if (m_action == DeleteOther) delete other;
        killTimer(timerId);
        other = nullptr;
    }

private:
    Action m_action;
};

} // namespace

class TestDispatcher : public QObject {
    Q_OBJECT
private slots:
    void installed();
    void singleShotAndRepeating();
    void timersFireInDeadlineOrder();
    void remainingTime();
    void handlerChangesOtherTimer_data();
    void handlerChangesOtherTimer();
    void postedEventsAndDeleteLater();
    void awakeAndAboutToBlockReachReceivers();
    void socketNotifierReadAndWrite();
    void notifierHangUp();
    void excludeSocketNotifiers();
    void zeroTimerDoesNotStarveSockets();
    void blockingWaitEndsFromAnotherThread_data();
    void blockingWaitEndsFromAnotherThread();
    void waitUntilWithTimeout();
    void reactorJoinsTheSet();
};

void TestDispatcher::installed() {
    QVERIFY(dispatcher());
}

void TestDispatcher::singleShotAndRepeating() {
    int once = 0;
    int repeated = 0;
    QTimer::singleShot(20, this, [&] { ++once; });
    QTimer repeating;
    repeating.setInterval(5);
    connect(&repeating, &QTimer::timeout, this, [&] { ++repeated; });
    repeating.start();
    QVERIFY(runUntil([&] { return once == 1 && repeated >= 10; }));
    const int now = repeated;
    QVERIFY(runUntil([&] { return repeated >= now + 5; }));
    QCOMPARE(once, 1);
    repeating.stop();
    const int stopped = repeated;
    QTest::qWait(30);
    QCOMPARE(repeated, stopped);
}

void TestDispatcher::timersFireInDeadlineOrder() {
    for (Qt::TimerType type : {Qt::PreciseTimer, Qt::CoarseTimer}) {
        QStringList order;
        QTimer late, early;
        late.setSingleShot(true);
        early.setSingleShot(true);
        late.setTimerType(type);
        early.setTimerType(type);
        connect(&late, &QTimer::timeout, this, [&] { order << "late"; });
        connect(&early, &QTimer::timeout, this, [&] { order << "early"; });
        late.start(40);
        early.start(10);
        // Even when both are overdue by the time the loop looks, the earlier deadline goes first.
        ::usleep(50'000);
        QVERIFY(runUntil([&] { return order.size() == 2; }));
        QCOMPARE(order, QStringList({"early", "late"}));
    }
}

void TestDispatcher::remainingTime() {
    QTimer t;
    t.start(1000);
    const int left = dispatcher()->remainingTime(t.timerId());
    QVERIFY2(left > 900 && left <= 1000, qPrintable(QString::number(left)));
    QCOMPARE(t.remainingTime(), dispatcher()->remainingTime(t.timerId()));
    const auto infos = dispatcher()->registeredTimers(&t);
    QCOMPARE(infos.size(), 1);
    QCOMPARE(infos.at(0).interval, 1000);
    const int id = t.timerId();
    t.stop();
    QCOMPARE(dispatcher()->remainingTime(id), -1);
    QVERIFY(dispatcher()->registeredTimers(&t).isEmpty());
}

void TestDispatcher::handlerChangesOtherTimer_data() {
    QTest::addColumn<int>("action");
    QTest::newRow("kills the other timer") << int(TwoTimers::KillOther);
    QTest::newRow("deletes the other timer's object") << int(TwoTimers::DeleteOther);
    QTest::newRow("kills only itself") << int(TwoTimers::KillSelf);
}

// Both timers are due in the same pass; the first handler's change must hold for the second.
void TestDispatcher::handlerChangesOtherTimer() {
    QFETCH(int, action);
    auto* second = new TwoTimers(TwoTimers::Action(action));
    QPointer<QObject> secondAlive(second);
    TwoTimers first(TwoTimers::Action(action), second);
    first.timerId = first.startTimer(5, Qt::PreciseTimer);
    second->timerId = second->startTimer(5, Qt::PreciseTimer);
    ::usleep(20'000);
    QCoreApplication::processEvents();
    QCOMPARE(first.fired, 1);
    if (action == TwoTimers::DeleteOther) {
        QVERIFY(secondAlive.isNull());
    } else {
        QCOMPARE(second->fired, action == TwoTimers::KillSelf ? 1 : 0);
        // The first killed its own timer; the second's stays killed or keeps going, as asked.
        QTest::qWait(30);
        QCOMPARE(first.fired, 1);
        if (action == TwoTimers::KillOther)
            QCOMPARE(second->fired, 0);
        else
            QVERIFY(second->fired > 1);
        delete second;
    }
}

void TestDispatcher::awakeAndAboutToBlockReachReceivers() {
    // Emitted only once somebody listens: a receiver connected late still hears every pass.
    int awake = 0;
    int blocking = 0;
    auto a = connect(dispatcher(), &QAbstractEventDispatcher::awake, this, [&] { ++awake; });
    auto b = connect(dispatcher(), &QAbstractEventDispatcher::aboutToBlock, this, [&] { ++blocking; });
    int fired = 0;
    QEventLoop loop;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&] {
        if (++fired == 5) loop.quit();
    });
    timer.start(5);
    QTimer::singleShot(5000, &loop, [&] { loop.exit(1); });
    QCOMPARE(loop.exec(), 0);
    disconnect(a);
    disconnect(b);
    // At least one waiting pass per firing, and every waiting pass woke first.
    QVERIFY2(blocking >= 5, qPrintable(QString::number(blocking)));
    QVERIFY2(awake >= blocking, qPrintable(QStringLiteral("%1 %2").arg(awake).arg(blocking)));
}

void TestDispatcher::postedEventsAndDeleteLater() {
    // A chain of posts, each from the previous one's handler: only the loop's own wake-ups carry it on.
    QEventLoop loop;
    int chain = 0;
    std::function<void()> next = [&] {
        if (++chain < 100)
            QMetaObject::invokeMethod(this, next, Qt::QueuedConnection);
        else
            loop.quit();
    };
    QMetaObject::invokeMethod(this, next, Qt::QueuedConnection);
    QTimer::singleShot(5000, &loop, [&] { loop.exit(1); });
    QCOMPARE(loop.exec(), 0);
    QCOMPARE(chain, 100);

    // deleteLater from a handler inside a running loop is carried out by that loop.
    QEventLoop second;
    auto* doomed = new QObject;
    bool destroyed = false;
    connect(doomed, &QObject::destroyed, this, [&] {
        destroyed = true;
        second.quit();
    });
    QTimer::singleShot(10, doomed, &QObject::deleteLater);
    QTimer::singleShot(5000, &second, [&] { second.exit(1); });
    QCOMPARE(second.exec(), 0);
    QVERIFY(destroyed);
}

void TestDispatcher::socketNotifierReadAndWrite() {
    SocketPair p;
    QVERIFY(p.fd[0] >= 0);
    QSocketNotifier readable(p.fd[0], QSocketNotifier::Read);
    QSocketNotifier writable(p.fd[0], QSocketNotifier::Write);
    QByteArray got;
    int writes = 0;
    connect(&readable, &QSocketNotifier::activated, this, [&] {
        char buf[64];
        const ssize_t n = ::read(p.fd[0], buf, sizeof buf);
        if (n > 0) got.append(buf, n);
    });
    connect(&writable, &QSocketNotifier::activated, this, [&] {
        ++writes;
        writable.setEnabled(false);
    });
    QVERIFY(runUntil([&] { return writes == 1; }));
    QVERIFY(got.isEmpty());
    QCOMPARE(::write(p.fd[1], "ping", 4), 4);
    QVERIFY(runUntil([&] { return got == "ping"; }));

    // A disabled read notifier hears nothing; enabled again, it gets what waited.
    readable.setEnabled(false);
    QCOMPARE(::write(p.fd[1], "pong", 4), 4);
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(got, QByteArray("ping"));
    QCOMPARE(writes, 1);
    readable.setEnabled(true);
    QVERIFY(runUntil([&] { return got == "pingpong"; }));
    writable.setEnabled(true);
    QVERIFY(runUntil([&] { return writes == 2; }));
}

void TestDispatcher::notifierHangUp() {
    SocketPair p;
    QSocketNotifier readable(p.fd[0], QSocketNotifier::Read);
    bool eof = false;
    connect(&readable, &QSocketNotifier::activated, this, [&] {
        char c;
        if (::read(p.fd[0], &c, 1) == 0) {
            eof = true;
            readable.setEnabled(false);
        }
    });
    ::close(p.fd[1]);
    p.fd[1] = -1;
    QVERIFY(runUntil([&] { return eof; }));
}

void TestDispatcher::excludeSocketNotifiers() {
    SocketPair p;
    QSocketNotifier readable(p.fd[0], QSocketNotifier::Read);
    int activations = 0;
    connect(&readable, &QSocketNotifier::activated, this, [&] {
        ++activations;
        char buf[16];
        (void)::read(p.fd[0], buf, sizeof buf);
    });
    QCoreApplication::processEvents();
    QVERIFY(!dispatcher()->processEvents(QEventLoop::AllEvents));
    QCOMPARE(::write(p.fd[1], "x", 1), 1);
    QVERIFY(!dispatcher()->processEvents(QEventLoop::ExcludeSocketNotifiers));
    // Waiting while notifiers are excluded still ends with a timer, and still leaves the socket alone.
    bool ticked = false;
    QTimer::singleShot(10, this, [&] { ticked = true; });
    QElapsedTimer t;
    t.start();
    while (!ticked && t.elapsed() < 5000)
        dispatcher()->processEvents(QEventLoop::ExcludeSocketNotifiers | QEventLoop::WaitForMoreEvents);
    QVERIFY(ticked);
    QCOMPARE(activations, 0);
    QVERIFY(dispatcher()->processEvents(QEventLoop::AllEvents));
    QCOMPARE(activations, 1);
}

void TestDispatcher::zeroTimerDoesNotStarveSockets() {
    SocketPair p;
    QSocketNotifier readable(p.fd[0], QSocketNotifier::Read);
    int reads = 0;
    connect(&readable, &QSocketNotifier::activated, this, [&] {
        char buf[16];
        if (::read(p.fd[0], buf, sizeof buf) > 0) ++reads;
    });
    QTimer zero;
    zero.setInterval(0);
    int ticks = 0;
    connect(&zero, &QTimer::timeout, this, [&] {
        ++ticks;
        // Written from the timer itself: a loop that only ran zero timers would never read it.
        if (ticks == 3) (void)::write(p.fd[1], "x", 1);
    });
    zero.start();
    QVERIFY(runUntil([&] { return reads == 1; }));
    QVERIFY(ticks >= 3);
    zero.stop();
}

void TestDispatcher::blockingWaitEndsFromAnotherThread_data() {
    QTest::addColumn<int>("how");
    QTest::newRow("wakeUp") << 0;
    QTest::newRow("interrupt") << 1;
    QTest::newRow("postEvent") << 2;
}

void TestDispatcher::blockingWaitEndsFromAnotherThread() {
    QFETCH(int, how);
    QCoreApplication::processEvents(); // nothing left over from earlier cases
    bool posted = false;
    QObject receiver;
    // Only a safety net: were the wake-up lost, the wait would last this long and the check below fail.
    QTimer safety;
    safety.setSingleShot(true);
    safety.start(10000);
    EpollDispatcher* d = dispatcher();
    std::thread other([&] {
        ::usleep(50'000);
        if (how == 0) d->wakeUp();
        if (how == 1) d->interrupt();
        if (how == 2)
            QMetaObject::invokeMethod(
                &receiver, [&] { posted = true; }, Qt::QueuedConnection);
    });
    QElapsedTimer t;
    t.start();
    d->processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 waited = t.elapsed();
    other.join();
    QVERIFY2(waited >= 40 && waited < 5000, qPrintable(QString::number(waited)));
    if (how == 2) {
        // Posted events are sent at the start of a pass, so the next one delivers it.
        QCoreApplication::processEvents();
        QVERIFY(posted);
    }
}

void TestDispatcher::waitUntilWithTimeout() {
    QElapsedTimer t;
    t.start();
    QVERIFY(!waitUntil([] { return false; }, 100));
    QVERIFY2(t.elapsed() >= 95 && t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    bool flag = false;
    QTimer::singleShot(30, this, [&] { flag = true; });
    t.restart();
    QVERIFY(waitUntil([&] { return flag; }, 5000));
    QVERIFY(t.elapsed() < 4000);
}

// The reactor's sockets join the dispatcher's set: no notifier of its own. A second reactor at the same time
// falls back to its own set; once the first goes, the next one joins again.
void TestDispatcher::reactorJoinsTheSet() {
    auto echoWorks = [](Reactor& reactor) {
        TestServer server(reactor);
        if (!server.listen()) return false;
        QByteArray got;
        QObject::connect(&server.pool, &ConnectionPool::dataArrival, &server.pool,
                         [&](int index, qint64) { got += server.pool.at(index)->getData(); });
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, quint16(server.port));
        if (!client.waitForConnected(5000)) return false;
        client.write("hello");
        return runUntil([&] { return got == "hello"; });
    };
    {
        auto first = std::make_unique<Reactor>();
        QVERIFY(first->findChildren<QSocketNotifier*>().isEmpty());
        Reactor second;
        QCOMPARE(second.findChildren<QSocketNotifier*>().size(), 1);
        QVERIFY(echoWorks(*first));
        QVERIFY(echoWorks(second));
        first.reset();
        Reactor third;
        QVERIFY(third.findChildren<QSocketNotifier*>().isEmpty());
        QVERIFY(echoWorks(third));
    }
}

KORVEL_NET_TEST_MAIN(TestDispatcher, true)

#include "tst_dispatcher.moc"
