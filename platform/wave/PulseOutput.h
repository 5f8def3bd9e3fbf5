// A PulseAudio playback stream read by the sound server's own clock: how much of what was written it has
// played, how far ahead of the ear it takes samples, and whether its sink is still there.
#pragma once

#include <QByteArray>
#include <QtGlobal>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace korvel::wave {

// Qt Multimedia 6.4 asks PulseAudio for no timing updates, so the processed time of its sink lags the
// loudspeaker by hundreds of milliseconds; this stream asks for them and interpolates between them.
// The server's callbacks run on libpulse's own thread; every call here takes its lock.
class PulseOutput {
public:
    PulseOutput();
    ~PulseOutput();
    PulseOutput(const PulseOutput&) = delete;
    PulseOutput& operator=(const PulseOutput&) = delete;

    // Connects to the server the environment names (once) and opens an 8 kHz 16-bit mono playback
    // stream on `sink`. With `followDefault` (the user named no device) the stream moves with the server
    // when that sink goes; otherwise it fails then. False without a server or with no such sink.
    bool open(const QByteArray& sink, bool followDefault);
    void close();
    bool isOpen() const { return m_stream != nullptr; }
    // The stream or the connection to the server failed: the sink was unloaded, the server stopped.
    bool failed() const;
    // PulseAudio's error number for the connection (PA_ERR_*), 0 when none.
    int errorNumber() const;

    // Appends samples behind everything written since open().
    bool write(const qint16* samples, qsizetype n);
    qint64 writtenUs() const { return m_writtenBytes * 1000000 / kBytesPerSecond; }
    // How much of it the server has played (its interpolated play position), -1 while it has not said.
    qint64 playedUs() const;
    // How much of it the server has taken from the stream to play (its read position at its last timing
    // report), -1 while it has not said.
    qint64 takenUs() const;
    // How far ahead of its play position the sink takes samples from the stream (its latency).
    qint64 sinkLatencyUs() const;
    // Asks the server for its timing now (answered on libpulse's thread); at most one request at a time.
    void refreshTiming();

private:
    static constexpr qint64 kBytesPerSecond = 8000 * 2;
    bool connectContext();

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    qint64 m_writtenBytes = 0;
    bool m_followDefault = true;
    bool m_timingAsked = false; // guarded by the loop's lock
};

} // namespace korvel::wave
