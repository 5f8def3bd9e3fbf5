// The entries of the online users list.
#include "server/console/OnlineEntries.h"

#include "server/ConnectionTable.h"
#include "server/console/WholeNumber.h"

namespace korvel::voice {

// Builds the list's texts from connection records and reads the index back from them. The index
// must stay at the very end, behind its zeros, because entryIndex looks only there.
QString onlineEntryText(const online_user& record, int index) {
    return QStringLiteral("用户名:") + record.name + u'\n' + QStringLiteral("IP：") + record.remoteip + u':' +
           record.remoteport + u'\n' + QStringLiteral("所在房间:") + record.roomid + u'\n' +
           QStringLiteral("SOCKET:KV-0000") + QString::number(index);
}

std::optional<int> entryIndex(const QString& entryText) {
    if (entryText.size() < 4) return std::nullopt;
    // Index 12 ends the text as "KV-000012"; the last four characters, "0012", read as 12.
    const auto n = wholeNumber(entryText.right(4));
    if (!n) return std::nullopt;
    return int(*n);
}

QList<OnlineEntry> onlineEntries(const ConnectionTable& table) {
    QList<OnlineEntry> entries;
    const int size = table.poolSize();
    for (int index = 0; index < size; ++index) {
        // Slots without a record are skipped before record() is called.
        if (!table.hasRecord(index) || !table.isConnected(index)) continue;
        entries.append({index, onlineEntryText(table.record(index), index)});
    }
    return entries;
}

} // namespace korvel::voice
