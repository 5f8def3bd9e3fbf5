// Token bucket refill and take.
#include "webvoice/RateBudget.h"

#include <algorithm>

namespace korvel::webvoice {

// Adds the tokens earned since the previous call, capped at the burst, then takes the amount if it
// fits; a clock stepping back adds nothing.
bool RateBudget::take(double amount, qint64 nowMs) {
    if (m_lastMs >= 0 && nowMs > m_lastMs)
        m_tokens = std::min(m_burst, m_tokens + (nowMs - m_lastMs) * m_rate / 1000.0);
    if (m_lastMs < 0 || nowMs > m_lastMs) m_lastMs = nowMs;
    if (amount > m_tokens) return false;
    m_tokens -= amount;
    return true;
}

} // namespace korvel::webvoice
