// The epoll event dispatcher: one wait per pass for notifiers, timers, wake-ups and a reactor's sockets.
#include "platform/net/EpollDispatcher.h"

#include "platform/net/TimerList.h"

#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvel::net {

namespace {

constexpr int kBatch = 64;
// The eventfd's tag: no descriptor number reaches it.
constexpr quint64 kWakeTag = EpollDispatcher::kDispatcherTag | 0xffffffffu;

qint64 steadyNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

quint32 interestOf(QSocketNotifier::Type type) {
    switch (type) {
    case QSocketNotifier::Read:
        return EPOLLIN;
    case QSocketNotifier::Write:
        return EPOLLOUT;
    case QSocketNotifier::Exception:
        return EPOLLPRI;
    }
    return 0;
}

} // namespace

struct EpollDispatcher::Impl {
    // The notifiers of one descriptor (one per type, as Qt allows); serial tells a reused number apart.
    struct Watch {
        QSocketNotifier* notifiers[3] = {};
        quint32 serial = 0;
        quint32 mask() const {
            quint32 m = 0;
            for (int t = 0; t < 3; ++t) {
                if (notifiers[t]) m |= interestOf(QSocketNotifier::Type(t));
            }
            return m;
        }
    };

    int epfd = -1;
    int wakeFd = -1;
    std::atomic<bool> wakePending{false};
    std::atomic<bool> interrupted{false};
    // Whether awake and aboutToBlock ever had receivers: two emits without any cost a pass more than the
    // rest of its own work.
    std::atomic<bool> awakeWatched{false};
    std::atomic<bool> blockWatched{false};
    EventSink* sink = nullptr;
    QHash<int, Watch> watches;
    quint32 nextSerial = 0;
    TimerList timers;

    void updateWatch(int fd, Watch& w, int op) {
        epoll_event ev{};
        ev.events = w.mask();
        ev.data.u64 = kDispatcherTag | (quint64(w.serial) << 32) | quint32(fd);
        if (::epoll_ctl(epfd, op, fd, &ev) != 0)
            qWarning("EpollDispatcher: epoll_ctl on descriptor %d failed: %s", fd, strerror(errno));
    }

    void takeWakeUp() {
        eventfd_t value;
        ::eventfd_read(wakeFd, &value);
        // Cleared after the read: a wake-up that skipped its write was posted before this point, so the
        // pass that follows sees what it posted.
        wakePending.store(false, std::memory_order_release);
    }

    int activateNotifiers(quint64 tag, quint32 events) {
        const int fd = int(tag & 0x7fffffffu);
        const quint32 serial = quint32(tag >> 32) & 0x7fffffffu;
        int activated = 0;
        const quint32 fault = EPOLLHUP | EPOLLERR;
        const quint32 wants[3] = {EPOLLIN | fault, EPOLLOUT | fault, EPOLLPRI};
        for (int type = 0; type < 3; ++type) {
            if (!(events & wants[type])) continue;
            // Looked up again each time: the previous handler may have removed or replaced the notifier.
            const auto it = watches.constFind(fd);
            if (it == watches.cend() || it->serial != serial) return activated;
            QSocketNotifier* notifier = it->notifiers[type];
            if (!notifier) continue;
            QEvent event(QEvent::SockAct);
            QCoreApplication::sendEvent(notifier, &event);
            ++activated;
        }
        return activated;
    }
};

EpollDispatcher::EpollDispatcher(QObject* parent)
    : QAbstractEventDispatcher(parent), d(std::make_unique<Impl>()) {
    d->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    d->wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (d->epfd < 0 || d->wakeFd < 0) qFatal("EpollDispatcher: no epoll set or eventfd: %s", strerror(errno));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(d->epfd, EPOLL_CTL_ADD, d->wakeFd, &ev) != 0)
        qFatal("EpollDispatcher: cannot watch the eventfd: %s", strerror(errno));
}

EpollDispatcher::~EpollDispatcher() {
    ::close(d->wakeFd);
    ::close(d->epfd);
}

int EpollDispatcher::adoptSink(EventSink* sink) {
    if (d->sink && d->sink != sink) return -1;
    d->sink = sink;
    return d->epfd;
}

void EpollDispatcher::releaseSink(EventSink* sink) {
    if (d->sink == sink) d->sink = nullptr;
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
    d->interrupted.store(false, std::memory_order_relaxed);
    if (d->awakeWatched.load(std::memory_order_relaxed)) emit awake();
    QCoreApplication::sendPostedEvents();

    const bool canWait = (flags & QEventLoop::WaitForMoreEvents) && !d->interrupted.load();
    if (canWait && d->blockWatched.load(std::memory_order_relaxed)) emit aboutToBlock();
    if (d->interrupted.load()) return false;

    const int timeout = canWait ? d->timers.waitMs(steadyNowNs()) : 0;
    int done = 0;
    if (!(flags & QEventLoop::ExcludeSocketNotifiers)) {
        epoll_event events[kBatch];
        const int n = ::epoll_wait(d->epfd, events, kBatch, timeout);
        // The sink's events go first, in one batch; the dispatcher's own are few.
        epoll_event forSink[kBatch];
        epoll_event own[kBatch];
        int sinkCount = 0;
        int ownCount = 0;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 & kDispatcherTag)
                own[ownCount++] = events[i];
            else
                forSink[sinkCount++] = events[i];
        }
        if (sinkCount > 0 && d->sink) {
            d->sink->handle(forSink, sinkCount);
            done += sinkCount;
        }
        // The sink's handlers may have run nested passes since the wait, so every entry is checked against
        // the registrations as they are now.
        for (int i = 0; i < ownCount; ++i) {
            if (own[i].data.u64 == kWakeTag) {
                d->takeWakeUp();
                ++done;
            } else {
                done += d->activateNotifiers(own[i].data.u64, own[i].events);
            }
        }
    } else {
        pollfd p{d->wakeFd, POLLIN, 0};
        if (::poll(&p, 1, timeout) > 0 && (p.revents & POLLIN)) {
            d->takeWakeUp();
            ++done;
        }
    }
    if (!(flags & QEventLoop::X11ExcludeTimers)) {
        done += d->timers.fireDue(steadyNowNs(), [](int id, QObject* object) {
            QTimerEvent event(id);
            QCoreApplication::sendEvent(object, &event);
        });
    }
    return done > 0;
}

void EpollDispatcher::connectNotify(const QMetaMethod& signal) {
    // May run on any thread, with Qt's connection lock held.
    if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::awake))
        d->awakeWatched.store(true, std::memory_order_relaxed);
    else if (signal == QMetaMethod::fromSignal(&QAbstractEventDispatcher::aboutToBlock))
        d->blockWatched.store(true, std::memory_order_relaxed);
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    const int type = int(notifier->type());
    auto it = d->watches.find(fd);
    const bool fresh = it == d->watches.end();
    if (fresh) {
        it = d->watches.insert(fd, Impl::Watch{});
        d->nextSerial = (d->nextSerial + 1) & 0x7fffffffu;
        it->serial = d->nextSerial;
    } else if (it->notifiers[type] && it->notifiers[type] != notifier) {
        qWarning("EpollDispatcher: a second notifier of the same type for descriptor %d", fd);
    }
    it->notifiers[type] = notifier;
    d->updateWatch(fd, *it, fresh ? EPOLL_CTL_ADD : EPOLL_CTL_MOD);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier* notifier) {
    const int fd = int(notifier->socket());
    const auto it = d->watches.find(fd);
    if (it == d->watches.end()) return;
    const int type = int(notifier->type());
    if (it->notifiers[type] != notifier) return;
    it->notifiers[type] = nullptr;
    if (it->mask() == 0) {
        // EBADF when the descriptor was closed first: the kernel has dropped it from the set already.
        ::epoll_ctl(d->epfd, EPOLL_CTL_DEL, fd, nullptr);
        d->watches.erase(it);
    } else {
        d->updateWatch(fd, *it, EPOLL_CTL_MOD);
    }
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) {
    d->timers.add(timerId, interval, timerType, object, steadyNowNs());
}

bool EpollDispatcher::unregisterTimer(int timerId) {
    return d->timers.remove(timerId);
}

bool EpollDispatcher::unregisterTimers(QObject* object) {
    return d->timers.removeAll(object);
}

QList<QAbstractEventDispatcher::TimerInfo> EpollDispatcher::registeredTimers(QObject* object) const {
    return d->timers.timersOf(object);
}

int EpollDispatcher::remainingTime(int timerId) {
    return d->timers.remainingMs(timerId, steadyNowNs());
}

void EpollDispatcher::wakeUp() {
    // One write per wake-up that the loop has not taken yet; callable from any thread.
    if (!d->wakePending.exchange(true, std::memory_order_acq_rel)) ::eventfd_write(d->wakeFd, 1);
}

void EpollDispatcher::interrupt() {
    d->interrupted.store(true);
    wakeUp();
}

} // namespace korvel::net
