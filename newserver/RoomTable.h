// The live state of every room: members, capacity and microphone, indexed by room number.
#pragma once

#include <QString>
#include <QtGlobal>
#include <vector>

namespace korvel::roomhost {

struct RoomSlot {
    qint16 RoomID = 0;
    qint16 UserNum = 0;
    qint16 MaxNum = 0;
    qint16 MicUser = 0;
    qint16 MicTime = 0;
    // Connection indexes in the order they joined.
    std::vector<qint16> members;

    // The "3|5|7" text form shown in the room state reply.
    QString UserList() const;
};

class RoomTable {
public:
    // Sizes the table to slots 0..highestRoomId, every slot zeroed.
    void reset(int highestRoomId);

    int slotCount() const { return int(m_slots.size()); }
    int highestIndex() const { return slotCount() - 1; }
    bool hasSlot(int room) const { return room >= 0 && room < slotCount(); }

    RoomSlot& slot(int room) { return m_slots.at(size_t(room)); }
    const RoomSlot& slot(int room) const { return m_slots.at(size_t(room)); }

    void AddMember(int room, int index);
    void RemoveMember(int room, int index);
    // A copy of the room's members, safe to iterate while the table changes.
    std::vector<qint16> membersCopy(int room) const { return slot(room).members; }

private:
    std::vector<RoomSlot> m_slots;
};

} // namespace korvel::roomhost
