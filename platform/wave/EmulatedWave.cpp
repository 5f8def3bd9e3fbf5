// Device calls with the multimedia system's checks: prepared, queued and done flags, busy devices.
#include "platform/wave/EmulatedWave.h"

#include <algorithm>
#include <cstring>

namespace korvel::wave {

EmulatedWave::~EmulatedWave() = default;

// Callers test the handle first, so a wrong handle is reported ahead of a bad header. Buffer
// length is not judged here: waveInAddBuffer refuses 0 itself, while waveOutWrite accepts it.
MMRESULT EmulatedWave::checkHeader(WAVEHDR* pwh, quint32 cbwh) {
    if (!pwh || cbwh < sizeof(WAVEHDR) || !pwh->lpData) return MMSYSERR_INVALPARAM;
    return MMSYSERR_NOERROR;
}

// WHDR_PREPARED survives, so the owner can queue the same buffer again without preparing it anew.
// The queues are not touched; taking the header out is the caller's part.
void EmulatedWave::markDone(WAVEHDR* pwh) {
    pwh->dwFlags = (pwh->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
}

// ---- input ----

MMRESULT EmulatedWave::waveInOpen(HWAVEIN* phwi, quint32 uDeviceID, const WAVEFORMATEX* pwfx, quintptr,
                                  quintptr, quint32) {
    if (!phwi || !pwfx) return MMSYSERR_INVALPARAM;
    *phwi = 0;
    if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
    if (!isPcm8kMono8(*pwfx)) return WAVERR_BADFORMAT;
    // One input at a time, but an open output does not stand in the way, as m_in and m_out are
    // kept apart.
    if (m_in) return MMSYSERR_ALLOCATED;
    if (MMRESULT rc = mediaInputOpen()) return rc;
    // Set only after the media has opened, so a failed open leaves the device free. Input and
    // output draw from the same counter, which keeps their handles distinct.
    m_in = ++m_nextHandle;
    m_inStarted = false;
    *phwi = m_in;
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveInPrepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) {
    // While the input is closed m_in is 0, so without the first test a zero handle would pass as
    // the open device.
    if (!hwi || hwi != m_in) return MMSYSERR_INVALHANDLE;
    if (MMRESULT rc = checkHeader(pwh, cbwh)) return rc;
    pwh->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveInUnprepareHeader(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) {
    if (!hwi || hwi != m_in) return MMSYSERR_INVALHANDLE;
    if (MMRESULT rc = checkHeader(pwh, cbwh)) return rc;
    // The queue holds the caller's own header, not a copy. Letting it go now would leave
    // deliverInput writing into memory the caller may already have freed.
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    pwh->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveInAddBuffer(HWAVEIN hwi, WAVEHDR* pwh, quint32 cbwh) {
    if (!hwi || hwi != m_in) return MMSYSERR_INVALHANDLE;
    if (MMRESULT rc = checkHeader(pwh, cbwh)) return rc;
    if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // A queued buffer of length 0 would make inputFrontRoom return 0, which is its answer for an
    // empty queue.
    if (pwh->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
    // After inputLost the queue has been emptied and new buffers are refused until waveInClose
    // clears the mark.
    if (m_inLost) return MMSYSERR_NODRIVER;
    pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    // deliverInput uses this count as its write offset, so a reused buffer must start again from
    // 0.
    pwh->dwBytesRecorded = 0;
    m_inQueue.push_back(pwh);
    // Called once the buffer is in the queue, so a delivery made from within the call already
    // finds it.
    mediaInputQueued();
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveInStart(HWAVEIN hwi) {
    if (!hwi || hwi != m_in) return MMSYSERR_INVALHANDLE;
    if (m_inStarted) return MMSYSERR_NOERROR;
    if (MMRESULT rc = mediaInputStart()) return rc;
    // Set only on success, so a failed start can be tried again.
    m_inStarted = true;
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveInStop(HWAVEIN hwi) {
    if (!hwi || hwi != m_in) return MMSYSERR_INVALHANDLE;
    // Only the front buffer can be partly filled, because deliverInput moves on just when a buffer
    // is full. With four 400-byte buffers and 1000 bytes recorded, two are already done, the third
    // comes back here with 200 bytes and the fourth stays queued.
    if (m_inStarted) mediaInputStop();
    m_inStarted = false;
    // A partly filled buffer comes back; empty ones stay queued.
    if (!m_inQueue.empty() && m_inQueue.front()->dwBytesRecorded > 0) {
        markDone(m_inQueue.front());
        m_inQueue.pop_front();
    }
    return MMSYSERR_NOERROR;
}

// Unlike waveInStop this also returns the empty buffers, marked done with dwBytesRecorded at 0, so
// a reader must go by that count and not by the flag alone. The device stays open, and its queue
// is now empty as waveInClose requires.
MMRESULT EmulatedWave::waveInReset(HWAVEIN hwi) {
    if (!hwi || hwi != m_in) return MMSYSERR_INVALHANDLE;
    if (m_inStarted) mediaInputStop();
    m_inStarted = false;
    for (WAVEHDR* h : m_inQueue)
        markDone(h);
    m_inQueue.clear();
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveInClose(HWAVEIN hwi) {
    if (!hwi || hwi != m_in) return MMSYSERR_INVALHANDLE;
    // The usual end is waveInReset, unprepare, close. After inputLost the queue is empty already,
    // so closing works without a reset.
    if (!m_inQueue.empty()) return WAVERR_STILLPLAYING;
    if (m_inStarted) mediaInputStop();
    m_inStarted = false;
    mediaInputClose();
    m_in = 0;
    m_inLost = false;
    return MMSYSERR_NOERROR;
}

// Fills the queued buffers in order and returns how many bytes were taken; the caller keeps the
// rest. With 1000 bytes and two empty 400-byte buffers queued, both are filled and marked done,
// and 800 is returned. With nothing queued the result is 0.
qint64 EmulatedWave::deliverInput(const quint8* data, qint64 n) {
    const qint64 offered = n;
    while (n > 0 && !m_inQueue.empty()) {
        WAVEHDR* h = m_inQueue.front();
        const qint64 room = qint64(h->dwBufferLength) - h->dwBytesRecorded;
        const qint64 take = std::min(room, n);
        std::memcpy(h->lpData + h->dwBytesRecorded, data, size_t(take));
        h->dwBytesRecorded += quint32(take);
        data += take;
        n -= take;
        // A buffer with room left stays at the front, so the next delivery goes on where this one
        // ended.
        if (h->dwBytesRecorded == h->dwBufferLength) {
            m_inQueue.pop_front();
            markDone(h);
        }
    }
    return offered - n;
}

// The number of bytes that would complete the front buffer. Since empty buffers are refused and
// full ones leave the queue at once, 0 means nothing is queued.
qint64 EmulatedWave::inputFrontRoom() const {
    if (m_inQueue.empty()) return 0;
    const WAVEHDR* h = m_inQueue.front();
    return qint64(h->dwBufferLength) - h->dwBytesRecorded;
}

// ---- output ----

MMRESULT EmulatedWave::waveOutOpen(HWAVEOUT* phwo, quint32 uDeviceID, const WAVEFORMATEX* pwfx, quintptr,
                                   quintptr, quint32) {
    if (!phwo || !pwfx) return MMSYSERR_INVALPARAM;
    *phwo = 0;
    if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
    const bool gsm = isGsm49(*pwfx);
    if (!gsm && !isPcm8kMono8(*pwfx)) return WAVERR_BADFORMAT;
    if (m_out) return MMSYSERR_ALLOCATED;
    if (MMRESULT rc = mediaOutputOpen()) return rc;
    // Whether m_decoder exists is what tells waveOutWrite the format, so opening for PCM must drop
    // it. For GSM an earlier decoder is kept only if the media goes on from the previous opening;
    // otherwise a new one starts with fresh state. A failed open has returned before this and
    // leaves the decoder as it was.
    if (!gsm)
        m_decoder.reset();
    else if (!m_decoder || !mediaOutputContinues())
        m_decoder = std::make_unique<GsmCodec>(GsmCodec::Direction::Decode);
    m_out = ++m_nextHandle;
    *phwo = m_out;
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveOutPrepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) {
    if (!hwo || hwo != m_out) return MMSYSERR_INVALHANDLE;
    if (MMRESULT rc = checkHeader(pwh, cbwh)) return rc;
    pwh->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveOutUnprepareHeader(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) {
    if (!hwo || hwo != m_out) return MMSYSERR_INVALHANDLE;
    if (MMRESULT rc = checkHeader(pwh, cbwh)) return rc;
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    pwh->dwFlags &= ~WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveOutWrite(HWAVEOUT hwo, WAVEHDR* pwh, quint32 cbwh) {
    if (!hwo || hwo != m_out) return MMSYSERR_INVALHANDLE;
    if (MMRESULT rc = checkHeader(pwh, cbwh)) return rc;
    if (!(pwh->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
    if (pwh->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
    // After outputLost the handle stays valid but takes no more buffers until the device is closed
    // and opened again.
    if (m_outLost) return MMSYSERR_NODRIVER;
    QVector<qint16> samples;
    const auto* bytes = reinterpret_cast<const quint8*>(pwh->lpData);
    if (m_decoder) {
        // Whole blocks only; the decoder's state runs on across the buffers of this opening.
        const quint32 blocks = pwh->dwBufferLength / GSM_BLOCK_BYTES;
        // A 200-byte buffer holds 3 blocks: 195 bytes become 960 samples and the last 5 are
        // ignored. Under 65 bytes there are no samples, yet the buffer is still queued and handed
        // on.
        samples.resize(qsizetype(blocks) * GSM_BLOCK_SAMPLES);
        for (quint32 b = 0; b < blocks; ++b)
            m_decoder->decodeBlock(bytes + b * GSM_BLOCK_BYTES, samples.data() + b * GSM_BLOCK_SAMPLES);
    } else {
        samples.resize(pwh->dwBufferLength);
        for (quint32 i = 0; i < pwh->dwBufferLength; ++i)
            samples[i] = GsmCodec::fromPcm8(bytes[i]);
    }
    // Flags and queue are set before the media gets the samples, so an outputPlayed coming from
    // within mediaOutputPlay finds the header and can finish it.
    pwh->dwFlags = (pwh->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
    m_outQueue.push_back(pwh);
    mediaOutputPlay(pwh, std::move(samples));
    return MMSYSERR_NOERROR;
}

// The media hands back the header it was given with the samples. One no longer queued, such as a
// late report after waveOutReset or outputLost, is ignored; only its address is compared, since
// its owner may have released it by then. Buffers may finish in any order.
void EmulatedWave::outputPlayed(WAVEHDR* pwh) {
    auto it = std::find(m_outQueue.begin(), m_outQueue.end(), pwh);
    if (it == m_outQueue.end()) return;
    m_outQueue.erase(it);
    markDone(pwh);
}

void EmulatedWave::inputLost() {
    m_inLost = true;
    for (WAVEHDR* h : m_inQueue)
        markDone(h);
    m_inQueue.clear();
}

// Returns every waiting buffer as done, so nobody waits for a device that is gone and waveOutClose
// is not held up by the queue.
void EmulatedWave::outputLost() {
    m_outLost = true;
    for (WAVEHDR* h : m_outQueue)
        markDone(h);
    m_outQueue.clear();
}

MMRESULT EmulatedWave::waveOutReset(HWAVEOUT hwo) {
    if (!hwo || hwo != m_out) return MMSYSERR_INVALHANDLE;
    // The media is told first; if it still reports one of these buffers afterwards, outputPlayed
    // finds it gone and does nothing.
    mediaOutputReset();
    for (WAVEHDR* h : m_outQueue)
        markDone(h);
    m_outQueue.clear();
    return MMSYSERR_NOERROR;
}

MMRESULT EmulatedWave::waveOutClose(HWAVEOUT hwo) {
    if (!hwo || hwo != m_out) return MMSYSERR_INVALHANDLE;
    // Closing waits until each buffer has been reported by outputPlayed or returned by
    // waveOutReset.
    if (!m_outQueue.empty()) return WAVERR_STILLPLAYING;
    mediaOutputClose();
    // The decoder stays for a media that goes on playing (mediaOutputContinues).
    m_out = 0;
    m_outLost = false;
    return MMSYSERR_NOERROR;
}

// ---- compression ----

MMRESULT EmulatedWave::acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                                     const WAVEFORMATEX* pwfxDst, const void* pwfltr, quintptr dwCallback,
                                     quintptr dwInstance, quint32 fdwOpen) {
    // Streams live in m_acm with handles and state of their own, so conversion needs no open wave
    // device and goes on when one is lost.
    return m_acm.acmStreamOpen(phas, had, pwfxSrc, pwfxDst, pwfltr, dwCallback, dwInstance, fdwOpen);
}
MMRESULT EmulatedWave::acmStreamSize(HACMSTREAM has, quint32 cbInput, quint32* pdwOutputBytes,
                                     quint32 fdwSize) {
    return m_acm.acmStreamSize(has, cbInput, pdwOutputBytes, fdwSize);
}
MMRESULT EmulatedWave::acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 f) {
    return m_acm.acmStreamPrepareHeader(has, pash, f);
}
MMRESULT EmulatedWave::acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 f) {
    return m_acm.acmStreamUnprepareHeader(has, pash, f);
}
MMRESULT EmulatedWave::acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, quint32 f) {
    return m_acm.acmStreamConvert(has, pash, f);
}
MMRESULT EmulatedWave::acmStreamClose(HACMSTREAM has, quint32 f) {
    return m_acm.acmStreamClose(has, f);
}

} // namespace korvel::wave
