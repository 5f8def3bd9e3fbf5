// Retry schedule and exit policy for listeners of headless servers.
#include "platform/process/ListenRetry.h"

#include <QCoreApplication>
#include <QTimer>

namespace korvel {

ListenRetry::ListenRetry(Policy policy, std::function<bool()> attempt, QObject* parent)
    : QObject(parent), m_policy(policy), m_attempt(std::move(attempt)),
      m_exit([](int status) { QCoreApplication::exit(status); }), m_timer(new QTimer(this)) {
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &ListenRetry::attemptNow);
}

// Doubling stops once the delay reaches maxMs, so a long run of failures cannot overflow it. With
// the defaults, failures = 4 goes 2000, 4000, 8000, 16000 and is cut to 10000.
int ListenRetry::delayAfter(int failures, int firstMs, int maxMs) {
    qint64 delay = firstMs;
    for (int i = 1; i < failures && delay < maxMs; ++i)
        delay *= 2;
    return int(qMin<qint64>(delay, maxMs));
}

void ListenRetry::setDelays(int firstMs, int maxMs) {
    m_firstMs = firstMs;
    m_maxMs = maxMs;
}

bool ListenRetry::retryScheduled() const {
    return m_timer->isActive();
}

void ListenRetry::start() {
    m_failures = 0;
    attemptNow();
}

void ListenRetry::restart() {
    // A pending retry already covers the lost listener; attempting here as well would raise the
    // failure count and lengthen the wait when several listeners report errors together.
    if (m_timer->isActive()) return;
    m_listening = false;
    attemptNow();
}

void ListenRetry::attemptNow() {
    m_listening = m_attempt();
    // Slots see the new listening() but still the old failures(), since the count changes below.
    emit attempted(m_listening);
    if (m_listening) {
        m_failures = 0;
        return;
    }
    ++m_failures;
    if (m_policy == Policy::Exit) {
        // Queued: the first attempt runs before the loop does, and an exit() then would be lost.
        QMetaObject::invokeMethod(
            this, [this] { m_exit(kExitStatus); }, Qt::QueuedConnection);
        return;
    }
    // The timer is single-shot because each failure needs its own, usually longer, wait.
    m_timer->start(delayAfter(m_failures, m_firstMs, m_maxMs));
}

} // namespace korvel
