// The engine's table of wave formats and its slice arithmetic.
#pragma once

#include "platform/wave/WaveTypes.h"

namespace korvel::audio {

// Fills a zeroed record for tag 1, 17, 49 or 50; any other tag leaves it all zero.
void GetWaveFormat(wave::WAVEFORMATEX& record, qint32 tag);

// TIMESLICE times a rate, in extended precision, to the nearest integer with ties to even.
qint32 sliceBytes(float timeSlice, quint32 rate);

} // namespace korvel::audio
