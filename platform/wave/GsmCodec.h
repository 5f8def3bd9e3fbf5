// GSM 6.10 in the WAVE tag 49 packing on libgsm: one stateful encoder or decoder of 65-byte blocks.
#pragma once

#include <QtGlobal>

struct gsm_state;

namespace korvel::wave {

// One direction of the codec. The state carries over from block to block, so one object serves a whole
// stream; a fresh state per block would cost audible quality.
class GsmCodec {
public:
    enum class Direction { Encode, Decode };
    explicit GsmCodec(Direction direction);
    ~GsmCodec();
    GsmCodec(const GsmCodec&) = delete;
    GsmCodec& operator=(const GsmCodec&) = delete;

    Direction direction() const { return m_direction; }

    // 320 samples in, 65 bytes out.
    void encodeBlock(const qint16* samples, quint8* block);
    // 65 bytes in, 320 samples out. Returns false when libgsm rejects a frame (the samples are still
    // written).
    bool decodeBlock(const quint8* block, qint16* samples);

    // 8-bit unsigned PCM as WAVE stores it, and back.
    static qint16 fromPcm8(quint8 s) { return qint16((int(s) - 128) << 8); }
    static quint8 toPcm8(qint16 s);

private:
    Direction m_direction;
    gsm_state* m_gsm = nullptr;
};

} // namespace korvel::wave
