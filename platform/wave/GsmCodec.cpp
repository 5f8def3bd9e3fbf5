// libgsm with WAV49 packing: a block is two frames, written as 32 then 33 bytes and read as 33 then 32.
#include "platform/wave/GsmCodec.h"

#if __has_include(<gsm/gsm.h>)
#include <gsm/gsm.h>
#else
#include <gsm.h>
#endif

#include <new>

namespace korvel::wave {

GsmCodec::GsmCodec(Direction direction) : m_direction(direction), m_gsm(gsm_create()) {
    if (!m_gsm) throw std::bad_alloc();
    int one = 1;
    gsm_option(m_gsm, GSM_OPT_WAV49, &one);
}

GsmCodec::~GsmCodec() {
    gsm_destroy(m_gsm);
}

void GsmCodec::encodeBlock(const qint16* samples, quint8* block) {
    // libgsm takes non-const pointers but does not write the input.
    gsm_encode(m_gsm, const_cast<gsm_signal*>(samples), block);
    gsm_encode(m_gsm, const_cast<gsm_signal*>(samples + 160), block + 32);
}

bool GsmCodec::decodeBlock(const quint8* block, qint16* samples) {
    bool ok = gsm_decode(m_gsm, const_cast<gsm_byte*>(block), samples) == 0;
    ok = gsm_decode(m_gsm, const_cast<gsm_byte*>(block + 33), samples + 160) == 0 && ok;
    return ok;
}

quint8 GsmCodec::toPcm8(qint16 s) {
    int v = (int(s) + 128) >> 8; // rounded to the nearest 8-bit step
    if (v > 127) v = 127;
    if (v < -128) v = -128;
    return quint8(v + 128);
}

} // namespace korvel::wave
