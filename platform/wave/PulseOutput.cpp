// PulseAudio playback through libpulse's threaded main loop.
#include "platform/wave/PulseOutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <pulse/pulseaudio.h>

namespace korvel::wave {
namespace {

// Counts for each wait on its own: open() waits for the context and then for the stream, so it can
// block its caller for about twice this time.
constexpr int kConnectTimeoutMs = 3000;

pa_sample_spec spec8k() {
    pa_sample_spec s;
    s.format = PA_SAMPLE_S16LE;
    s.rate = 8000;
    s.channels = 1;
    return s;
}

// Waits, without holding the lock, until `ready` or `broken` holds or the time is up; true when ready.
template <typename Ready, typename Broken>
bool waitFor(pa_threaded_mainloop* loop, Ready ready, Broken broken) {
    QElapsedTimer t;
    t.start();
    for (;;) {
        // The loop's thread needs this lock to handle the server's answers, so it is held just for
        // the two state reads and released before the sleep.
        pa_threaded_mainloop_lock(loop);
        const bool r = ready(), b = broken();
        pa_threaded_mainloop_unlock(loop);
        // Tested before the time limit, so a state reached by the last poll still counts.
        if (r) return true;
        if (b || t.elapsed() > kConnectTimeoutMs) return false;
        QThread::usleep(500);
    }
}

} // namespace

PulseOutput::PulseOutput() = default;

PulseOutput::~PulseOutput() {
    // The stream goes first, as close() still needs the loop's lock. With the thread stopped, the
    // context can then be taken down without locking, and the loop it runs on is freed last.
    close();
    if (m_loop) pa_threaded_mainloop_stop(m_loop);
    if (m_context) {
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
    }
    if (m_loop) pa_threaded_mainloop_free(m_loop);
}

bool PulseOutput::connectContext() {
    if (m_context) {
        pa_threaded_mainloop_lock(m_loop);
        const bool good = pa_context_get_state(m_context) == PA_CONTEXT_READY;
        pa_threaded_mainloop_unlock(m_loop);
        if (good) return true;
        // The server went away; a new connection may find it back.
        pa_threaded_mainloop_stop(m_loop);
        pa_context_disconnect(m_context);
        pa_context_unref(m_context);
        m_context = nullptr;
        pa_threaded_mainloop_free(m_loop);
        m_loop = nullptr;
    }
    m_loop = pa_threaded_mainloop_new();
    if (!m_loop) return false;
    const QByteArray name = QCoreApplication::applicationName().toUtf8();
    m_context =
        pa_context_new(pa_threaded_mainloop_get_api(m_loop), name.isEmpty() ? "korvel" : name.constData());
    // The thread starts last, so the calls before it need no lock. With PA_CONTEXT_NOAUTOSPAWN a
    // missing server makes the connection fail instead of being launched.
    if (!m_context || pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa_threaded_mainloop_start(m_loop) < 0)
        return false;
    // A context that fails or times out below stays in m_context: the next call uses it if it has
    // become ready since, and otherwise replaces it.
    pa_context* c = m_context;
    return waitFor(
        m_loop, [c] { return pa_context_get_state(c) == PA_CONTEXT_READY; },
        [c] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(c)); });
}

bool PulseOutput::open(const QByteArray& sink, bool followDefault) {
    m_followDefault = followDefault;
    // Must come before connectContext(), which may free the context and loop that the old stream
    // belongs to.
    close();
    if (!connectContext()) return false;
    const pa_sample_spec spec = spec8k();
    pa_threaded_mainloop_lock(m_loop);
    m_stream = pa_stream_new(m_context, "Korvel playback", &spec, nullptr);
    if (!m_stream) {
        pa_threaded_mainloop_unlock(m_loop);
        return false;
    }
    // A short target length: the server then takes samples from the stream shortly before they are
    // heard, so its play position is what a listener hears. Playback starts with the first write.
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    // At 16000 bytes a second, 60 ms is 960 bytes. The 20 ms of prebuf are 320 bytes, so playback
    // waits until 160 samples have arrived. Fields set to uint32_t(-1) leave the choice to the
    // server.
    attr.tlength = uint32_t(pa_usec_to_bytes(60000, &spec));
    attr.prebuf = uint32_t(pa_usec_to_bytes(20000, &spec));
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    // A sink asked for by name is that device: when it goes, the stream fails rather than moving to
    // another one. The default sink's stream follows the server to its next default.
    auto flags = pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_ADJUST_LATENCY);
    if (!m_followDefault) flags = pa_stream_flags_t(flags | PA_STREAM_DONT_MOVE);
    const int rc = pa_stream_connect_playback(m_stream, sink.isEmpty() ? nullptr : sink.constData(), &attr,
                                              flags, nullptr, nullptr);
    // Released before waiting: the stream becomes ready through work on the loop's thread, which
    // would be blocked otherwise.
    pa_threaded_mainloop_unlock(m_loop);
    pa_stream* s = m_stream;
    if (rc < 0 || !waitFor(
                      m_loop, [s] { return pa_stream_get_state(s) == PA_STREAM_READY; },
                      [s] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(s)); })) {
        // Leaves isOpen() false after a failure, but keeps the context for another try.
        close();
        return false;
    }
    m_writtenBytes = 0;
    return true;
}

void PulseOutput::close() {
    if (!m_stream) return;
    pa_threaded_mainloop_lock(m_loop);
    pa_stream_disconnect(m_stream);
    pa_stream_unref(m_stream);
    m_stream = nullptr;
    // A request still unanswered here may stay so, and a flag left set would keep refreshTiming()
    // from asking on the next stream.
    m_timingAsked = false;
    pa_threaded_mainloop_unlock(m_loop);
}

bool PulseOutput::failed() const {
    // A closed stream does not count as failed; callers tell the two apart with isOpen().
    if (!m_stream) return false;
    pa_threaded_mainloop_lock(m_loop);
    const bool bad = !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)) ||
                     !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context));
    pa_threaded_mainloop_unlock(m_loop);
    return bad;
}

int PulseOutput::errorNumber() const {
    if (!m_context) return 0;
    pa_threaded_mainloop_lock(m_loop);
    const int e = pa_context_errno(m_context);
    pa_threaded_mainloop_unlock(m_loop);
    return e;
}

bool PulseOutput::write(const qint16* samples, qsizetype n) {
    if (!m_stream || n <= 0) return m_stream != nullptr;
    // Without a free callback libpulse copies the samples, so the caller's buffer may go once this
    // returns.
    pa_threaded_mainloop_lock(m_loop);
    // Beyond the target length the server keeps what is written (up to its maximum of seconds).
    const int rc = pa_stream_write(m_stream, samples, size_t(n) * 2, nullptr, 0, PA_SEEK_RELATIVE);
    pa_threaded_mainloop_unlock(m_loop);
    if (rc < 0) return false;
    // Counted after acceptance, so a refused write leaves writtenUs() unchanged. 160 samples add
    // 320 bytes, or 20000 us.
    m_writtenBytes += qint64(n) * 2;
    return true;
}

qint64 PulseOutput::playedUs() const {
    if (!m_stream) return -1;
    pa_usec_t us = 0;
    pa_threaded_mainloop_lock(m_loop);
    // Fails until the first timing report has arrived, which becomes -1 below.
    const int rc = pa_stream_get_time(m_stream, &us);
    pa_threaded_mainloop_unlock(m_loop);
    return rc < 0 ? -1 : qint64(us);
}

qint64 PulseOutput::takenUs() const {
    if (!m_stream) return -1;
    pa_threaded_mainloop_lock(m_loop);
    const pa_timing_info* t = pa_stream_get_timing_info(m_stream);
    // A read index marked corrupt is treated like a missing report.
    const qint64 bytes = t && !t->read_index_corrupt ? qint64(t->read_index) : -1;
    pa_threaded_mainloop_unlock(m_loop);
    // On the same scale as writtenUs(), so the two compare directly: 960 bytes give 60000 us.
    return bytes < 0 ? -1 : bytes * 1000000 / kBytesPerSecond;
}

qint64 PulseOutput::sinkLatencyUs() const {
    if (!m_stream) return 0;
    pa_threaded_mainloop_lock(m_loop);
    const pa_timing_info* t = pa_stream_get_timing_info(m_stream);
    // Zero also stands for no report yet, unlike the -1 of the position calls.
    const qint64 us = t ? qint64(t->sink_usec) : 0;
    pa_threaded_mainloop_unlock(m_loop);
    return us;
}

void PulseOutput::refreshTiming() {
    if (!m_stream) return;
    pa_threaded_mainloop_lock(m_loop);
    // QtWave's pump calls this on 5 ms ticks, so without the flag requests would pile up while an
    // answer is pending.
    if (!m_timingAsked && PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))) {
        pa_operation* o = pa_stream_update_timing_info(
            m_stream,
            [](pa_stream*, int, void* self) { static_cast<PulseOutput*>(self)->m_timingAsked = false; },
            this);
        if (o) {
            // The callback needs the lock held here, so it cannot clear the flag before it is set.
            // If no operation was created, the flag stays false and the next call tries again.
            m_timingAsked = true;
            // Gives up this reference only; the request itself goes on.
            pa_operation_unref(o);
        }
    }
    pa_threaded_mainloop_unlock(m_loop);
}

} // namespace korvel::wave
