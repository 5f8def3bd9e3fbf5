// The audio engine of the voice controls: capture and GSM encoding, the stream store, playback.
#pragma once

#include "audio/AudioErrorHandler.h"
#include "audio/SendTarget.h"
#include "platform/wave/WaveApi.h"

#include <QByteArray>
#include <QString>
#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace korvel::audio {

// Booleans of the controls' object model.
constexpr qint16 VB_TRUE = -1;
constexpr qint16 VB_FALSE = 0;

class WaveStream {
public:
    static constexpr int kStreams = 32;
    static constexpr int kSlots = 501;

    // The backend and the reporter belong to the control and outlive the engine.
    WaveStream(wave::WaveApi& api, AudioErrorReporter& reporter);
    ~WaveStream();
    WaveStream(const WaveStream&) = delete;
    WaveStream& operator=(const WaveStream&) = delete;

    qint16 Recording = VB_FALSE;
    qint16 RecDeviceFree = VB_TRUE;
    qint16 Playing = VB_FALSE;
    qint16 PlayDeviceFree = VB_TRUE;
    qint32 waveChunkSize = 0;
    qint32 waveCodec = 0;
    float TIMESLICE = 0.0f;

    void InitACMCodec(qint32 fmtType, float Time_Slice);
    // Captures, encodes and sends until Recording falls or a call fails; runs the event loop meanwhile.
    qint16 RecordWave(qint32 hWND, SendTarget& tcpsocket);
    void WaitForCallBack(const quint32& CallBackBit, qint32 cbFlag);
    void WaitForACMCallBack(const quint32& CallBackBit, qint32 cbFlag);

    // False (and nothing stored) for a stream outside 1 to 32.
    bool SaveStreamBuffer(qint16 StreamIdx, const QByteArray& recBuffer);
    // True when the stream is queued afterwards; empty when the queue is full of other streams.
    std::optional<bool> AddStreamToQueue(qint16 StreamIdx);
    qint32 StreamInQueue() const;
    void RemoveStreamFromQueue(qint16 StreamIdx);
    // Plays the stream's stored chunks until none is left or Playing falls; runs the event loop meanwhile.
    qint16 PlayWave(qint32 hWND, qint16 StreamIdx);

    // True for rc 0; otherwise shows the failure and returns false.
    bool AudioErrorHandler(qint32 rc, const QString& fcnName);

    // Read-only views of the store and the queue, for the controls' diagnostics and for tests.
    qint32 streamWriteIdx(int stream) const;
    qint32 streamReadIdx(int stream) const;
    QByteArray streamSlot(int stream, int slot) const;
    qint32 playQueueEntry(int entry) const;

private:
    struct WaveBuffer;
    struct ConvertBuffer;
    struct Run;

    void AllocWaveBuffer(WaveBuffer& record, quint32 size);
    void FreeWaveBuffer(WaveBuffer& record);
    void InitConvertHeader(wave::HACMSTREAM stream, ConvertBuffer& conversion, WaveBuffer& wave,
                           quint32 sourceLength);
    void FreeConvertBuffer(ConvertBuffer& conversion);
    void StopConversion(Run& run);
    void SendChunk(SendTarget& target, const ConvertBuffer& conversion);
    static qint32 NextSlot(qint32 index);
    bool LoadStreamChunk(WaveBuffer& record, qint16 StreamIdx);
    qint16 RecordCleanup(Run& run);
    qint16 PlayCleanup(Run& run);
    void retire(std::unique_ptr<Run> run);
    static bool validStream(int s) { return s >= 1 && s <= kStreams; }

    wave::WaveApi& m_api;
    AudioErrorReporter& m_reporter;
    std::vector<std::array<QByteArray, kSlots>> StreamBuffer;
    std::array<qint32, kStreams + 1> StreamWriteIdx{};
    std::array<qint32, kStreams + 1> StreamReadIdx{};
    std::array<qint32, kStreams + 1> PlayQueue{}; // entries 1 to 32
    // Runs whose buffers a device still held when they ended; kept so it never writes into freed memory.
    std::vector<std::unique_ptr<Run>> m_retired;
};

} // namespace korvel::audio
