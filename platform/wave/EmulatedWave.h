// Buffer bookkeeping of one wave-in and one wave-out device over a media (files, Qt devices).
#pragma once

#include "platform/wave/AcmConverter.h"
#include "platform/wave/WaveApi.h"

#include <QVector>
#include <deque>
#include <memory>

namespace korvel::wave {

// Implements every call's checks and flag changes as the multimedia system does; a media subclass only
// moves samples. Input is 8 kHz 8-bit mono PCM; output accepts that PCM or GSM 6.10 (tag 49), which it
// decodes with one decoder per device opening (or per stretch, where the media goes on playing across
// openings), and hands the media 16-bit samples.
class EmulatedWave : public WaveApi {
public:
    ~EmulatedWave() override;

    MMRESULT waveInOpen(HWAVEIN* phwi, quint32 uDeviceID, const WAVEFORMATEX* pwfx, quintptr dwCallback,
                        quintptr dwInstance, quint32 fdwOpen) override;
    MMRESULT waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveInStart(HWAVEIN hwi) override;
    MMRESULT waveInStop(HWAVEIN hwi) override;
    MMRESULT waveInReset(HWAVEIN hwi) override;
    MMRESULT waveInClose(HWAVEIN hwi) override;

    MMRESULT waveOutOpen(HWAVEOUT* phwo, quint32 uDeviceID, const WAVEFORMATEX* pwfx, quintptr dwCallback,
                         quintptr dwInstance, quint32 fdwOpen) override;
    MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) override;
    MMRESULT waveOutReset(HWAVEOUT hwo) override;
    MMRESULT waveOutClose(HWAVEOUT hwo) override;

    MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                           const WAVEFORMATEX* pwfxDst, const void* pwfltr, quintptr dwCallback,
                           quintptr dwInstance, quint32 fdwOpen) override;
    MMRESULT acmStreamSize(HACMSTREAM has, quint32 cbInput, quint32* pdwOutputBytes,
                           quint32 fdwSize) override;
    MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwPrepare) override;
    MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwUnprepare) override;
    MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 fdwConvert) override;
    MMRESULT acmStreamClose(HACMSTREAM has, quint32 fdwClose) override;

    quint32 lastError() const override { return m_lastError; }
    QString lastErrorSource() const override { return m_lastErrorSource; }

    bool inputOpen() const { return m_in != 0; }
    bool outputOpen() const { return m_out != 0; }
    int openConversionStreams() const { return m_acm.openStreams(); }

protected:
    // Media hooks. Open hooks may refuse with a result code; the others are called on an open device.
    virtual MMRESULT mediaInputOpen() = 0;
    virtual MMRESULT mediaInputStart() = 0;
    virtual void mediaInputStop() = 0;
    virtual void mediaInputClose() = 0;
    // A buffer was queued for filling: a media that holds samples back can deliver them now.
    virtual void mediaInputQueued() {}
    virtual MMRESULT mediaOutputOpen() = 0;
    // After a successful mediaOutputOpen(): the media still plays what the last opening wrote and goes
    // on from there, so the decoder goes on too (one stretch of speech, one decode).
    virtual bool mediaOutputContinues() const { return false; }
    // Queues samples to play; the media calls outputPlayed() with the same header when they have played.
    virtual void mediaOutputPlay(WAVEHDR* pwh, QVector<qint16> samples) = 0;
    // Drops everything queued and not yet played.
    virtual void mediaOutputReset() = 0;
    virtual void mediaOutputClose() = 0;

    // Fills the queued input buffers in order and returns how many bytes they took; the caller decides
    // about the rest (a real device loses them).
    qint64 deliverInput(const quint8* data, qint64 n);
    // Bytes still missing in the buffer being filled (0 when none is queued).
    qint64 inputFrontRoom() const;
    bool inputStarted() const { return m_inStarted; }
    void outputPlayed(WAVEHDR* pwh);
    // The device went away: queued buffers come back done, and queueing or writing more fails with
    // MMSYSERR_NODRIVER until the device is closed.
    void inputLost();
    void outputLost();
    void setLastError(quint32 e) { m_lastError = e; }
    void setLastErrorSource(const QString& source) { m_lastErrorSource = source; }

private:
    static MMRESULT checkHeader(WAVEHDR* pwh, quint32 cbwh);
    static void markDone(WAVEHDR* pwh);

    AcmConverter m_acm;
    HWAVEIN m_in = 0;
    bool m_inStarted = false;
    std::deque<WAVEHDR*> m_inQueue;
    HWAVEOUT m_out = 0;
    std::unique_ptr<GsmCodec> m_decoder;
    std::deque<WAVEHDR*> m_outQueue;
    bool m_inLost = false;
    bool m_outLost = false;
    quintptr m_nextHandle = 0x100;
    quint32 m_lastError = 0;
    QString m_lastErrorSource;
};

} // namespace korvel::wave
