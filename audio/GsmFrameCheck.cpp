// Lag fields of the tag 49 packing: two frames of 260 bits per 65-byte block, bits taken from the low end of
// each byte first; a frame has 36 bits of reflection coefficients, then four sub-frames of 56 bits that each
// begin with the 7-bit lag.
#include "audio/GsmFrameCheck.h"

namespace korvel::audio {
namespace {

constexpr int kBlockBytes = 65;
constexpr int kFrameBits = 260;
constexpr int kLarBits = 36;
constexpr int kSubframeBits = 56;

int lagAt(const unsigned char* block, int bit) {
    const unsigned v = unsigned(block[bit / 8]) | unsigned(block[bit / 8 + 1]) << 8;
    return int((v >> (bit % 8)) & 0x7f);
}

// Checks the lags that lie wholly inside the first `available` bytes.
bool lagsInRange(const char* data, qsizetype available) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    for (qsizetype block = 0; block * kBlockBytes < available; ++block) {
        const unsigned char* b = bytes + block * kBlockBytes;
        const qsizetype inBlock = available - block * kBlockBytes;
        for (int frame = 0; frame < 2; ++frame)
            for (int sub = 0; sub < 4; ++sub) {
                const int bit = frame * kFrameBits + kLarBits + sub * kSubframeBits;
                // The fields come in order: once one is not wholly there, none after it is.
                if (bit / 8 + 2 > inBlock) return true;
                const int lag = lagAt(b, bit);
                if (lag < 40 || lag > 120) return false;
            }
    }
    return true;
}

} // namespace

bool isGsmChunk(const char* data, qsizetype size) {
    if (size <= 0 || size % kBlockBytes != 0) return false;
    return lagsInRange(data, size);
}

bool mayBeGsmChunk(const char* data, qsizetype available) {
    return lagsInRange(data, available);
}

} // namespace korvel::audio
