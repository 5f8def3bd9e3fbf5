// The timers of one event dispatcher: deadlines on the steady clock, due timers in deadline order.
#pragma once

#include <QAbstractEventDispatcher>
#include <QList>
#include <QtGlobal>
#include <functional>
#include <set>
#include <unordered_map>

class QObject;

namespace korvel::net {

class TimerList {
public:
    // Precise and coarse timers keep their interval in milliseconds; very coarse ones of a second or more
    // are rounded to whole seconds (below a second they behave as coarse ones).
    void add(int id, qint64 intervalMs, Qt::TimerType type, QObject* object, qint64 nowNs);
    bool remove(int id);
    bool removeAll(QObject* object);
    QList<QAbstractEventDispatcher::TimerInfo> timersOf(QObject* object) const;
    // Milliseconds until the timer is due (0 when overdue), -1 for an unknown timer.
    int remainingMs(int id, qint64 nowNs) const;
    // How long a dispatcher may sleep: -1 without timers, 0 when one is due, else whole milliseconds
    // rounded up, so that the timer is due when the sleep ends.
    int waitMs(qint64 nowNs) const;
    // Calls fire(id, object) for every timer due at nowNs, earliest deadline first, each at most once.
    // fire may add and remove timers and run nested passes; a timer whose handler is still running is not
    // fired again by them, and timers added meanwhile wait for a later pass. Returns how many fired.
    int fireDue(qint64 nowNs, const std::function<void(int, QObject*)>& fire);
    bool isEmpty() const { return m_byId.empty(); }

private:
    struct Key {
        qint64 deadlineNs;
        quint64 seq;
        int id;
        bool operator<(const Key& o) const {
            return deadlineNs != o.deadlineNs ? deadlineNs < o.deadlineNs : seq < o.seq;
        }
    };
    struct Timer {
        qint64 intervalMs;
        Qt::TimerType type;
        QObject* object;
        Key key;
        bool running = false; // its handler is on the stack
    };
    void schedule(Timer& t, qint64 deadlineNs);

    std::unordered_map<int, Timer> m_byId;
    std::set<Key> m_byDeadline;
    quint64 m_seq = 0;
};

} // namespace korvel::net
