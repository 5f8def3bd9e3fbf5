// The dispatcher's timer list on a clock the test moves by hand.
#include "platform/net/TimerList.h"

#include <QObject>
#include <QTest>

#include <vector>

using namespace korvel::net;

namespace {

// Drives a timer list with explicit clock readings, so deadlines, rounding and re-arming can be
// compared exactly without sleeping. The tests register timers at a chosen time, hand fireDue a
// later time and a callback, then compare the ids that fired and the time left. Clock readings are
// in nanoseconds while intervals and waits are in milliseconds, hence this factor. Each test
// builds its own list and owners, so no state passes between them.
constexpr qint64 kMs = 1'000'000;

struct Fired {
    std::vector<int> ids;
    // The callback captures this, so the Fired object must outlive each pass that uses it; ids
    // pile up across passes that share one object.
    std::function<void(int, QObject*)> fn() {
        return [this](int id, QObject*) { ids.push_back(id); };
    }
};

} // namespace

class TestTimerList : public QObject {
    Q_OBJECT
private slots:
    void effectiveInterval_data();
    void effectiveInterval();
    void dueInDeadlineOrder();
    void scheduleKeepsPaceAndSkipsWhatItMissed();
    void waitAndRemaining();
    void handlersChangeTheList();
    void runningTimerIsNotFiredByNestedPass();
    void zeroTimerFiresOncePerPass();
};

void TestTimerList::effectiveInterval_data() {
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("expected");
    QTest::newRow("precise keeps ms") << 1234 << int(Qt::PreciseTimer) << 1234;
    QTest::newRow("coarse keeps ms") << 1234 << int(Qt::CoarseTimer) << 1234;
    QTest::newRow("very coarse rounds down") << 1499 << int(Qt::VeryCoarseTimer) << 1000;
    QTest::newRow("very coarse rounds up") << 2500 << int(Qt::VeryCoarseTimer) << 3000;
    // Rounding to the nearest second would turn 300 into 0, a timer due on each pass, so a short
    // interval is kept as it is.
    QTest::newRow("very coarse below a second") << 300 << int(Qt::VeryCoarseTimer) << 300;
    QTest::newRow("zero") << 0 << int(Qt::CoarseTimer) << 0;
}

void TestTimerList::effectiveInterval() {
    QFETCH(int, interval);
    QFETCH(int, type);
    QFETCH(int, expected);
    TimerList list;
    QObject owner;
    list.add(7, interval, Qt::TimerType(type), &owner, 0);
    const auto infos = list.timersOf(&owner);
    QCOMPARE(infos.size(), 1);
    QCOMPARE(infos.at(0).timerId, 7);
    QCOMPARE(infos.at(0).interval, expected);
    QCOMPARE(list.remainingMs(7, 0), expected);
    Fired f;
    // One nanosecond before the deadline nothing may fire. In the zero row this passes -1, just
    // before a deadline of 0.
    QCOMPARE(list.fireDue(qint64(expected) * kMs - 1, f.fn()), 0);
    QCOMPARE(list.fireDue(qint64(expected) * kMs, f.fn()), 1);
}

void TestTimerList::dueInDeadlineOrder() {
    TimerList list;
    QObject a, b;
    list.add(1, 30, Qt::PreciseTimer, &a, 0);
    list.add(2, 10, Qt::PreciseTimer, &b, 0);
    list.add(3, 30, Qt::PreciseTimer, &b, 0); // same deadline as 1: registration order
    list.add(4, 50, Qt::PreciseTimer, &a, 0);
    Fired f;
    QCOMPARE(list.fireDue(40 * kMs, f.fn()), 3);
    QCOMPARE(f.ids, (std::vector<int>{2, 1, 3}));
    // Firing does not unregister a timer: 2 and 3 have both fired and are still listed for b.
    QCOMPARE(list.timersOf(&b).size(), 2);
    QVERIFY(list.removeAll(&b));
    QVERIFY(!list.removeAll(&b));
    QCOMPARE(list.timersOf(&b).size(), 0);
    QCOMPARE(list.timersOf(&a).size(), 2);
    QVERIFY(list.remove(4));
    QVERIFY(!list.remove(4));
    QCOMPARE(list.remainingMs(4, 0), -1);
}

void TestTimerList::scheduleKeepsPaceAndSkipsWhatItMissed() {
    TimerList list;
    QObject o;
    list.add(1, 100, Qt::PreciseTimer, &o, 0);
    Fired f;
    // Fired 3 ms late: the next deadline stays on the 100 ms grid.
    QCOMPARE(list.fireDue(103 * kMs, f.fn()), 1);
    // The deadline moves from 100 to 200, not to 203, which leaves 200 - 103 = 97.
    QCOMPARE(list.remainingMs(1, 103 * kMs), 97);
    // Late by more than an interval: one firing, then a full interval from now, no burst.
    QCOMPARE(list.fireDue(450 * kMs, f.fn()), 1);
    QCOMPARE(list.fireDue(450 * kMs, f.fn()), 0);
    // The deadline of 200 was missed by 250, so the next one is 450 + 100 = 550 rather than 500 on
    // the old grid.
    QCOMPARE(list.remainingMs(1, 450 * kMs), 100);
    QCOMPARE(f.ids.size(), size_t(2));
}

void TestTimerList::waitAndRemaining() {
    TimerList list;
    QObject o;
    // -1 means there is no timer to wait for, as distinct from 0, which means one is already due.
    QCOMPARE(list.waitMs(0), -1);
    list.add(1, 20, Qt::PreciseTimer, &o, 0);
    list.add(2, 5, Qt::PreciseTimer, &o, 0);
    QCOMPARE(list.waitMs(0), 5);
    // Rounded up, so a sleep of that length ends with the timer due.
    QCOMPARE(list.waitMs(kMs / 2), 5);
    // 999,999 ns are left before the 5 ms deadline, and the part millisecond counts as a whole
    // one.
    QCOMPARE(list.remainingMs(2, 4 * kMs + 1), 1);
    QCOMPARE(list.waitMs(5 * kMs), 0);
    // An overdue timer reports 0, never a negative number, so it cannot be mistaken for the -1 of
    // an unknown id.
    QCOMPARE(list.remainingMs(2, 9 * kMs), 0);
}

void TestTimerList::handlersChangeTheList() {
    TimerList list;
    QObject o;
    list.add(1, 10, Qt::PreciseTimer, &o, 0);
    list.add(2, 10, Qt::PreciseTimer, &o, 0);
    list.add(3, 10, Qt::PreciseTimer, &o, 0);
    std::vector<int> ids;
    const int fired = list.fireDue(10 * kMs, [&](int id, QObject*) {
        ids.push_back(id);
        if (id == 1) {
            list.remove(2);                                  // due, removed before its turn
            list.add(4, 0, Qt::PreciseTimer, &o, 10 * kMs);  // added during the pass: waits for the next
            list.remove(1);                                  // its own timer, inside its handler
            list.add(1, 50, Qt::PreciseTimer, &o, 10 * kMs); // and started again under the same id
        }
    });
    QCOMPARE(fired, 2);
    QCOMPARE(ids, (std::vector<int>{1, 3}));
    // The re-added timer is due at 10 + 50 = 60; finishing the old firing of id 1 must not
    // overwrite that new deadline.
    QCOMPARE(list.remainingMs(1, 10 * kMs), 50);
    QCOMPARE(list.remainingMs(2, 10 * kMs), -1);
    ids.clear();
    // Only 4 is due now: 3 has moved on to 20 and the new 1 waits until 60.
    QCOMPARE(list.fireDue(10 * kMs, [&](int id, QObject*) { ids.push_back(id); }), 1);
    QCOMPARE(ids, std::vector<int>{4});
}

void TestTimerList::runningTimerIsNotFiredByNestedPass() {
    TimerList list;
    QObject o;
    list.add(1, 10, Qt::PreciseTimer, &o, 0);
    list.add(2, 100, Qt::PreciseTimer, &o, 0);
    std::vector<int> nested;
    // waitMs can itself return -1, so -2 marks a handler that never ran.
    int waitInside = -2;
    QCOMPARE(list.fireDue(25 * kMs,
                          [&](int id, QObject*) {
                              QCOMPARE(id, 1);
                              // Nested passes while 1's handler runs: 1 is overdue again (next deadline 35
                              // ms) but must neither fire nor keep the pass from sleeping until 2 is due.
                              waitInside = list.waitMs(40 * kMs);
                              list.fireDue(110 * kMs, [&](int inner, QObject*) { nested.push_back(inner); });
                          }),
             1);
    // Timer 1 is skipped while its handler runs, so the wait is for timer 2: 100 - 40 = 60.
    QCOMPARE(waitInside, 60);
    QCOMPARE(nested, std::vector<int>{2});
    Fired f;
    // With its handler finished, 1 may fire again; 2 stays quiet because the nested pass at 110
    // already moved it to 200.
    QCOMPARE(list.fireDue(110 * kMs, f.fn()), 1);
    QCOMPARE(f.ids, std::vector<int>{1});
}

void TestTimerList::zeroTimerFiresOncePerPass() {
    TimerList list;
    QObject o;
    list.add(1, 0, Qt::CoarseTimer, &o, 0);
    for (int pass = 1; pass <= 3; ++pass) {
        Fired f;
        QCOMPARE(list.fireDue(qint64(pass) * kMs, f.fn()), 1);
        // The timer is due again at once, yet the pass above returned after one firing; looping
        // until nothing was due would never end.
        QCOMPARE(list.waitMs(qint64(pass) * kMs), 0);
    }
}

QTEST_APPLESS_MAIN(TestTimerList)
#include "tst_timerlist.moc"
