// When a control starts playing a stretch of speech that arrives at the speaker's pace.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>

namespace korvel::audio {

class WaveStream;

// Stored chunks of the stream that are not yet played, counted from its read position.
int chunksWaiting(const WaveStream& engine, int stream);

// PlayWave needs the second chunk stored when it writes the first, and every later chunk before the one
// ahead of it starts to play; once a stream runs dry the run ends. Chunks arrive one slice apart give or
// take the network's jitter (up to kJitterMs either way).
//
// On a device that closes for good (a sound card opened per run, the WAV backend), the end of a run is a
// gap, so a stretch is started only when waiting longer cannot be needed: a slice plus twice the jitter
// after its first chunk, or twice the jitter after its second, whichever comes first (at most 320 ms).
//
// On a device that carries on across openings (WaveApi::outputCarriesOn) a run may end: the next
// opening goes on behind what still plays. Every chunk then only has to be written before the one ahead
// of it has been played, so the first chunk of a stretch waits twice the jitter and the sound server's
// block (kCarryOnWaitMs), and an arrival within a slice of the end of the last drain, while the device
// still plays, starts at once.
class PlaybackStart : public QObject {
    Q_OBJECT
public:
    static constexpr int kJitterMs = 60;
    static constexpr int kSliceMs = 200;
    static constexpr int kFirstChunkWaitMs = kSliceMs + 2 * kJitterMs;
    static constexpr int kSecondChunkWaitMs = 2 * kJitterMs;
    static constexpr int kCarryOnWaitMs = 2 * kJitterMs + 20;

    // `start` drains the play queue; it is called from the event loop.
    explicit PlaybackStart(std::function<void()> start, QObject* parent = nullptr);

    // Waits in milliseconds; 0 and 0 start at once, inside arrived(), as a control without the slack did.
    void setWaits(int firstChunkMs, int secondChunkMs);
    int firstChunkWait() const { return m_first; }
    // The output device carries on across openings: the waits of such a device (above).
    void setDeviceCarriesOn(bool carriesOn);
    bool deviceCarriesOn() const { return m_carriesOn; }

    // An arrival while nothing plays; `waiting` is how many stored chunks are not yet played. With none
    // the drain runs at once, unless a start is already pending.
    void arrived(int waiting);
    void cancel() { m_timer.stop(); }
    bool pending() const { return m_timer.isActive(); }

private:
    void startNow();

    std::function<void()> m_start;
    QTimer m_timer;
    int m_first = kFirstChunkWaitMs;
    int m_second = kSecondChunkWaitMs;
    bool m_carriesOn = false;
    QElapsedTimer m_sinceDrain; // since the last drain this started ended
};

} // namespace korvel::audio
