// Turns of the Qt event loop, waits that run it, and the application's quitting state.
#include "platform/net/EventLoop.h"

#include "platform/net/EpollDispatcher.h"
#include "platform/net/Reactor.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <ctime>

namespace korvel {

namespace {

constexpr char kWatchProperty[] = "_korvel_quit_watch";

// Lives on the application object (not in a global) and remembers that the application began to quit.
class QuitWatch : public QObject {
public:
    explicit QuitWatch(QCoreApplication* app) : QObject(app) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] { quitting = true; });
        app->installEventFilter(this);
    }
    bool quitting = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // quit() arrives as this event and only ends the outermost loop after every nested wait returns.
        if (event->type() == QEvent::Quit && watched == parent()) quitting = true;
        return false;
    }
};

QuitWatch* quitWatch(QCoreApplication* app) {
    QObject* found = app->property(kWatchProperty).value<QObject*>();
    if (auto* watch = static_cast<QuitWatch*>(found)) return watch;
    auto* watch = new QuitWatch(app);
    app->setProperty(kWatchProperty, QVariant::fromValue<QObject*>(watch));
    return watch;
}

} // namespace

void doEvents() {
    if (!QCoreApplication::instance()) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void usePlainEventDispatcher() {
    // Read by QtCore and by the platform plugins when they create the dispatcher.
    qputenv("QT_NO_GLIB", "1");
}

void useEpollDispatcher() {
    QCoreApplication::setEventDispatcher(new net::EpollDispatcher);
}

void useServerEventDispatcher(bool headless) {
    usePlainEventDispatcher();
    if (headless) useEpollDispatcher();
}

void TurnPacer::doEvents() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const qint64 now = qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    const qint64 last = m_reactor ? std::max(m_lastNs, m_reactor->lastLookNs()) : m_lastNs;
    if (now - last < m_intervalNs) return;
    korvel::doEvents();
    // Measured from the end of the turn: a long nested handler does not earn the next turn at once.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    m_lastNs = qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool waitUntil(const std::function<bool()>& pred, int timeoutMs) {
    if (pred()) return true;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || timeoutMs == 0 || isQuitting()) return pred();
    QuitWatch* watch = quitWatch(app);
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) return pred();

    // A loop of our own, so that QCoreApplication::exit() ends it like every other running loop.
    QEventLoop loop;
    bool ownStop = false;
    auto stop = [&] {
        if (ownStop) return;
        ownStop = true;
        loop.quit();
    };
    // Checked once per loop iteration, before the dispatcher would sleep: no polling, no busy wait.
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &loop, [&] {
        if (pred() || isQuitting()) stop();
    });
    QTimer timer;
    if (timeoutMs > 0) {
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, &loop, stop);
        timer.start(timeoutMs);
    }
    loop.exec();
    if (!ownStop) watch->quitting = true;
    return pred();
}

bool isQuitting() {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QCoreApplication::closingDown()) return true;
    return quitWatch(app)->quitting;
}

} // namespace korvel
