// When a control starts playing a stretch of speech that arrives at the speaker's pace.
#pragma once

#include <QObject>
#include <QTimer>
#include <functional>

namespace korvel::audio {

class WaveStream;

// Stored chunks of the stream that are not yet played, counted from its read position.
int chunksWaiting(const WaveStream& engine, int stream);

// PlayWave needs the second chunk stored when it writes the first, and every later chunk before the one
// ahead of it starts to play; once a stream runs dry the run ends and the device closes, which is a gap.
// Chunks arrive one slice apart give or take the network's jitter, so a stretch is started only when
// waiting longer cannot be needed: a slice plus twice the jitter after its first chunk, or twice the
// jitter after its second, whichever comes first. With up to 60 ms of jitter either way that is at most
// 320 ms after the first chunk.
class PlaybackStart : public QObject {
    Q_OBJECT
public:
    static constexpr int kJitterMs = 60;
    static constexpr int kSliceMs = 200;
    static constexpr int kFirstChunkWaitMs = kSliceMs + 2 * kJitterMs;
    static constexpr int kSecondChunkWaitMs = 2 * kJitterMs;

    // `start` drains the play queue; it is called from the event loop.
    explicit PlaybackStart(std::function<void()> start, QObject* parent = nullptr);

    // Waits in milliseconds; 0 and 0 start at once, inside arrived(), as a control without the slack did.
    void setWaits(int firstChunkMs, int secondChunkMs);
    int firstChunkWait() const { return m_first; }

    // An arrival while nothing plays; `waiting` is how many stored chunks are not yet played. With none
    // the drain runs at once, unless a start is already pending.
    void arrived(int waiting);
    void cancel() { m_timer.stop(); }
    bool pending() const { return m_timer.isActive(); }

private:
    std::function<void()> m_start;
    QTimer m_timer;
    int m_first = kFirstChunkWaitMs;
    int m_second = kSecondChunkWaitMs;
};

} // namespace korvel::audio
