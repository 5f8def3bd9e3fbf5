// Connected indexes grouped by the exact room text of their record, each group in index order.
#pragma once

#include <QHash>
#include <QString>
#include <optional>
#include <vector>

namespace korvel::voice {

// Lets the relay visit only the members of one room instead of every index of the pool.
class RoomMembers {
public:
    explicit RoomMembers(int indexCount) : m_filed(size_t(indexCount)) {}

    // Files index under room text (moving it when it was filed elsewhere).
    void place(int index, const QString& roomText);
    void remove(int index);
    bool isFiled(int index) const { return m_filed.at(size_t(index)).has_value(); }

    // The smallest filed index of roomText that is greater than after, or -1.
    int next(const QString& roomText, int after) const;
    int size(const QString& roomText) const;

private:
    friend class RoomWalk;
    QHash<QString, std::vector<int>> m_rooms;
    std::vector<std::optional<QString>> m_filed;
    // Bumped by every change of any room, so a walk knows when its room must be found again.
    quint64 m_version = 0;
};

// Steps through one room as RoomMembers::next does, finding the room again only after the members
// changed: a relay that yields after every member then hashes the room text once, not once per member.
class RoomWalk {
public:
    RoomWalk(const RoomMembers& members, const QString& roomText) : m_members(members), m_room(roomText) {}
    int next(int after) {
        // The usual step, inline: nothing changed, and after is the member returned last.
        if (m_version == m_members.m_version && m_list && m_pos < m_list->size() &&
            (*m_list)[m_pos] == after) {
            if (++m_pos < m_list->size()) return (*m_list)[m_pos];
            m_pos = kNoPos;
            return -1;
        }
        return search(after);
    }

private:
    int search(int after);

    const RoomMembers& m_members;
    QString m_room;
    quint64 m_version = ~quint64(0);
    const std::vector<int>* m_list = nullptr;
    // Where in m_list the last member returned stands: the usual next step needs no search.
    size_t m_pos = kNoPos;
    static constexpr size_t kNoPos = ~size_t(0);
};

} // namespace korvel::voice
