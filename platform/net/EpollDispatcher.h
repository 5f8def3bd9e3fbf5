// A Qt event dispatcher whose one wait is epoll_wait on one set: Qt's socket notifiers, a wake-up eventfd
// and, adopted from a reactor, that reactor's sockets, whose events it hands over without a second wait.
#pragma once

#include <QAbstractEventDispatcher>
#include <QtGlobal>
#include <memory>

struct epoll_event;

namespace korvel::net {

// Takes the events a dispatcher read for the sockets a sink put into the dispatcher's set itself.
class EventSink {
public:
    virtual void handle(const epoll_event* events, int count) = 0;

protected:
    ~EventSink() = default;
};

class EpollDispatcher : public QAbstractEventDispatcher {
    Q_OBJECT
public:
    // Set in epoll_event.data.u64 of everything the dispatcher registers; a sink's own data never has it.
    static constexpr quint64 kDispatcherTag = quint64(1) << 63;

    explicit EpollDispatcher(QObject* parent = nullptr);
    ~EpollDispatcher() override;

    // The epoll descriptor for the sink to add its sockets to, or -1 when another sink holds the set.
    // The sink keeps its descriptors out of the set again before releaseSink.
    int adoptSink(EventSink* sink);
    void releaseSink(EventSink* sink);

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    int remainingTime(int timerId) override;
    void wakeUp() override;
    void interrupt() override;

protected:
    void connectNotify(const QMetaMethod& signal) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace korvel::net
