// The start-up slack of a stretch of speech.
#include "audio/PlaybackStart.h"

#include "audio/WaveStream.h"

namespace korvel::audio {

PlaybackStart::PlaybackStart(std::function<void()> start, QObject* parent)
    : QObject(parent), m_start(std::move(start)) {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &PlaybackStart::startNow);
}

void PlaybackStart::startNow() {
    m_timer.stop();
    m_start();
    m_sinceDrain.start();
}

void PlaybackStart::setDeviceCarriesOn(bool carriesOn) {
    m_carriesOn = carriesOn;
    if (carriesOn)
        setWaits(kCarryOnWaitMs, kCarryOnWaitMs);
    else
        setWaits(kFirstChunkWaitMs, kSecondChunkWaitMs);
}

void PlaybackStart::setWaits(int firstChunkMs, int secondChunkMs) {
    m_first = std::max(0, firstChunkMs);
    m_second = std::max(0, secondChunkMs);
}

void PlaybackStart::arrived(int waiting) {
    // Nothing to play: the drain runs as it always did (Korvel_Palcast reports its talk state from it).
    if (waiting <= 0) {
        if (!m_timer.isActive()) startNow();
        return;
    }
    const int wait = waiting >= 2 ? m_second : m_first;
    // Three chunks hold more than the jitter can take away; a device still playing the stretch is
    // gone on with.
    const bool stillPlaying = m_carriesOn && m_sinceDrain.isValid() && m_sinceDrain.elapsed() < kSliceMs;
    if ((m_first == 0 && m_second == 0) || waiting >= 3 || stillPlaying) {
        startNow();
        return;
    }
    if (!m_timer.isActive() || m_timer.remainingTime() > wait) m_timer.start(wait);
}

} // namespace korvel::audio

namespace korvel::audio {

int chunksWaiting(const WaveStream& engine, int stream) {
    int n = 0;
    for (int slot = engine.streamReadIdx(stream); n < WaveStream::kSlots;
         slot = (slot + 1) % WaveStream::kSlots) {
        if (engine.streamSlot(stream, slot).size() < 3) break;
        ++n;
    }
    return n;
}

} // namespace korvel::audio
