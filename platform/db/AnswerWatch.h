// Ends the wait for an ODBC engine that takes a statement and never answers (a hung server).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace korvel::db {

// A server whose processes are stopped still has its kernel take the bytes, so neither TCP nor the
// driver ever reports anything: the caller waits for good. The drivers have no client-side statement
// timeout, so this thread shuts the connection's sockets down when a watched call takes too long; the
// driver then sees the link closed and the call fails like any lost link.
class AnswerWatch {
public:
    AnswerWatch();
    ~AnswerWatch();
    AnswerWatch(const AnswerWatch&) = delete;
    AnswerWatch& operator=(const AnswerWatch&) = delete;

    // The TCP sockets of this process, by descriptor and inode.
    using Sockets = std::set<std::pair<int, unsigned long>>;
    static Sockets tcpSockets();

    // The sockets a call may wait on: those of the open link.
    void setSockets(Sockets sockets);
    // While armed, the call must end within ms; otherwise the sockets are shut down. armConnect: the
    // sockets are those opened since the snapshot `before` (a connect in progress).
    void arm(int ms);
    void armConnect(int ms, Sockets before);
    // Returns whether the watch fired during the call.
    bool disarm();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_quit = false;
    bool m_armed = false;
    bool m_fired = false;
    bool m_connect = false;
    std::chrono::steady_clock::time_point m_deadline;
    Sockets m_sockets;
    Sockets m_before;
    std::thread m_thread;
};

} // namespace korvel::db
