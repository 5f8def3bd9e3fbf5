// Counts connections per remote address against a cap.
#pragma once

#include <QHash>
#include <QHostAddress>

namespace korvel::webvoice {

class AddressQuota {
public:
    explicit AddressQuota(int perAddress) : m_limit(perAddress) {}

    // Counts one more connection from address; false (nothing counted) when it already has the most.
    bool acquire(const QHostAddress& address);
    void release(const QHostAddress& address);
    int count(const QHostAddress& address) const;
    int limit() const { return m_limit; }

private:
    static QString key(const QHostAddress& address);
    int m_limit;
    QHash<QString, int> m_counts;
};

} // namespace korvel::webvoice
