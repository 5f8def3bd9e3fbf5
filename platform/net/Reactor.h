// One epoll set for all sockets of a program, fed into Qt's loop by a single QSocketNotifier; on an
// EpollDispatcher the sockets join the dispatcher's own set instead (the reactor must not outlive it).
#pragma once

#include <QObject>
#include <memory>

namespace korvel::net {

class Connection;

class Reactor : public QObject {
    Q_OBJECT
public:
    explicit Reactor(QObject* parent = nullptr);
    ~Reactor() override;

    // How deeply socket event handlers are nested right now (0 outside any handler).
    int depth() const;
    // Beyond this depth a turn only moves bytes; the events it finds are delivered as the stack unwinds.
    static constexpr int kMaxDeliveryDepth = 8;

    // Number of sockets currently registered (listeners and connections).
    int socketCount() const;

    // When the reactor last looked at its sockets (steady clock, nanoseconds; 0 before the first look).
    // The handlers it then ran were handed what had arrived by that moment.
    qint64 lastLookNs() const;

private:
    friend class Connection;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace korvel::net
