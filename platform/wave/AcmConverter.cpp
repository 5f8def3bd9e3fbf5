// Conversion streams on libgsm; sizes and flags follow the compression manager's rules.
#include "platform/wave/AcmConverter.h"

#include <algorithm>
#include <vector>

namespace korvel::wave {

// The pointer stays valid until that stream is erased, since map entries do not move when others
// come or go. The other calls turn a null from here into MMSYSERR_INVALHANDLE.
AcmConverter::Stream* AcmConverter::find(HACMSTREAM has) {
    auto it = m_streams.find(has);
    return it == m_streams.end() ? nullptr : &it->second;
}

MMRESULT AcmConverter::acmStreamOpen(HACMSTREAM* phas, HACMDRIVER, const WAVEFORMATEX* pwfxSrc,
                                     const WAVEFORMATEX* pwfxDst, const void*, quintptr, quintptr, quint32) {
    if (!phas || !pwfxSrc || !pwfxDst) return MMSYSERR_INVALPARAM;
    *phas = 0;
    // Exactly two pairs are convertible, and which side is PCM fixes the codec's direction for the
    // stream's whole life. PCM to PCM or GSM to GSM is refused with the handle already set to 0.
    GsmCodec::Direction dir;
    if (isPcm8kMono8(*pwfxSrc) && isGsm49(*pwfxDst))
        dir = GsmCodec::Direction::Encode;
    else if (isGsm49(*pwfxSrc) && isPcm8kMono8(*pwfxDst))
        dir = GsmCodec::Direction::Decode;
    else
        return ACMERR_NOTPOSSIBLE;
    // The counter only goes up, so the first stream gets 0x5001 and closing a stream does not free
    // its number for the next one. Each entry owns its own codec, so blocks of one conversation do
    // not disturb the state of another.
    HACMSTREAM h = ++m_next;
    m_streams[h].codec = std::make_unique<GsmCodec>(dir);
    *phas = h;
    return MMSYSERR_NOERROR;
}

// Answers in whole blocks for either question: how much output a source needs, or how much source
// fills a destination. When encoding, a 1000-byte source gives (1000 + 319) / 320 = 4 blocks, so
// 260 bytes; a 200-byte destination gives 200 / 65 = 3 blocks, so 960 bytes of PCM.
MMRESULT AcmConverter::acmStreamSize(HACMSTREAM has, quint32 cbInput, quint32* pdwOutputBytes,
                                     quint32 fdwSize) {
    Stream* s = find(has);
    if (!s) return MMSYSERR_INVALHANDLE;
    if (!pdwOutputBytes) return MMSYSERR_INVALPARAM;
    if (fdwSize != ACM_STREAMSIZEF_SOURCE && fdwSize != ACM_STREAMSIZEF_DESTINATION)
        return MMSYSERR_INVALFLAG;
    const bool encode = s->codec->direction() == GsmCodec::Direction::Encode;
    // Input and output units: PCM counts 320 bytes per block, GSM 65.
    const bool inputIsPcm = (fdwSize == ACM_STREAMSIZEF_SOURCE) == encode;
    const quint32 inUnit = inputIsPcm ? GSM_BLOCK_SAMPLES : GSM_BLOCK_BYTES;
    const quint32 outUnit = inputIsPcm ? GSM_BLOCK_BYTES : GSM_BLOCK_SAMPLES;
    // A source size rounds up so a destination of that size always holds the output; a destination size
    // rounds down to the source that fits.
    quint64 blocks =
        fdwSize == ACM_STREAMSIZEF_SOURCE ? (quint64(cbInput) + inUnit - 1) / inUnit : cbInput / inUnit;
    // Reached by an empty source, or by a destination too small for one block, such as 64 bytes
    // when encoding.
    if (blocks == 0) return ACMERR_NOTPOSSIBLE;
    *pdwOutputBytes = quint32(blocks * outUnit);
    return MMSYSERR_NOERROR;
}

MMRESULT AcmConverter::acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32) {
    if (!find(has)) return MMSYSERR_INVALHANDLE;
    if (!pash || pash->cbStruct < sizeof(ACMSTREAMHEADER) || !pash->pbSrc || !pash->pbDst ||
        pash->cbDstLength == 0)
        return MMSYSERR_INVALPARAM;
    if (pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) return MMSYSERR_NOERROR;
    // A plain assignment, so stale bits in a header that was not prepared are wiped. A header
    // already prepared has returned above with its status, DONE included, left alone.
    pash->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT AcmConverter::acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32) {
    // The stream must still be open here, so headers are unprepared before acmStreamClose.
    if (!find(has)) return MMSYSERR_INVALHANDLE;
    if (!pash) return MMSYSERR_INVALPARAM;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    pash->fdwStatus &= ~(ACMSTREAMHEADER_STATUSF_PREPARED | ACMSTREAMHEADER_STATUSF_DONE);
    return MMSYSERR_NOERROR;
}

MMRESULT AcmConverter::acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwConvert) {
    Stream* s = find(has);
    if (!s) return MMSYSERR_INVALHANDLE;
    if (!pash) return MMSYSERR_INVALPARAM;
    if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
    // The accepted flags change nothing below: conversion is by whole blocks with or without
    // ACM_STREAMCONVERTF_BLOCKALIGN.
    if (fdwConvert & ~quint32(ACM_STREAMCONVERTF_BLOCKALIGN | 0x10 | 0x20)) return MMSYSERR_INVALFLAG;
    pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
    pash->cbSrcLengthUsed = 0;
    pash->cbDstLengthUsed = 0;
    qint16 samples[GSM_BLOCK_SAMPLES];
    if (s->codec->direction() == GsmCodec::Direction::Encode) {
        // The scarcer side decides. With 1000 source bytes and 200 destination bytes both sides
        // allow 3 blocks, so 960 bytes are used and 195 written; the last 40 source bytes are left
        // for the caller to offer again.
        const quint32 blocks =
            std::min(pash->cbSrcLength / GSM_BLOCK_SAMPLES, pash->cbDstLength / quint32(GSM_BLOCK_BYTES));
        for (quint32 b = 0; b < blocks; ++b) {
            const quint8* in = pash->pbSrc + b * GSM_BLOCK_SAMPLES;
            for (int i = 0; i < GSM_BLOCK_SAMPLES; ++i)
                samples[i] = GsmCodec::fromPcm8(in[i]);
            s->codec->encodeBlock(samples, pash->pbDst + b * GSM_BLOCK_BYTES);
        }
        pash->cbSrcLengthUsed = blocks * GSM_BLOCK_SAMPLES;
        pash->cbDstLengthUsed = blocks * GSM_BLOCK_BYTES;
    } else {
        const quint32 blocks =
            std::min(pash->cbSrcLength / quint32(GSM_BLOCK_BYTES), pash->cbDstLength / GSM_BLOCK_SAMPLES);
        for (quint32 b = 0; b < blocks; ++b) {
            s->codec->decodeBlock(pash->pbSrc + b * GSM_BLOCK_BYTES, samples);
            quint8* out = pash->pbDst + b * GSM_BLOCK_SAMPLES;
            for (int i = 0; i < GSM_BLOCK_SAMPLES; ++i)
                out[i] = GsmCodec::toPcm8(samples[i]);
        }
        pash->cbSrcLengthUsed = blocks * GSM_BLOCK_BYTES;
        pash->cbDstLengthUsed = blocks * GSM_BLOCK_SAMPLES;
    }
    // Set even when no whole block fitted; the caller tells that case by both used lengths being
    // 0.
    pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
    return MMSYSERR_NOERROR;
}

MMRESULT AcmConverter::acmStreamClose(HACMSTREAM has, quint32) {
    // Erasing the entry destroys its codec with it; a second close of the same handle finds
    // nothing to erase and fails.
    if (!m_streams.erase(has)) return MMSYSERR_INVALHANDLE;
    return MMSYSERR_NOERROR;
}

} // namespace korvel::wave
