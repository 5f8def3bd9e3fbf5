// The microphone rules of one room: admission of audio, release by "#micc", and the clock's tick.
#pragma once

#include "newserver/RoomTable.h"

namespace korvel::roomhost {

// Take-over is allowed once the holder has had the floor for more than this many seconds.
inline constexpr int kTakeOverSeconds = 30;
// A tick frees the microphone once the clock has reached this.
inline constexpr int kReleaseSeconds = 10;
inline constexpr int kTickSeconds = 3;

// Whether an audio frame from connection `index` is relayed; moves the microphone as a side effect.
bool admitFrame(RoomSlot& room, int index);
// "#micc": only the holder frees the microphone.
void releaseMic(RoomSlot& room, int index);
// The clock part of a tick, for a slot loaded from the catalogue (RoomID not 0).
void advanceClock(RoomSlot& room);

} // namespace korvel::roomhost
