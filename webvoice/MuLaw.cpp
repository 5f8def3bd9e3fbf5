// mu-law after G.711: sign, a 3-bit segment and 4 mantissa bits, complemented.
#include "webvoice/MuLaw.h"

#include <array>

namespace korvel::webvoice {

namespace {
// Converts 16-bit samples to mu-law bytes by arithmetic, and back through a 256-entry table filled
// once at startup; the buffer versions apply the same conversions sample by sample.
constexpr int kBias = 0x84;
// The clip plus kBias is 32767, so bit 14 stays the highest. Unclipped, 32767 would become 0x8083,
// whose bit 14 is clear, and the loudest samples would land in segment 0.
constexpr int kClip = 32635;

std::array<qint16, 256> makeDecodeTable() {
    std::array<qint16, 256> t{};
    for (int i = 0; i < 256; ++i) {
        const int u = ~i & 0xFF;
        const int exponent = (u >> 4) & 7;
        const int mantissa = u & 0x0F;
        const int magnitude = (((mantissa << 3) + kBias) << exponent) - kBias;
        t[size_t(i)] = qint16((u & 0x80) ? -magnitude : magnitude);
    }
    return t;
}
const std::array<qint16, 256> kDecode = makeDecodeTable();
} // namespace

quint8 muLawEncode(qint16 sample) {
    int s = sample;
    const int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    if (s > kClip) s = kClip;
    s += kBias;
    int exponent = 7;
    // The highest set bit picks the segment. 1000 + 132 = 1132 has bit 10 on top: exponent 3,
    // mantissa 1, code 0xCE, which decodes to 988.
    for (int mask = 0x4000; exponent > 0 && !(s & mask); mask >>= 1)
        --exponent;
    const int mantissa = (s >> (exponent + 3)) & 0x0F;
    return quint8(~(sign | (exponent << 4) | mantissa) & 0xFF);
}

qint16 muLawDecode(quint8 code) {
    return kDecode[code];
}

QByteArray muLawEncode(const qint16* samples, qsizetype count) {
    QByteArray out(count, Qt::Uninitialized);
    for (qsizetype i = 0; i < count; ++i)
        out[i] = char(muLawEncode(samples[i]));
    return out;
}

void muLawDecode(const QByteArray& codes, std::vector<qint16>* out) {
    out->reserve(out->size() + size_t(codes.size()));
    for (char c : codes)
        out->push_back(kDecode[quint8(c)]);
}

} // namespace korvel::webvoice
