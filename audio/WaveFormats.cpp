// Format records as the codecs of the original platform describe themselves.
#include "audio/WaveFormats.h"

#include <cfenv>
#include <cmath>

namespace korvel::audio {

void GetWaveFormat(wave::WAVEFORMATEX& r, qint32 tag) {
    r = wave::WAVEFORMATEX{};
    auto fill = [&r](quint16 t, quint32 avg, quint16 align, quint16 bits, quint16 cb) {
        r.wFormatTag = t;
        r.nChannels = 1;
        r.nSamplesPerSec = 8000;
        r.nAvgBytesPerSec = avg;
        r.nBlockAlign = align;
        r.wBitsPerSample = bits;
        r.cbSize = cb;
    };
    switch (tag) {
    case 1:
        fill(1, 8000, 1, 8, 0);
        break;
    case 17:
        fill(17, 4055, 256, 4, 2);
        r.extra[0] = 0xF9, r.extra[1] = 0x01; // 505 samples per block
        break;
    case 49:
        fill(49, 1625, 65, 0, 2);
        r.extra[0] = 0x40, r.extra[1] = 0x01; // 320 samples per block
        break;
    case 50:
        fill(50, 1025, 41, 0, 4);
        r.extra[0] = 0x40, r.extra[1] = 0x01, r.extra[2] = 0x08, r.extra[3] = 0x20;
        break;
    default:
        break;
    }
}

qint32 sliceBytes(float timeSlice, quint32 rate) {
    // nearbyint follows the rounding mode, which is to-nearest-even unless someone changed it.
    const int saved = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const long double v = std::nearbyintl(static_cast<long double>(timeSlice) * rate);
    std::fesetround(saved);
    return qint32(v);
}

} // namespace korvel::audio
