// Room table operations: joining, leaving and the text form of a room's member list.
#include "newserver/RoomTable.h"

#include <QStringList>
#include <algorithm>

namespace korvel::roomhost {

QString RoomSlot::UserList() const {
    QStringList parts;
    parts.reserve(qsizetype(members.size()));
    for (qint16 m : members)
        parts.append(QString::number(m));
    return parts.join(QLatin1Char('|'));
}

void RoomTable::reset(int highestRoomId) {
    m_slots.assign(size_t(std::max(highestRoomId, -1) + 1), RoomSlot{});
}

void RoomTable::AddMember(int room, int index) {
    RoomSlot& s = slot(room);
    // The count is 16-bit; it cannot pass 500 members in practice, but never wrap it.
    if (s.UserNum < 32767) ++s.UserNum;
    s.members.push_back(qint16(index));
}

void RoomTable::RemoveMember(int room, int index) {
    RoomSlot& s = slot(room);
    const auto before = s.members.size();
    std::erase(s.members, qint16(index));
    if (s.members.size() != before) --s.UserNum;
}

} // namespace korvel::roomhost
