// Giving the event loop a turn, and waiting on a condition while it runs.
#pragma once

#include <QtGlobal>
#include <functional>

namespace korvel {

namespace net {
class Reactor;
}

// One turn of the event loop: handles what is pending, never waits.
void doEvents();

// Call before the application object exists: it then runs on Qt's own poll() dispatcher instead of GLib's.
// A server's sockets all sit behind one notifier, so a wake-up is one poll either way, but GLib's pass
// (prepare, query, poll, check, dispatch, each under the context's lock) costs more CPU per wake-up than
// relaying a frame to ten members does.
void usePlainEventDispatcher();

// Call before the application object exists: the main thread then runs on net::EpollDispatcher, whose one
// epoll_wait also serves the reactor's sockets (no notifier, no second wait per wake-up). For programs
// without windows: a window system's events come through its platform plugin's own dispatcher.
void useEpollDispatcher();

// The servers' choice, before the application object exists. Windows need the platform plugin's
// dispatcher for their events; without them one epoll wait serves the main thread. Other threads (and
// the windows' dispatcher) stay off GLib either way.
void useServerEventDispatcher(bool headless);

// Gives the event loop a turn at most once per interval; calls in between return at once. For loops that
// yield after every item (the relays): there a turn costs more than the item, since each one is a system
// call and a point where the scheduler switches away. Work done between turns is unchanged.
// Given a reactor, its own look at the sockets counts as a turn: a relay that starts right after the loop
// handed it its frame needs no turn before its second receiver.
class TurnPacer {
public:
    explicit TurnPacer(int intervalUs = 100, const net::Reactor* reactor = nullptr)
        : m_intervalNs(qint64(intervalUs) * 1000), m_reactor(reactor) {}
    void doEvents();

private:
    qint64 m_intervalNs;
    const net::Reactor* m_reactor;
    qint64 m_lastNs = 0;
};

// Runs the event loop until pred() holds, the application is quitting, or timeoutMs passes (-1 = no limit).
// Returns pred() as it stands at the end. pred is checked after every pass of the loop, before it sleeps;
// it must be cheap and have no side effects. Inside a socket handler nested deeper than
// Reactor::kMaxDeliveryDepth, socket events are not delivered until the stack unwinds, so wait at low depth.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = -1);

// True once the application has begun to quit; every wait ends then. It turns true, and stays true, when
// the application receives its quit request (QCoreApplication::quit() sends QEvent::Quit), emits
// aboutToQuit, is being destroyed, or when QCoreApplication::exit() ended a running waitUntil. The flag
// lives on the application object, so no global state is involved. Without an application it is true.
bool isQuitting();

} // namespace korvel
