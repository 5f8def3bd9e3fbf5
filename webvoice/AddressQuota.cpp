// Per-address counts; an IPv4 peer seen through an IPv6 socket counts as the same address.
#include "webvoice/AddressQuota.h"

namespace korvel::webvoice {

QString AddressQuota::key(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

bool AddressQuota::acquire(const QHostAddress& address) {
    int& n = m_counts[key(address)];
    if (n >= m_limit) {
        if (n == 0) m_counts.remove(key(address));
        return false;
    }
    ++n;
    return true;
}

void AddressQuota::release(const QHostAddress& address) {
    const QString k = key(address);
    auto it = m_counts.find(k);
    if (it == m_counts.end()) return;
    if (--*it <= 0) m_counts.erase(it);
}

int AddressQuota::count(const QHostAddress& address) const {
    return m_counts.value(key(address), 0);
}

} // namespace korvel::webvoice
