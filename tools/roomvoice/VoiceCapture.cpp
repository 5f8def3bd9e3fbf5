// Capture and encoding through the wave layer's calls, polled from the event loop.
#include "tools/roomvoice/VoiceCapture.h"

#include "audio/WaveFormats.h"
#include "tools/roomvoice/FrameLog.h"

namespace korvel::roomvoice {

using namespace korvel::wave;

namespace {
constexpr quint32 kSliceBytes = 1600; // 200 ms at 8000 samples/s, 8 bits
}

VoiceCapture::VoiceCapture(WaveApi& api, QObject* parent) : QObject(parent), m_api(api) {
    // The capture time is taken when the poll finds a full slice, so a short interval keeps it
    // close to the slice's real end.
    m_poll.setInterval(2);
    m_poll.setTimerType(Qt::PreciseTimer);
    connect(&m_poll, &QTimer::timeout, this, &VoiceCapture::poll);
}

VoiceCapture::~VoiceCapture() {
    release();
}

bool VoiceCapture::check(MMRESULT rc, const char* call, QString* error) {
    if (rc == MMSYSERR_NOERROR) return true;
    if (error) *error = QStringLiteral("%1 failed with code %2").arg(QLatin1String(call)).arg(rc);
    return false;
}

// Calling it while capture runs changes nothing, not even the frame limit. If a later step fails,
// release() undoes the steps already done.
bool VoiceCapture::start(int maxFrames, QString* error) {
    if (m_in) return true;
    m_maxFrames = maxFrames;
    m_frames = 0;
    WAVEFORMATEX pcm, gsm;
    audio::GetWaveFormat(pcm, WAVE_FORMAT_PCM);
    audio::GetWaveFormat(gsm, WAVE_FORMAT_GSM610);
    if (!check(m_api.waveInOpen(&m_in, WAVE_MAPPER, &pcm, 0, 0, CALLBACK_NULL), "waveInOpen", error)) {
        // isRunning() and release() go by this handle, so it must be 0 after a failed open.
        m_in = 0;
        return false;
    }
    bool ok = check(m_api.acmStreamOpen(&m_acm, 0, &pcm, &gsm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
                    "acmStreamOpen", error);
    quint32 gsmBytes = 0;
    // Asks how many GSM bytes one slice needs: 1600 samples are 5 blocks of 320, at 65 bytes each
    // 325 bytes.
    ok = ok && check(m_api.acmStreamSize(m_acm, kSliceBytes, &gsmBytes, ACM_STREAMSIZEF_SOURCE),
                     "acmStreamSize", error);
    for (Slice& s : m_slices) {
        if (!ok) break;
        // 128 is silence in unsigned 8-bit sound.
        s.pcm.assign(kSliceBytes, char(128));
        s.gsm.assign(gsmBytes, 0);
        s.hdr = WAVEHDR{};
        // The headers point into the slice's own vectors, so these must not be resized until
        // release() has unprepared them.
        s.hdr.lpData = s.pcm.data();
        s.hdr.dwBufferLength = kSliceBytes;
        s.ash = ACMSTREAMHEADER{};
        s.ash.cbStruct = sizeof(ACMSTREAMHEADER);
        s.ash.pbSrc = reinterpret_cast<quint8*>(s.pcm.data());
        s.ash.cbSrcLength = kSliceBytes;
        s.ash.pbDst = s.gsm.data();
        s.ash.cbDstLength = gsmBytes;
        ok = check(m_api.waveInPrepareHeader(m_in, &s.hdr, sizeof(WAVEHDR)), "waveInPrepareHeader", error) &&
             check(m_api.acmStreamPrepareHeader(m_acm, &s.ash, 0), "acmStreamPrepareHeader", error) &&
             check(m_api.waveInAddBuffer(m_in, &s.hdr, sizeof(WAVEHDR)), "waveInAddBuffer", error);
        if (ok) m_queued.push_back(&s);
    }
    ok = ok && check(m_api.waveInStart(m_in), "waveInStart", error);
    if (!ok) {
        release();
        return false;
    }
    m_poll.start();
    return true;
}

void VoiceCapture::poll() {
    // The device fills the buffers in queue order, so only the front one is looked at. m_in is
    // tested each time round because a receiver of frameCaptured may call stop().
    while (m_in && !m_queued.empty() && (m_queued.front()->hdr.dwFlags & WHDR_DONE)) {
        Slice* s = m_queued.front();
        m_queued.pop_front();
        const qint64 capturedAt = wallMicros();
        s->ash.cbSrcLength = s->hdr.dwBytesRecorded;
        QString error;
        if (!check(m_api.acmStreamConvert(m_acm, &s->ash, ACM_STREAMCONVERTF_BLOCKALIGN), "acmStreamConvert",
                   &error)) {
            release();
            emit failed(error);
            return;
        }
        ++m_frames;
        // With a limit of 50, the 50th slice is the last and its buffer is not queued again. A
        // negative limit has no last slice.
        const bool last = m_maxFrames >= 0 && m_frames >= m_maxFrames;
        if (!last) {
            // Queued again before the frame is announced, so the device is not kept waiting by the
            // receivers.
            if (!check(m_api.waveInAddBuffer(m_in, &s->hdr, sizeof(WAVEHDR)), "waveInAddBuffer", &error)) {
                release();
                emit failed(error);
                return;
            }
            m_queued.push_back(s);
        }
        // A copy of the bytes, since the next conversion into this slice overwrites them.
        const QByteArray frame(reinterpret_cast<const char*>(s->gsm.data()),
                               qsizetype(s->ash.cbDstLengthUsed));
        // Released before the signals, so receivers already see isRunning() as false; the frame
        // count is kept.
        if (last) release();
        emit frameCaptured(frame, capturedAt);
        if (last) {
            emit finished();
            return;
        }
    }
}

void VoiceCapture::stop() {
    release();
}

// May be called at any time and more than once: without an open device it only stops the timer. It
// also clears up after a start() that failed halfway, so it tests what was really opened and
// prepared.
void VoiceCapture::release() {
    m_poll.stop();
    if (!m_in) return;
    // Errors are of no use here: everything is given back whatever the device says.
    m_api.waveInReset(m_in);
    // The reset has made the device hand back its buffers, which must happen before they are
    // unprepared.
    m_queued.clear();
    for (Slice& s : m_slices) {
        if (m_acm && (s.ash.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED))
            m_api.acmStreamUnprepareHeader(m_acm, &s.ash, 0);
        if (s.hdr.dwFlags & WHDR_PREPARED) m_api.waveInUnprepareHeader(m_in, &s.hdr, sizeof(WAVEHDR));
    }
    if (m_acm) m_api.acmStreamClose(m_acm, 0);
    m_acm = 0;
    m_api.waveInClose(m_in);
    m_in = 0;
}

} // namespace korvel::roomvoice
