// The wave-in, wave-out and compression calls the audio engine makes; each backend implements them.
#pragma once

#include "platform/wave/WaveTypes.h"

#include <QString>

namespace korvel::wave {

class WaveApi {
public:
    virtual ~WaveApi() = default;

    virtual MMRESULT waveInOpen(HWAVEIN* phwi, quint32 uDeviceID, const WAVEFORMATEX* pwfx,
                                quintptr dwCallback, quintptr dwInstance, quint32 fdwOpen) = 0;
    virtual MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) = 0;
    virtual MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) = 0;
    virtual MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) = 0;
    virtual MMRESULT waveInStart(HWAVEIN hwi) = 0;
    virtual MMRESULT waveInStop(HWAVEIN hwi) = 0;
    virtual MMRESULT waveInReset(HWAVEIN hwi) = 0;
    virtual MMRESULT waveInClose(HWAVEIN hwi) = 0;

    virtual MMRESULT waveOutOpen(HWAVEOUT* phwo, quint32 uDeviceID, const WAVEFORMATEX* pwfx,
                                 quintptr dwCallback, quintptr dwInstance, quint32 fdwOpen) = 0;
    virtual MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) = 0;
    virtual MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) = 0;
    virtual MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) = 0;
    virtual MMRESULT waveOutReset(HWAVEOUT hwo) = 0;
    virtual MMRESULT waveOutClose(HWAVEOUT hwo) = 0;

    virtual MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                                   const WAVEFORMATEX* pwfxDst, const void* pwfltr, quintptr dwCallback,
                                   quintptr dwInstance, quint32 fdwOpen) = 0;
    virtual MMRESULT acmStreamSize(HACMSTREAM has, quint32 cbInput, quint32* pdwOutputBytes,
                                   quint32 fdwSize) = 0;
    virtual MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwPrepare) = 0;
    virtual MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash,
                                              quint32 fdwUnprepare) = 0;
    virtual MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwConvert) = 0;
    virtual MMRESULT acmStreamClose(HACMSTREAM has, quint32 fdwClose) = 0;

    // The operating system's error number saved after the most recent call that reached it (0 = none).
    virtual quint32 lastError() const = 0;

    // The device the last opening used, for messages; empty where devices have no names.
    virtual QString inputDeviceName() const { return {}; }
    virtual QString outputDeviceName() const { return {}; }
    // What failed in the most recent call that reached the system, such as the device's name (empty = none).
    virtual QString lastErrorSource() const { return {}; }

    // The output device goes on playing what an opening wrote after that opening is closed, and an
    // opening that writes before it has run dry goes on behind it without a gap (the qt backend's
    // PulseAudio stream). A stretch of speech may then be played in several runs of the engine.
    virtual bool outputCarriesOn() const { return false; }
};

} // namespace korvel::wave
