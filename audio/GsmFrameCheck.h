// Whether bytes can be GSM 06.10 audio in the WAVE tag 49 packing, told by the long-term lags of its frames.
#pragma once

#include <QtGlobal>

namespace korvel::audio {

// Every encoder of GSM 06.10 codes each sub-frame's long-term lag as 40 to 120 in 7 bits; the other values
// never occur in audio. A 65-byte block holds two frames of four sub-frames each, so random bytes pass a
// block with a chance of about 1 in 40 and a 325-byte chunk with about 1 in 100 million.
bool isGsmChunk(const char* data, qsizetype size);

// False when the first `available` bytes already hold a lag outside the range, so no chunk can begin here.
bool mayBeGsmChunk(const char* data, qsizetype available);

} // namespace korvel::audio
