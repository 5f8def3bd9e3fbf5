// The end of a program that may have used the sound devices.
#pragma once

namespace korvel::wave {

// Ends the process with `status` once main has destroyed everything of its own, without the library
// destructors that would run after main: Qt Multimedia 6.4 frees its PulseAudio connection in one of
// them while that connection's own thread still reads from it, and some exits crash there.
[[noreturn]] void endProcess(int status);

} // namespace korvel::wave
