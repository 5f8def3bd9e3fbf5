// The audio compression calls: conversion streams between 8 kHz 8-bit mono PCM and GSM 6.10 (tag 49).
#pragma once

#include "platform/wave/GsmCodec.h"
#include "platform/wave/WaveTypes.h"

#include <map>
#include <memory>

namespace korvel::wave {

class AcmConverter {
public:
    MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                           const WAVEFORMATEX* pwfxDst, const void* pwfltr, quintptr dwCallback,
                           quintptr dwInstance, quint32 fdwOpen);
    MMRESULT acmStreamSize(HACMSTREAM has, quint32 cbInput, quint32* pdwOutputBytes, quint32 fdwSize);
    MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwPrepare);
    MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwUnprepare);
    // Converts whole blocks only, synchronously; the codec state runs on from the previous call.
    MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwConvert);
    MMRESULT acmStreamClose(HACMSTREAM has, quint32 fdwClose);

    int openStreams() const { return int(m_streams.size()); }

private:
    struct Stream {
        std::unique_ptr<GsmCodec> codec;
    };
    Stream* find(HACMSTREAM has);
    std::map<HACMSTREAM, Stream> m_streams;
    HACMSTREAM m_next = 0x5000;
};

} // namespace korvel::wave
