// The timers of one event dispatcher.
#include "platform/net/TimerList.h"

#include <algorithm>
#include <climits>
#include <vector>

namespace korvel::net {

namespace {

constexpr qint64 kNsPerMs = 1'000'000;

qint64 effectiveInterval(qint64 intervalMs, Qt::TimerType type) {
    if (type == Qt::VeryCoarseTimer && intervalMs >= 1000) return (intervalMs + 500) / 1000 * 1000;
    return std::max<qint64>(intervalMs, 0);
}

} // namespace

void TimerList::schedule(Timer& t, qint64 deadlineNs) {
    t.key.deadlineNs = deadlineNs;
    t.key.seq = ++m_seq;
    m_byDeadline.insert(t.key);
}

void TimerList::add(int id, qint64 intervalMs, Qt::TimerType type, QObject* object, qint64 nowNs) {
    remove(id);
    Timer t{effectiveInterval(intervalMs, type), type, object, Key{0, 0, id}};
    Timer& stored = m_byId.emplace(id, t).first->second;
    schedule(stored, nowNs + stored.intervalMs * kNsPerMs);
}

bool TimerList::remove(int id) {
    const auto it = m_byId.find(id);
    if (it == m_byId.end()) return false;
    m_byDeadline.erase(it->second.key);
    m_byId.erase(it);
    return true;
}

bool TimerList::removeAll(QObject* object) {
    bool any = false;
    for (auto it = m_byId.begin(); it != m_byId.end();) {
        if (it->second.object == object) {
            m_byDeadline.erase(it->second.key);
            it = m_byId.erase(it);
            any = true;
        } else {
            ++it;
        }
    }
    return any;
}

QList<QAbstractEventDispatcher::TimerInfo> TimerList::timersOf(QObject* object) const {
    QList<QAbstractEventDispatcher::TimerInfo> list;
    for (const auto& [id, t] : m_byId) {
        if (t.object == object) list.append({id, int(t.intervalMs), t.type});
    }
    return list;
}

int TimerList::remainingMs(int id, qint64 nowNs) const {
    const auto it = m_byId.find(id);
    if (it == m_byId.end()) return -1;
    const qint64 left = it->second.key.deadlineNs - nowNs;
    return left <= 0 ? 0 : int((left + kNsPerMs - 1) / kNsPerMs);
}

int TimerList::waitMs(qint64 nowNs) const {
    // A timer whose handler runs cannot fire in a nested pass, so it must not keep that pass awake.
    for (const Key& k : m_byDeadline) {
        if (m_byId.at(k.id).running) continue;
        const qint64 left = k.deadlineNs - nowNs;
        if (left <= 0) return 0;
        return int(std::min<qint64>((left + kNsPerMs - 1) / kNsPerMs, INT_MAX));
    }
    return -1;
}

int TimerList::fireDue(qint64 nowNs, const std::function<void(int, QObject*)>& fire) {
    // The list is fixed before the first handler runs: those handlers change the set under our feet.
    std::vector<Key> due;
    for (const Key& k : m_byDeadline) {
        if (k.deadlineNs > nowNs) break;
        due.push_back(k);
    }
    int fired = 0;
    for (const Key& k : due) {
        auto it = m_byId.find(k.id);
        // Gone, restarted (a new key) or still in its handler further up the stack.
        if (it == m_byId.end() || it->second.key.seq != k.seq || it->second.running) continue;
        Timer& t = it->second;
        m_byDeadline.erase(t.key);
        // The next deadline follows the schedule; a timer that fell behind by more than one interval skips
        // what it missed instead of firing in a burst.
        qint64 next = t.key.deadlineNs + t.intervalMs * kNsPerMs;
        if (next <= nowNs) next = nowNs + t.intervalMs * kNsPerMs;
        schedule(t, next);
        t.running = true;
        QObject* object = t.object;
        ++fired;
        fire(k.id, object);
        // The handler may have removed it, or restarted it under the same id.
        it = m_byId.find(k.id);
        if (it != m_byId.end()) it->second.running = false;
    }
    return fired;
}

} // namespace korvel::net
