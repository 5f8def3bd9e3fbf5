// The retry and exit policy for listeners of headless servers, with a scripted attempt and short waits.
#include "platform/process/ListenRetry.h"

#include <QElapsedTimer>
#include <QTest>

using namespace korvel;

// These tests drive a ListenRetry with a lambda that stands for the listen call and counts how
// often it runs, so the counter shows when attempts happen. The retry cases need the Qt event
// loop, which the QTRY macros and qWait run between the checks. A hook records exits instead of
// letting them end the test process.
class TestListenRetry : public QObject {
    Q_OBJECT
private slots:
    void scheduleDoublesToItsCap_data();
    void scheduleDoublesToItsCap();
    void retriesUntilTheListenSucceeds();
    void exitEndsWithFailureStatusOnceTheLoopRuns();
    void successNeedsNoRetryNorExit();
};

void TestListenRetry::scheduleDoublesToItsCap_data() {
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("delayMs");
    QTest::newRow("first") << 1 << 2000;
    QTest::newRow("second") << 2 << 4000;
    QTest::newRow("third") << 3 << 8000;
    // Plain doubling would give 2000 * 2 * 2 * 2 = 16000 here, so this is the first row the cap
    // changes.
    QTest::newRow("fourth reaches the cap") << 4 << 10000;
    // Doubling 2000 this many times goes far beyond an int, so the cap must hold without the full
    // product being computed.
    QTest::newRow("much later") << 5000 << 10000;
}

void TestListenRetry::scheduleDoublesToItsCap() {
    QFETCH(int, failures);
    QFETCH(int, delayMs);
    QCOMPARE(ListenRetry::delayAfter(failures), delayMs);
}

void TestListenRetry::retriesUntilTheListenSucceeds() {
    int calls = 0;
    // The counter goes up before the comparison, so calls 1 to 3 fail and the fourth succeeds.
    ListenRetry retry(ListenRetry::Policy::Retry, [&calls] { return ++calls >= 4; });
    retry.setDelays(20, 40);
    int exits = 0;
    retry.setExitHook([&exits](int) { ++exits; });
    QElapsedTimer clock;
    clock.start();
    retry.start();
    QCOMPARE(calls, 1); // the first attempt runs at once
    QVERIFY(!retry.listening());
    QVERIFY(retry.retryScheduled());
    QTRY_VERIFY_WITH_TIMEOUT(retry.listening(), 5000);
    QCOMPARE(calls, 4);
    // 20 + 40 + 40 ms of waits at least: the attempts did not spin.
    QVERIFY2(clock.elapsed() >= 100, qPrintable(QString::number(clock.elapsed())));
    // Success clears the three failures, so a later loss starts again from the shortest wait.
    QCOMPARE(retry.failures(), 0);
    QVERIFY(!retry.retryScheduled());
    // Longer than the 40 ms cap, so a retry left pending would show up as a fifth call.
    QTest::qWait(100);
    QCOMPARE(calls, 4);
    QCOMPARE(exits, 0);

    // A listener lost later is tried again on the same schedule.
    calls = 2;
    // From 2, the attempt made inside restart() counts to 3 and fails; the scheduled one counts to
    // 4 and succeeds.
    retry.restart();
    QCOMPARE(calls, 3);
    QVERIFY(retry.retryScheduled());
    QTRY_VERIFY_WITH_TIMEOUT(retry.listening(), 5000);
    QCOMPARE(calls, 4);
}

void TestListenRetry::exitEndsWithFailureStatusOnceTheLoopRuns() {
    int calls = 0;
    ListenRetry retry(ListenRetry::Policy::Exit, [&calls] {
        ++calls;
        return false;
    });
    QList<int> statuses;
    retry.setExitHook([&statuses](int status) { statuses << status; });
    retry.start();
    QCOMPARE(calls, 1);
    QVERIFY(statuses.isEmpty()); // not inside start(): the loop is not running yet in a real start-up
    QTRY_COMPARE(statuses, QList<int>{ListenRetry::kExitStatus});
    QVERIFY(ListenRetry::kExitStatus != 0);
    QVERIFY(!retry.retryScheduled());
    // Gives a wrongly scheduled retry time to run before the count is checked again.
    QTest::qWait(50);
    QCOMPARE(calls, 1);
}

void TestListenRetry::successNeedsNoRetryNorExit() {
    for (ListenRetry::Policy policy : {ListenRetry::Policy::Retry, ListenRetry::Policy::Exit}) {
        ListenRetry retry(policy, [] { return true; });
        int exits = 0;
        retry.setExitHook([&exits](int) { ++exits; });
        retry.start();
        QVERIFY(retry.listening());
        QVERIFY(!retry.retryScheduled());
        // An exit is reported from the event loop and not from start(), so the loop must run
        // before the zero means anything.
        QTest::qWait(20);
        QCOMPARE(exits, 0);
    }
}

QTEST_GUILESS_MAIN(TestListenRetry)
#include "tst_listenretry.moc"
