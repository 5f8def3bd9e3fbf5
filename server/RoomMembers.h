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
    QHash<QString, std::vector<int>> m_rooms;
    std::vector<std::optional<QString>> m_filed;
};

} // namespace korvel::voice
