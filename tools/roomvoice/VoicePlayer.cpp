// Playback through the wave layer; finished buffers are given back from the event loop.
#include "tools/roomvoice/VoicePlayer.h"

#include "audio/WaveFormats.h"
#include "tools/roomvoice/FrameLog.h"

namespace korvel::roomvoice {

using namespace korvel::wave;

VoicePlayer::VoicePlayer(WaveApi& api, int bufferMs, QObject* parent) : QObject(parent), m_api(api) {
    m_poll.setInterval(5);
    connect(&m_poll, &QTimer::timeout, this, &VoicePlayer::reap);
    m_buffer.setSingleShot(true);
    m_buffer.setTimerType(Qt::PreciseTimer);
    m_buffer.setInterval(std::max(0, bufferMs));
    connect(&m_buffer, &QTimer::timeout, this, &VoicePlayer::flush);
}

VoicePlayer::~VoicePlayer() {
    close();
}

bool VoicePlayer::open(QString* error) {
    if (m_out) return true;
    WAVEFORMATEX gsm;
    audio::GetWaveFormat(gsm, WAVE_FORMAT_GSM610);
    if (MMRESULT rc = m_api.waveOutOpen(&m_out, WAVE_MAPPER, &gsm, 0, 0, CALLBACK_NULL)) {
        m_out = 0;
        if (error) *error = QStringLiteral("waveOutOpen failed with code %1").arg(rc);
        return false;
    }
    return true;
}

void VoicePlayer::enqueue(const QByteArray& frame, qint64 arrivalUs) {
    if (!m_out) return;
    // Playback is dry when no buffer is out and the computed end of the last sound has passed.
    // Only then is a frame held, to build up a small reserve against uneven arrival.
    const bool dry = m_slots.empty() && wallMicros() >= m_endUs;
    // While frames are held, new ones queue behind them, as writing directly would play them out
    // of order.
    if (m_held.empty() && !dry) {
        write({frame, arrivalUs});
        return;
    }
    m_held.push_back({frame, arrivalUs});
    // Only the first held frame starts the timer; later ones do not extend it. At 150 ms, frames
    // arriving at 0 and 100 ms are both written at 150 ms.
    if (!m_buffer.isActive()) {
        if (m_buffer.interval() == 0)
            flush();
        else
            m_buffer.start();
    }
}

void VoicePlayer::flush() {
    m_buffer.stop();
    while (!m_held.empty()) {
        const Held h = m_held.front();
        m_held.pop_front();
        write(h);
    }
}

void VoicePlayer::write(const Held& held) {
    const QByteArray& frame = held.frame;
    m_slots.push_back({frame, WAVEHDR{}});
    Slot& s = m_slots.back();
    // The device reads the slot's bytes until it is done, so the slot stays in m_slots until
    // reap() or close() removes it.
    s.hdr.lpData = s.data.data();
    s.hdr.dwBufferLength = quint32(s.data.size());
    MMRESULT rc = m_api.waveOutPrepareHeader(m_out, &s.hdr, sizeof(WAVEHDR));
    const char* call = "waveOutPrepareHeader";
    if (!rc) {
        rc = m_api.waveOutWrite(m_out, &s.hdr, sizeof(WAVEHDR));
        call = "waveOutWrite";
    }
    if (rc) {
        if (s.hdr.dwFlags & WHDR_PREPARED) m_api.waveOutUnprepareHeader(m_out, &s.hdr, sizeof(WAVEHDR));
        m_slots.pop_back();
        // A start time of 0 marks a frame that was not played, so it still reaches the log.
        emit started(frame, held.arrivalUs, 0);
        emit failed(QStringLiteral("%1 failed with code %2").arg(QLatin1String(call)).arg(rc));
        return;
    }
    const qint64 now = wallMicros();
    // A dry device between frames of one stretch of speech is a gap the listener hears; a longer
    // silence is a pause between speakers.
    if (m_played > 0 && now > m_endUs && held.arrivalUs - m_endUs < 1000000) ++m_breaks;
    const qint64 start = std::max(now, m_endUs);
    // A frame starts when the one before it ends, or now if that is past. 325 bytes are 5 blocks
    // of 320 samples, so 5 * 320 * 125 = 200000 us: written at 1000000 with the end at 1150000, it
    // starts at 1150000 and moves the end to 1350000.
    m_endUs = start + qint64(frame.size() / GSM_BLOCK_BYTES) * GSM_BLOCK_SAMPLES * 125; // 125 us a sample
    ++m_played;
    if (!m_poll.isActive()) m_poll.start();
    emit started(frame, held.arrivalUs, start);
}

void VoicePlayer::reap() {
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (it->hdr.dwFlags & WHDR_DONE) {
            // Unprepared before the slot is erased, because the header lives in the slot.
            m_api.waveOutUnprepareHeader(m_out, &it->hdr, sizeof(WAVEHDR));
            it = m_slots.erase(it);
        } else {
            ++it;
        }
    }
    if (m_slots.empty()) m_poll.stop();
}

void VoicePlayer::close() {
    m_poll.stop();
    m_buffer.stop();
    // Held frames are dropped unplayed; a caller who wants them heard calls flush() and waits
    // first.
    m_held.clear();
    if (!m_out) return;
    // The reset returns the buffers still playing, so that they can be unprepared and freed.
    m_api.waveOutReset(m_out);
    for (Slot& s : m_slots)
        m_api.waveOutUnprepareHeader(m_out, &s.hdr, sizeof(WAVEHDR));
    m_slots.clear();
    m_api.waveOutClose(m_out);
    m_out = 0;
}

} // namespace korvel::roomvoice
