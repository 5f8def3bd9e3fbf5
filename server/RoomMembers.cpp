// Connected indexes grouped by room text.
#include "server/RoomMembers.h"

#include <algorithm>

namespace korvel::voice {

namespace {
// Keeps a sorted vector of indexes for each room text and, for each index, the room it is filed
// under, so an index sits in at most one room. place and remove raise a version with every change;
// a RoomWalk holds a pointer into the map and compares that version before using it.
int firstAfter(const std::vector<int>& members, int after) {
    const auto pos = std::upper_bound(members.begin(), members.end(), after);
    return pos == members.end() ? -1 : *pos;
}
} // namespace

void RoomMembers::place(int index, const QString& roomText) {
    auto& filed = m_filed.at(size_t(index));
    // Filing under the same room leaves the version alone, so running walks keep their position.
    if (filed && *filed == roomText) return;
    // Runs before the reference into m_rooms is taken, since it may erase from that hash.
    remove(index);
    ++m_version;
    auto& members = m_rooms[roomText];
    members.insert(std::lower_bound(members.begin(), members.end(), index), index);
    filed = roomText;
}

void RoomMembers::remove(int index) {
    auto& filed = m_filed.at(size_t(index));
    if (!filed) return;
    ++m_version;
    auto it = m_rooms.find(*filed);
    if (it != m_rooms.end()) {
        auto& members = it.value();
        auto pos = std::lower_bound(members.begin(), members.end(), index);
        if (pos != members.end() && *pos == index) members.erase(pos);
        if (members.empty()) m_rooms.erase(it);
    }
    filed.reset();
}

int RoomMembers::next(const QString& roomText, int after) const {
    auto it = m_rooms.constFind(roomText);
    if (it == m_rooms.constEnd()) return -1;
    return firstAfter(it.value(), after);
}

int RoomWalk::search(int after) {
    if (m_version != m_members.m_version) {
        m_version = m_members.m_version;
        const auto it = m_members.m_rooms.constFind(m_room);
        m_list = it == m_members.m_rooms.constEnd() ? nullptr : &it.value();
        m_pos = kNoPos;
    }
    if (!m_list) return -1;
    const std::vector<int>& members = *m_list;
    // Searches by value, so a member removed during the walk does no harm: after 4, the list 2, 7
    // gives 7.
    const size_t pos = size_t(std::upper_bound(members.begin(), members.end(), after) - members.begin());
    m_pos = pos < members.size() ? pos : kNoPos;
    return pos < members.size() ? members[pos] : -1;
}

int RoomMembers::size(const QString& roomText) const {
    auto it = m_rooms.constFind(roomText);
    return it == m_rooms.constEnd() ? 0 : int(it.value().size());
}

} // namespace korvel::voice
