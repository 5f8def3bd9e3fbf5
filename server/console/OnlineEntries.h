// The entries of the online users list: one per connected connection, each ending with its index.
#pragma once

#include <QList>
#include <QString>
#include <optional>

namespace korvel::voice {

class ConnectionTable;
struct online_user;

struct OnlineEntry {
    int index = -1;
    QString text;
};

// The record's texts on three lines, then "SOCKET:KV-0000" and the index.
QString onlineEntryText(const online_user& record, int index);

// The connection index an entry names: its last four characters as a whole number.
std::optional<int> entryIndex(const QString& entryText);

// Every connected connection with a record, in ascending index order.
QList<OnlineEntry> onlineEntries(const ConnectionTable& table);

} // namespace korvel::voice
