// Capture and playback runs of the engine, and its store of incoming chunks.
#include "audio/WaveStream.h"

#include "audio/WaveFormats.h"
#include "platform/net/EventLoop.h"

#include <cstring>

namespace korvel::audio {

using namespace korvel::wave;

// Moves sound between the wave device and the network in both directions. RecordWave fills PCM
// buffers, converts them to the chosen codec and hands the result to a SendTarget. For playback,
// SaveStreamBuffer puts received chunks into a ring per stream, and PlayWave takes them out
// through LoadStreamChunk and writes them to the device. Each run alternates between two buffers,
// so one is with the device while the other is handled. InitACMCodec sets the format and slice
// that size the buffers of both directions, and clearing Recording or Playing ends a run at its
// next test of the flag.
struct WaveStream::WaveBuffer {
    WAVEHDR hdr;
    std::unique_ptr<char[]> block; // the memory block handle of the record
    // Capacity of the block. It is kept apart from hdr.dwBufferLength, which LoadStreamChunk
    // lowers for a short chunk.
    quint32 size = 0;
};

struct WaveStream::ConvertBuffer {
    ACMSTREAMHEADER hdr;
    std::unique_ptr<quint8[]> block;
    // True once the conversion has been given back. StopConversion and the cleanups set it on both
    // buffers together, so testing convB alone is enough.
    bool released = false;
};

// Everything one capture or playback run holds; A is the first buffer of the pair, B the second.
struct WaveStream::Run {
    // A handle of 0 means "not held". The cleanups rely on this, so each handle is set to 0 as
    // soon as it has been closed.
    HWAVEIN hwi = 0;
    HWAVEOUT hwo = 0;
    HACMSTREAM has = 0;
    WaveBuffer a, b;
    ConvertBuffer convA, convB;
};

namespace {
constexpr quint32 kHdr = sizeof(WAVEHDR);
}

WaveStream::WaveStream(WaveApi& api, AudioErrorReporter& reporter)
    : m_api(api), m_reporter(reporter), StreamBuffer(kStreams + 1) {
    // The device flags start as free, since RecordWave waits for PlayDeviceFree before it opens
    // anything.
    RecDeviceFree = VB_TRUE;
    PlayDeviceFree = VB_TRUE;
    Recording = VB_FALSE;
    Playing = VB_FALSE;
    InitACMCodec(1, 0.2f);
}

WaveStream::~WaveStream() {
    Recording = VB_FALSE;
    RecDeviceFree = VB_FALSE;
    Playing = VB_FALSE;
    PlayDeviceFree = VB_FALSE;
}

void WaveStream::InitACMCodec(qint32 fmtType, float Time_Slice) {
    waveCodec = fmtType;
    TIMESLICE = Time_Slice;
    WAVEFORMATEX f;
    GetWaveFormat(f, waveCodec);
    waveChunkSize = sliceBytes(TIMESLICE, f.nAvgBytesPerSec);
}

// Returns true for success, so callers can write "if (!AudioErrorHandler(...)) return fail()". The
// system error is read from the API here, so the check has to follow the call directly, before
// another API call can replace that error. On failure it returns only after the reporter is done,
// which includes its box.
bool WaveStream::AudioErrorHandler(qint32 rc, const QString& fcnName) {
    if (rc == 0) return true;
    m_reporter.showAudioError(rc, fcnName, m_api.lastError(), m_api.lastErrorSource());
    return false;
}

// The flags come in by reference so that each poll sees the header's current value. A value of 0
// or exactly WHDR_PREPARED also ends the wait: such a header is not queued, so WHDR_DONE would
// never appear on it. A return therefore does not prove that the flag is set.
void WaveStream::WaitForCallBack(const quint32& CallBackBit, qint32 cbFlag) {
    const quint32 flag = quint32(cbFlag);
    waitUntil([&] {
        const quint32 w = CallBackBit;
        return (w & flag) == flag || w == 0 || w == WHDR_PREPARED;
    });
}

// As WaitForCallBack, but for conversion headers. A status of 0, left by a failed prepare, ends
// the wait instead of hanging the run.
void WaveStream::WaitForACMCallBack(const quint32& CallBackBit, qint32 cbFlag) {
    const quint32 flag = quint32(cbFlag);
    waitUntil([&] {
        const quint32 w = CallBackBit;
        return (w & flag) == flag || w == 0;
    });
}

void WaveStream::AllocWaveBuffer(WaveBuffer& r, quint32 size) {
    // At least one byte is allocated, so lpData points to real memory even when the codec's rate
    // gives a size of 0.
    r.block = std::make_unique<char[]>(size ? size : 1); // zero-filled
    r.size = size;
    r.hdr = WAVEHDR{};
    r.hdr.lpData = r.block.get();
    r.hdr.dwBufferLength = size;
    r.hdr.dwFlags = 0;
}

// Only for a buffer the device no longer holds; the cleanups test WHDR_INQUEUE before they call
// this.
void WaveStream::FreeWaveBuffer(WaveBuffer& r) {
    r.block.reset();
    r.hdr.lpData = nullptr;
    r.size = 0;
}

// The conversion reads straight from the wave buffer's memory, without a copy. That buffer must
// therefore stay allocated, and must not be refilled, while it is being converted.
void WaveStream::InitConvertHeader(HACMSTREAM stream, ConvertBuffer& c, WaveBuffer& w, quint32 sourceLength) {
    c.hdr = ACMSTREAMHEADER{};
    c.hdr.cbStruct = sizeof(ACMSTREAMHEADER);
    c.hdr.pbSrc = reinterpret_cast<quint8*>(w.hdr.lpData);
    c.hdr.cbSrcLength = sourceLength;
    // Stays 0 if the size query fails without writing it. The failure is reported and a one-byte
    // block stands behind pbDst.
    quint32 dst = 0;
    AudioErrorHandler(qint32(m_api.acmStreamSize(stream, c.hdr.cbSrcLength, &dst, ACM_STREAMSIZEF_SOURCE)),
                      QStringLiteral("acmStreamSize"));
    c.hdr.cbDstLength = dst;
    c.block = std::make_unique<quint8[]>(dst ? dst : 1);
    c.hdr.pbDst = c.block.get();
    c.hdr.dwDstUser = reinterpret_cast<quintptr>(c.block.get());
    c.released = false;
}

void WaveStream::FreeConvertBuffer(ConvertBuffer& c) {
    c.block.reset();
    c.hdr.pbDst = nullptr;
    c.hdr.dwDstUser = 0;
}

// The normal end of a capture or playback run: failures are reported and the stop goes on.
void WaveStream::StopConversion(Run& r) {
    // Headers are unprepared while the stream is still open and their blocks still exist; only
    // then are the blocks freed and the stream closed. Setting released and clearing has keeps a
    // later fail() from releasing the same things twice.
    AudioErrorHandler(qint32(m_api.acmStreamUnprepareHeader(r.has, &r.convA.hdr, 0)),
                      QStringLiteral("acmStreamUnprepareHeader_x"));
    AudioErrorHandler(qint32(m_api.acmStreamUnprepareHeader(r.has, &r.convB.hdr, 0)),
                      QStringLiteral("acmStreamUnprepareHeader"));
    FreeConvertBuffer(r.convA);
    FreeConvertBuffer(r.convB);
    r.convA.released = r.convB.released = true;
    AudioErrorHandler(qint32(m_api.acmStreamClose(r.has, 0)), QStringLiteral("acmStreamClose"));
    r.has = 0;
}

void WaveStream::SendChunk(SendTarget& target, const ConvertBuffer& c) {
    // Only the bytes the conversion reports as written are sent, not the whole destination block.
    // They are copied, so the block can be used again for the next slice.
    target.SendChunk(
        QByteArray(reinterpret_cast<const char*>(c.hdr.pbDst), qsizetype(c.hdr.cbDstLengthUsed)));
}

// Call this after the cleanup, whose reset normally clears the queue flags. A run that is not kept
// is destroyed on return, together with its buffers.
void WaveStream::retire(std::unique_ptr<Run> run) {
    // A buffer still queued means the device kept it (a reset failed); its memory must outlive the device.
    if ((run->a.hdr.dwFlags | run->b.hdr.dwFlags) & WHDR_INQUEUE) m_retired.push_back(std::move(run));
}

// ---- capture ----

qint16 WaveStream::RecordWave(qint32, SendTarget& tcpsocket) {
    // Capture does not open the device until playback has let go of it.
    SendTarget& target = tcpsocket;
    RecDeviceFree = VB_FALSE;
    waitUntil([this] { return PlayDeviceFree != VB_FALSE; });

    // make_unique value-initialises the run, so handles and header flags start at zero. That is
    // what lets RecordCleanup be called from any stage, even before the device is open.
    auto owned = std::make_unique<Run>();
    Run& r = *owned;
    // The result is taken first because retire() may destroy the run, after which r must not be
    // used.
    auto fail = [&] {
        const qint16 result = RecordCleanup(r);
        retire(std::move(owned));
        return result;
    };
    if (isQuitting()) return fail();

    WAVEFORMATEX pcm;
    GetWaveFormat(pcm, 1);
    // Nothing is held when the open fails, so only the flag has to be put back.
    if (!AudioErrorHandler(qint32(m_api.waveInOpen(&r.hwi, WAVE_MAPPER, &pcm, 0, 0, CALLBACK_NULL)),
                           QStringLiteral("WaveInOpen"))) {
        RecDeviceFree = VB_TRUE;
        return VB_FALSE;
    }

    // One slice of 8-bit mono PCM: 0.2 s gives 1600 samples. For tag 49 that is five blocks of 320
    // samples, or 5 * 65 = 325 bytes after conversion, which matches waveChunkSize.
    const quint32 size = quint32(sliceBytes(TIMESLICE, 8000));
    AllocWaveBuffer(r.a, size);
    AllocWaveBuffer(r.b, size);
    if (!AudioErrorHandler(qint32(m_api.waveInPrepareHeader(r.hwi, &r.a.hdr, kHdr)),
                           QStringLiteral("waveInPrepareHeader_x")))
        return fail();
    if (!AudioErrorHandler(qint32(m_api.waveInPrepareHeader(r.hwi, &r.b.hdr, kHdr)),
                           QStringLiteral("waveInPrepareHeader")))
        return fail();
    WaitForCallBack(r.a.hdr.dwFlags, WHDR_PREPARED);
    WaitForCallBack(r.b.hdr.dwFlags, WHDR_PREPARED);
    if (!AudioErrorHandler(qint32(m_api.waveInAddBuffer(r.hwi, &r.a.hdr, kHdr)),
                           QStringLiteral("waveInAddBuffer_x")))
        return fail();
    if (!AudioErrorHandler(qint32(m_api.waveInAddBuffer(r.hwi, &r.b.hdr, kHdr)),
                           QStringLiteral("waveInAddBuffer")))
        return fail();
    WaitForCallBack(r.a.hdr.dwFlags, WHDR_PREPARED);
    WaitForCallBack(r.b.hdr.dwFlags, WHDR_PREPARED);

    // Failures of the conversion set-up are reported and capture goes on; the first conversion then fails.
    WAVEFORMATEX codec;
    GetWaveFormat(codec, waveCodec);
    AudioErrorHandler(
        qint32(m_api.acmStreamOpen(&r.has, 0, &pcm, &codec, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME)),
        QStringLiteral("acmStreamOpen"));
    InitConvertHeader(r.has, r.convB, r.b, r.b.hdr.dwBufferLength);
    InitConvertHeader(r.has, r.convA, r.a, r.a.hdr.dwBufferLength);
    AudioErrorHandler(qint32(m_api.acmStreamPrepareHeader(r.has, &r.convB.hdr, 0)),
                      QStringLiteral("acmStreamPrepareHeader"));
    AudioErrorHandler(qint32(m_api.acmStreamPrepareHeader(r.has, &r.convA.hdr, 0)),
                      QStringLiteral("acmStreamPrepareHeader_x"));
    WaitForACMCallBack(r.convB.hdr.fdwStatus, ACMSTREAMHEADER_STATUSF_PREPARED);
    WaitForACMCallBack(r.convA.hdr.fdwStatus, ACMSTREAMHEADER_STATUSF_PREPARED);

    // Started only after both buffers are queued and the conversion is set up, so the device can
    // go on into B while A is being converted.
    if (!AudioErrorHandler(qint32(m_api.waveInStart(r.hwi)), QStringLiteral("waveInStart"))) return fail();

    // A and B take turns. Each is converted and sent before it is queued again, because the device
    // would otherwise overwrite samples still being read. That work has to fit into the time the
    // other buffer takes to fill, one slice.
    for (;;) {
        WaitForCallBack(r.a.hdr.dwFlags, WHDR_DONE);
        if (isQuitting()) return fail();
        if (!AudioErrorHandler(
                qint32(m_api.acmStreamConvert(r.has, &r.convA.hdr, ACM_STREAMCONVERTF_BLOCKALIGN)),
                QStringLiteral("acmStreamConvert_x")))
            return fail();
        SendChunk(target, r.convA);
        // Tested after sending, so the slice that was just completed still goes out when recording
        // stops. Leaving before the buffer is queued again means there is one buffer less to wait
        // for below.
        if (Recording == VB_FALSE) break;
        if (!AudioErrorHandler(qint32(m_api.waveInAddBuffer(r.hwi, &r.a.hdr, kHdr)),
                               QStringLiteral("waveInAddBuffer_x")))
            return fail();

        WaitForCallBack(r.b.hdr.dwFlags, WHDR_DONE);
        if (isQuitting()) return fail();
        if (!AudioErrorHandler(
                qint32(m_api.acmStreamConvert(r.has, &r.convB.hdr, ACM_STREAMCONVERTF_BLOCKALIGN)),
                QStringLiteral("acmStreamConvert")))
            return fail();
        SendChunk(target, r.convB);
        if (Recording == VB_FALSE) break;
        if (!AudioErrorHandler(qint32(m_api.waveInAddBuffer(r.hwi, &r.b.hdr, kHdr)),
                               QStringLiteral("waveInAddBuffer")))
            return fail();
        if (Recording == VB_FALSE) break;
    }

    // Stop. Conversion failures here are reported and the stop goes on.
    StopConversion(r);

    // The buffer still queued fills within one slice; its samples are not used.
    WaitForCallBack(r.a.hdr.dwFlags, WHDR_DONE);
    // After a stop at the first test A is already done and B is the one still filling; after the
    // second test it is the other way round. Both must be out of the queue, since a header cannot
    // be unprepared while the device holds it.
    WaitForCallBack(r.b.hdr.dwFlags, WHDR_DONE);
    if (isQuitting()) return fail();
    if (!AudioErrorHandler(qint32(m_api.waveInStop(r.hwi)), QStringLiteral("waveInStop"))) return fail();
    if (!AudioErrorHandler(qint32(m_api.waveInUnprepareHeader(r.hwi, &r.b.hdr, kHdr)),
                           QStringLiteral("waveInUnPrepareHeader")))
        return fail();
    if (!AudioErrorHandler(qint32(m_api.waveInUnprepareHeader(r.hwi, &r.a.hdr, kHdr)),
                           QStringLiteral("waveInUnPrepareHeader_x")))
        return fail();
    if (!AudioErrorHandler(qint32(m_api.waveInClose(r.hwi)), QStringLiteral("waveInClose"))) {
        // The device counts as still in use. Its buffers are unprepared, so their memory can go.
        r.hwi = 0;
        FreeWaveBuffer(r.a);
        FreeWaveBuffer(r.b);
        return VB_FALSE;
    }
    r.hwi = 0;
    FreeWaveBuffer(r.a);
    FreeWaveBuffer(r.b);
    RecDeviceFree = VB_TRUE;
    return VB_TRUE;
}

// Ends a failed or interrupted capture from any stage and always returns VB_FALSE. Whatever was
// never acquired still has a zero handle or flag and is skipped.
qint16 WaveStream::RecordCleanup(Run& r) {
    // Nothing is reported here; each step releases only what is still held.
    if (!r.convB.released) {
        if (r.convB.hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)
            m_api.acmStreamUnprepareHeader(r.has, &r.convB.hdr, 0);
        if (r.convA.hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)
            m_api.acmStreamUnprepareHeader(r.has, &r.convA.hdr, 0);
        FreeConvertBuffer(r.convB);
        FreeConvertBuffer(r.convA);
        r.convA.released = r.convB.released = true;
    }
    if (r.has) m_api.acmStreamClose(r.has, 0);
    r.has = 0;
    if (r.hwi) {
        // The reset makes the device return its queued buffers, which has to happen before their
        // headers are unprepared and the device is closed.
        m_api.waveInStop(r.hwi);
        m_api.waveInReset(r.hwi);
    }
    if (r.hwi && (r.b.hdr.dwFlags & WHDR_PREPARED)) m_api.waveInUnprepareHeader(r.hwi, &r.b.hdr, kHdr);
    if (r.hwi && (r.a.hdr.dwFlags & WHDR_PREPARED)) m_api.waveInUnprepareHeader(r.hwi, &r.a.hdr, kHdr);
    if (r.hwi) m_api.waveInClose(r.hwi);
    r.hwi = 0;
    // If the reset failed and the device still has the buffer, its memory stays allocated and
    // retire() keeps the whole run.
    if (!(r.b.hdr.dwFlags & WHDR_INQUEUE)) FreeWaveBuffer(r.b);
    if (!(r.a.hdr.dwFlags & WHDR_INQUEUE)) FreeWaveBuffer(r.a);
    RecDeviceFree = VB_TRUE;
    return VB_FALSE;
}

// ---- stream store and play queue ----

qint32 WaveStream::NextSlot(qint32 index) {
    // Steps round the ring: after slot kSlots - 1 comes slot 0.
    return index >= kSlots - 1 ? 0 : index + 1;
}

// The result tells whether the stream number is valid, not whether the data was stored: a full
// ring also returns true.
bool WaveStream::SaveStreamBuffer(qint16 StreamIdx, const QByteArray& recBuffer) {
    if (!validStream(StreamIdx)) return false;
    // A playback buffer holds one chunk of waveChunkSize bytes; a longer piece is stored as several chunks
    // rather than overrunning it.
    const qsizetype limit = waveChunkSize > 0 ? waveChunkSize : recBuffer.size();
    // With a chunk size of 325, 700 bytes go into three slots as 325, 325 and 50. With a chunk
    // size of 0 the data is stored in one piece.
    qsizetype pos = 0;
    do {
        const QByteArray piece = recBuffer.size() <= limit ? recBuffer : recBuffer.mid(pos, limit);
        QByteArray& s = StreamBuffer[size_t(StreamIdx)][size_t(StreamWriteIdx[size_t(StreamIdx)])];
        // A slot with fewer than 3 bytes counts as empty, the same limit LoadStreamChunk uses.
        // When the writer meets a filled slot it has caught up with the reader, and the remaining
        // pieces are dropped too, so older chunks are kept in order.
        if (s.size() >= 3) return true; // ring full: the chunk is dropped
        s = piece;
        StreamWriteIdx[size_t(StreamIdx)] = NextSlot(StreamWriteIdx[size_t(StreamIdx)]);
        pos += limit;
    } while (pos < recBuffer.size());
    return true;
}

bool WaveStream::LoadStreamChunk(WaveBuffer& record, qint16 StreamIdx) {
    if (!validStream(StreamIdx)) return false;
    qint32& idx = StreamReadIdx[size_t(StreamIdx)];
    QByteArray& s = StreamBuffer[size_t(StreamIdx)][size_t(idx)];
    // The read position does not move on an empty slot, so a chunk stored there later is still
    // found.
    if (s.size() < 3) return false;
    // Never copies more than the buffer can hold. A shorter chunk also shortens dwBufferLength, so
    // the device does not play what an earlier chunk left behind it.
    const quint32 n = std::min<quint32>(quint32(s.size()), record.size);
    std::memcpy(record.hdr.lpData, s.constData(), n);
    record.hdr.dwBufferLength = n;
    // Emptying the slot is what frees it for SaveStreamBuffer.
    s = QByteArray();
    idx = NextSlot(idx);
    return true;
}

// Entries run from 1 to kStreams and 0 marks a free one. A stream already queued keeps its place
// and is not added twice; nullopt means the queue is full. Stopping at the first 0 relies on the
// queue having no gaps, which RemoveStreamFromQueue maintains.
std::optional<bool> WaveStream::AddStreamToQueue(qint16 StreamIdx) {
    for (int i = 1; i <= kStreams; ++i) {
        if (PlayQueue[size_t(i)] == StreamIdx) return true;
        if (PlayQueue[size_t(i)] == 0) {
            PlayQueue[size_t(i)] = StreamIdx;
            return true;
        }
    }
    return std::nullopt;
}

// The head of the queue, or 0 when nothing is queued.
qint32 WaveStream::StreamInQueue() const {
    return PlayQueue[1];
}

// Removes the stream and closes the gap in one pass. From 5, 7, 9, 0, removing 7 first gives 5, 0,
// 9, 0; then 9 moves forward to give 5, 9, 0, 0, and the next 0 ends the loop.
void WaveStream::RemoveStreamFromQueue(qint16 StreamIdx) {
    for (int i = 1; i <= kStreams; ++i) {
        qint32& e = PlayQueue[size_t(i)];
        if (e == StreamIdx) {
            e = 0;
        } else if (i > 1 && PlayQueue[size_t(i - 1)] == 0) {
            if (e == 0) return;
            PlayQueue[size_t(i - 1)] = e;
            e = 0;
        }
    }
}

// An invalid stream gives 0, which is also a real slot index, so the result alone does not show
// that the number was wrong.
qint32 WaveStream::streamWriteIdx(int stream) const {
    return validStream(stream) ? StreamWriteIdx[size_t(stream)] : 0;
}
qint32 WaveStream::streamReadIdx(int stream) const {
    return validStream(stream) ? StreamReadIdx[size_t(stream)] : 0;
}
QByteArray WaveStream::streamSlot(int stream, int slot) const {
    if (!validStream(stream) || slot < 0 || slot >= kSlots) return {};
    return StreamBuffer[size_t(stream)][size_t(slot)];
}
qint32 WaveStream::playQueueEntry(int entry) const {
    return entry >= 1 && entry <= kStreams ? PlayQueue[size_t(entry)] : 0;
}

// ---- playback ----

qint16 WaveStream::PlayWave(qint32, qint16 StreamIdx) {
    if (!validStream(StreamIdx)) return VB_FALSE;
    auto owned = std::make_unique<Run>();
    Run& r = *owned;
    auto fail = [&] {
        const qint16 result = PlayCleanup(r);
        retire(std::move(owned));
        return result;
    };

    WAVEFORMATEX codec;
    GetWaveFormat(codec, waveCodec);
    // The device is opened in the codec's own format, so stored chunks are written to it as they
    // arrived.
    if (!AudioErrorHandler(qint32(m_api.waveOutOpen(&r.hwo, WAVE_MAPPER, &codec, 0, 0, CALLBACK_NULL)),
                           QStringLiteral("waveOutOpen")))
        return VB_FALSE;
    // Cleared only after a successful open, so the early return above has nothing to restore.
    PlayDeviceFree = VB_FALSE;

    const quint32 size = quint32(sliceBytes(TIMESLICE, codec.nAvgBytesPerSec));
    AllocWaveBuffer(r.a, size);
    AllocWaveBuffer(r.b, size);
    if (!AudioErrorHandler(qint32(m_api.waveOutPrepareHeader(r.hwo, &r.a.hdr, kHdr)),
                           QStringLiteral("waveOutPrepareHeader")))
        return fail();
    if (!AudioErrorHandler(qint32(m_api.waveOutPrepareHeader(r.hwo, &r.b.hdr, kHdr)),
                           QStringLiteral("waveOutPrepareHeader")))
        return fail();
    // An empty ring ends the run here without a message; the cleanup closes the device and marks
    // it free again.
    if (!LoadStreamChunk(r.a, StreamIdx)) return fail();
    WaitForCallBack(r.a.hdr.dwFlags, WHDR_PREPARED);
    WaitForCallBack(r.b.hdr.dwFlags, WHDR_PREPARED);

    // The decode check: failures while setting it up are reported and playback goes on.
    WAVEFORMATEX pcm;
    GetWaveFormat(pcm, 1);
    AudioErrorHandler(
        qint32(m_api.acmStreamOpen(&r.has, 0, &codec, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME)),
        QStringLiteral("acmStreamOpen"));
    // Uses the full capacity, not dwBufferLength: B has no chunk yet, and A's length may already
    // have been lowered by its first chunk.
    InitConvertHeader(r.has, r.convB, r.b, r.b.size);
    InitConvertHeader(r.has, r.convA, r.a, r.a.size);
    AudioErrorHandler(qint32(m_api.acmStreamPrepareHeader(r.has, &r.convB.hdr, 0)),
                      QStringLiteral("acmStreamPrepareHeader"));
    AudioErrorHandler(qint32(m_api.acmStreamPrepareHeader(r.has, &r.convA.hdr, 0)),
                      QStringLiteral("acmStreamPrepareHeader_x"));
    WaitForACMCallBack(r.convB.hdr.fdwStatus, ACMSTREAMHEADER_STATUSF_PREPARED);
    WaitForACMCallBack(r.convA.hdr.fdwStatus, ACMSTREAMHEADER_STATUSF_PREPARED);

    if (!AudioErrorHandler(qint32(m_api.waveOutWrite(r.hwo, &r.a.hdr, kHdr)),
                           QStringLiteral("waveOutWrite_x")))
        return fail();

    for (;;) {
        if (!LoadStreamChunk(r.b, StreamIdx)) break;
        // The decoded samples are not played. Only the result matters: a chunk that the codec
        // refuses ends the run before it is written to the device.
        if (!AudioErrorHandler(
                qint32(m_api.acmStreamConvert(r.has, &r.convB.hdr, ACM_STREAMCONVERTF_BLOCKALIGN)),
                QStringLiteral("acmStreamConvert")))
            return fail();
        if (!AudioErrorHandler(qint32(m_api.waveOutWrite(r.hwo, &r.b.hdr, kHdr)),
                               QStringLiteral("waveOutWrite")))
            return fail();

        // B is already queued behind A, so A can be refilled while B plays. The next chunk must be
        // in the ring by now, or the run ends.
        WaitForCallBack(r.a.hdr.dwFlags, WHDR_DONE);
        if (isQuitting()) return fail();
        if (!LoadStreamChunk(r.a, StreamIdx)) break;
        if (!AudioErrorHandler(
                qint32(m_api.acmStreamConvert(r.has, &r.convA.hdr, ACM_STREAMCONVERTF_BLOCKALIGN)),
                QStringLiteral("acmStreamConvert_x")))
            return fail();
        if (!AudioErrorHandler(qint32(m_api.waveOutWrite(r.hwo, &r.a.hdr, kHdr)),
                               QStringLiteral("waveOutWrite_x")))
            return fail();

        WaitForCallBack(r.b.hdr.dwFlags, WHDR_DONE);
        if (isQuitting()) return fail();
        // Tested once per round, so up to two more chunks may be written after Playing is cleared.
        if (Playing == VB_FALSE) break;
    }

    // Only the conversion goes here. The wave buffers have their own memory and stay until the
    // device has played them.
    StopConversion(r);

    // If the ring ran dry right after the first chunk, B was never written. Its flags are then
    // just WHDR_PREPARED and the wait returns at once.
    WaitForCallBack(r.b.hdr.dwFlags, WHDR_DONE);
    if (isQuitting()) return fail();
    m_api.waveOutUnprepareHeader(r.hwo, &r.b.hdr, kHdr);
    WaitForCallBack(r.a.hdr.dwFlags, WHDR_DONE);
    if (isQuitting()) return fail();
    m_api.waveOutUnprepareHeader(r.hwo, &r.a.hdr, kHdr);
    if (!AudioErrorHandler(qint32(m_api.waveOutClose(r.hwo)), QStringLiteral("waveOutClose"))) {
        r.hwo = 0;
        retire(std::move(owned));
        return VB_FALSE;
    }
    r.hwo = 0;
    FreeWaveBuffer(r.a);
    FreeWaveBuffer(r.b);
    PlayDeviceFree = VB_TRUE;
    return VB_TRUE;
}

// Ends a failed or interrupted playback from any stage and always returns VB_FALSE.
qint16 WaveStream::PlayCleanup(Run& r) {
    // Every queued buffer comes back first, so nothing below is still in use by the device.
    if (r.hwo) m_api.waveOutReset(r.hwo);
    if (!r.convB.released) {
        if (r.convB.hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)
            m_api.acmStreamUnprepareHeader(r.has, &r.convB.hdr, 0);
        if (r.convA.hdr.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)
            m_api.acmStreamUnprepareHeader(r.has, &r.convA.hdr, 0);
        FreeConvertBuffer(r.convB);
        FreeConvertBuffer(r.convA);
        r.convA.released = r.convB.released = true;
    }
    if (r.has) m_api.acmStreamClose(r.has, 0);
    r.has = 0;
    if (r.hwo && (r.b.hdr.dwFlags & WHDR_PREPARED)) m_api.waveOutUnprepareHeader(r.hwo, &r.b.hdr, kHdr);
    if (r.hwo && (r.a.hdr.dwFlags & WHDR_PREPARED)) m_api.waveOutUnprepareHeader(r.hwo, &r.a.hdr, kHdr);
    if (r.hwo) m_api.waveOutClose(r.hwo);
    r.hwo = 0;
    if (!(r.b.hdr.dwFlags & WHDR_INQUEUE)) FreeWaveBuffer(r.b);
    if (!(r.a.hdr.dwFlags & WHDR_INQUEUE)) FreeWaveBuffer(r.a);
    // Lets a RecordWave that is waiting for the device go on.
    PlayDeviceFree = VB_TRUE;
    return VB_FALSE;
}

} // namespace korvel::audio
