// Floor rules; nothing here yields or sends, so each rule completes in one piece.
#include "newserver/FloorControl.h"

namespace korvel::roomhost {

bool admitFrame(RoomSlot& room, int index) {
    if (room.MicUser == index || room.MicUser == 0) {
        room.MicUser = qint16(index);
        return true;
    }
    if (room.MicTime > kTakeOverSeconds) {
        room.MicUser = qint16(index);
        room.MicTime = 0;
        return true;
    }
    return false;
}

void releaseMic(RoomSlot& room, int index) {
    if (room.MicUser == index) room.MicUser = 0;
}

void advanceClock(RoomSlot& room) {
    if (int(room.MicTime) + kTickSeconds <= 32767) room.MicTime = qint16(room.MicTime + kTickSeconds);
    if (room.MicTime >= kReleaseSeconds) room.MicUser = 0;
}

} // namespace korvel::roomhost
