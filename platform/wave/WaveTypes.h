// Records, flags and result codes of the wave-in/wave-out and audio compression calls.
#pragma once

#include <QtGlobal>

namespace korvel::wave {

using MMRESULT = quint32;
using HWAVEIN = quintptr; // 0 = no device
using HWAVEOUT = quintptr;
using HACMSTREAM = quintptr;
using HACMDRIVER = quintptr;

enum : MMRESULT {
    MMSYSERR_NOERROR = 0,
    MMSYSERR_ERROR = 1,
    MMSYSERR_BADDEVICEID = 2,
    MMSYSERR_NOTENABLED = 3,
    MMSYSERR_ALLOCATED = 4,
    MMSYSERR_INVALHANDLE = 5,
    MMSYSERR_NODRIVER = 6,
    MMSYSERR_NOMEM = 7,
    MMSYSERR_NOTSUPPORTED = 8,
    MMSYSERR_BADERRNUM = 9,
    MMSYSERR_INVALFLAG = 10,
    MMSYSERR_INVALPARAM = 11,
    WAVERR_BADFORMAT = 32,
    WAVERR_STILLPLAYING = 33,
    WAVERR_UNPREPARED = 34,
    WAVERR_SYNC = 35,
    ACMERR_NOTPOSSIBLE = 512,
    ACMERR_BUSY = 513,
    ACMERR_UNPREPARED = 514,
    ACMERR_CANCELED = 515,
};

constexpr quint32 WAVE_MAPPER = 0xFFFFFFFFu; // device -1
constexpr quint32 CALLBACK_NULL = 0;

constexpr quint16 WAVE_FORMAT_PCM = 1;
constexpr quint16 WAVE_FORMAT_IMA_ADPCM = 17;
constexpr quint16 WAVE_FORMAT_GSM610 = 49;
constexpr quint16 WAVE_FORMAT_MSNAUDIO = 50;

constexpr quint32 WHDR_DONE = 0x01;
constexpr quint32 WHDR_PREPARED = 0x02;
constexpr quint32 WHDR_BEGINLOOP = 0x04;
constexpr quint32 WHDR_ENDLOOP = 0x08;
constexpr quint32 WHDR_INQUEUE = 0x10;

constexpr quint32 ACM_STREAMOPENF_NONREALTIME = 0x04;
constexpr quint32 ACM_STREAMSIZEF_SOURCE = 0x00;
constexpr quint32 ACM_STREAMSIZEF_DESTINATION = 0x01;
constexpr quint32 ACM_STREAMCONVERTF_BLOCKALIGN = 0x04;
constexpr quint32 ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
constexpr quint32 ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;
constexpr quint32 ACMSTREAMHEADER_STATUSF_INQUEUE = 0x00100000;

// GSM 6.10 in the WAVE tag 49 packing: 320 samples per 65-byte block.
constexpr int GSM_BLOCK_BYTES = 65;
constexpr int GSM_BLOCK_SAMPLES = 320;

// The format record followed by up to six bytes of codec data, 24 bytes in all on the original platform.
struct WAVEFORMATEX {
    quint16 wFormatTag = 0;
    quint16 nChannels = 0;
    quint32 nSamplesPerSec = 0;
    quint32 nAvgBytesPerSec = 0;
    quint16 nBlockAlign = 0;
    quint16 wBitsPerSample = 0;
    quint16 cbSize = 0;
    quint8 extra[6] = {};
};

struct WAVEHDR {
    char* lpData = nullptr;
    quint32 dwBufferLength = 0;
    quint32 dwBytesRecorded = 0;
    quintptr dwUser = 0;
    quint32 dwFlags = 0;
    quint32 dwLoops = 0;
    WAVEHDR* lpNext = nullptr;
    quintptr reserved = 0;
};

struct ACMSTREAMHEADER {
    quint32 cbStruct = 0;
    quint32 fdwStatus = 0;
    quintptr dwUser = 0;
    quint8* pbSrc = nullptr;
    quint32 cbSrcLength = 0;
    quint32 cbSrcLengthUsed = 0;
    quintptr dwSrcUser = 0;
    quint8* pbDst = nullptr;
    quint32 cbDstLength = 0;
    quint32 cbDstLengthUsed = 0;
    quintptr dwDstUser = 0;
    quint32 dwReservedDriver[10] = {};
};

// True for the capture format of this system: 8000 samples/s, 8-bit unsigned, mono.
inline bool isPcm8kMono8(const WAVEFORMATEX& f) {
    return f.wFormatTag == WAVE_FORMAT_PCM && f.nChannels == 1 && f.nSamplesPerSec == 8000 &&
           f.wBitsPerSample == 8 && f.nBlockAlign == 1;
}

// True for GSM 6.10 at 8 kHz mono with 65-byte blocks of 320 samples.
inline bool isGsm49(const WAVEFORMATEX& f) {
    return f.wFormatTag == WAVE_FORMAT_GSM610 && f.nChannels == 1 && f.nSamplesPerSec == 8000 &&
           f.nBlockAlign == GSM_BLOCK_BYTES && (f.cbSize < 2 || (f.extra[0] | (f.extra[1] << 8)) == 320);
}

} // namespace korvel::wave
