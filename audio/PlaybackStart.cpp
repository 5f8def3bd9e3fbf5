// The start-up slack of a stretch of speech.
#include "audio/PlaybackStart.h"

#include "audio/WaveStream.h"

namespace korvel::audio {

PlaybackStart::PlaybackStart(std::function<void()> start, QObject* parent)
    : QObject(parent), m_start(std::move(start)) {
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, [this] { m_start(); });
}

void PlaybackStart::setWaits(int firstChunkMs, int secondChunkMs) {
    m_first = std::max(0, firstChunkMs);
    m_second = std::max(0, secondChunkMs);
}

void PlaybackStart::arrived(int waiting) {
    // Nothing to play: the drain runs as it always did (Korvel_Palcast reports its talk state from it).
    if (waiting <= 0) {
        if (!m_timer.isActive()) m_start();
        return;
    }
    const int wait = waiting >= 2 ? m_second : m_first;
    // Three chunks hold more than the jitter can take away.
    if ((m_first == 0 && m_second == 0) || waiting >= 3) {
        m_timer.stop();
        m_start();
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
