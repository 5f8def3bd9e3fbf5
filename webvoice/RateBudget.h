// A token bucket: how much a peer may send over time, with a burst allowance.
#pragma once

#include <QtGlobal>

namespace korvel::webvoice {

class RateBudget {
public:
    // perSecond units flow in; at most burst are held.
    RateBudget(double perSecond, double burst) : m_rate(perSecond), m_burst(burst), m_tokens(burst) {}

    // Takes amount if the budget holds it at nowMs (a monotonic clock); false leaves the budget as it was.
    bool take(double amount, qint64 nowMs);

private:
    double m_rate;
    double m_burst;
    double m_tokens;
    qint64 m_lastMs = -1;
};

} // namespace korvel::webvoice
