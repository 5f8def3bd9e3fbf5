// The operation log.
#include "server/OperationLog.h"

#include "server/GeneralDate.h"

namespace korvel::voice {

// Formats each entry with its date, appends it at the back of a bounded deque and announces it,
// while text() joins the held entries from the back.
void OperationLog::write_log(const QString& text) {
    const QString formatted = text + u'(' + generalDateNow() + u')' + QStringLiteral("\r\n");
    m_entries.push_back(formatted);
    // Entry 10001 pushes out the oldest.
    if (m_entries.size() > size_t(kLogKeptEntries)) m_entries.pop_front();
    ++m_written;
    emit entryAdded(formatted);
}

QString OperationLog::text() const {
    QString all;
    qsizetype size = 0;
    for (const QString& e : m_entries)
        size += e.size();
    all.reserve(size);
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it)
        all += *it;
    return all;
}

} // namespace korvel::voice
