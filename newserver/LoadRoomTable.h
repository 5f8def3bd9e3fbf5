// Builds the room table from the catalogue's room rows at start-up.
#pragma once

#include <QString>

namespace korvel::db {
class Connection;
}

namespace korvel::roomhost {

class RoomTable;

// The catalogue may list at most this many rooms.
inline constexpr int kMaxCatalogueRooms = 50;

enum class LoadStatus {
    Loaded,
    TooManyRooms, // shown as the "Err" box with its own message
    Failed,       // shown as the "Error" box with the description
};

// Reads "select * from room order by roomid desc" and fills `rooms`; on Failed, *errorText says why.
LoadStatus LoadRoomTable(const db::Connection& catalogue, RoomTable& rooms, QString* errorText);

} // namespace korvel::roomhost
