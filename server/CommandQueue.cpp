// The command queue.
#include "server/CommandQueue.h"

#include "server/ConnectionTable.h"
#include "server/ManagementDatabase.h"
#include "server/Register.h"
#include "server/WireProtocol.h"

#include <QSqlQuery>
#include <QVariant>
#include <utility>
#include <vector>

namespace korvel::voice {

// Carries out the commands queued in table cmd by calling the register. process_commands copies
// the batch, splits each text into head and tail, and acts only when queuedIndex accepts the tail
// and the head, in any letter case, is one of two known words.
std::optional<int> queuedIndex(const QString& tail) {
    const QString digits = tail.trimmed();
    // Five digits at most keep toInt from overflowing: "00012" gives 12, while "3001" passes here
    // and fails the kMaxIndex test.
    if (digits.isEmpty() || digits.size() > 5) return std::nullopt;
    for (QChar c : digits)
        if (c < u'0' || c > u'9') return std::nullopt;
    const int index = digits.toInt();
    if (index > kMaxIndex) return std::nullopt;
    return index;
}

void CommandQueue::process_commands() {
    QSqlQuery rows = m_db.makeQuery();
    if (!m_db.select(rows, QStringLiteral("select * from cmd order by id"))) return;
    // Read the whole batch first: a logout writes to the same connection while this result is open.
    std::vector<std::pair<QVariant, QString>> batch;
    while (rows.next())
        batch.emplace_back(rows.value(QStringLiteral("id")), rows.value(QStringLiteral("cmd")).toString());
    rows.finish();

    for (const auto& [id, text] : batch) {
        const CommandParts parts = splitCommand(text);
        const QString head = parts.head.toUpper();
        const std::optional<int> index = queuedIndex(parts.tail);
        if (index && head == QLatin1String("#KICK#"))
            m_register.user_logout(*index);
        else if (index && head == QLatin1String("#CLOSEMIC#"))
            m_register.close_mic(*index);
        // Rows that matched nothing are deleted too, or each later call would read them again.
        m_db.execute(QStringLiteral("delete from cmd where id=?"), {id});
    }
}

} // namespace korvel::voice
