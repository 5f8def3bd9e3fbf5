// The watch over calls into an ODBC engine.
#include "platform/db/AnswerWatch.h"

#include <cstdlib>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace korvel::db {

// The thread enters run() at once. m_thread is declared last in the class, so the mutex, the flags
// and the sets it uses are already built.
AnswerWatch::AnswerWatch() : m_thread([this] { run(); }) {}

AnswerWatch::~AnswerWatch() {
    {
        // Set under the lock, so run() can't miss it between testing m_quit and starting to wait.
        std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// Holds every stream socket of the process, not just the database's; a link's own sockets are
// found by comparing two snapshots.
AnswerWatch::Sockets AnswerWatch::tcpSockets() {
    Sockets sockets;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return sockets;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        // Skips "." and "..", which are not descriptor numbers.
        if (end == e->d_name || *end != '\0') continue;
        struct stat st {};
        if (::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        int type = 0;
        socklen_t len = sizeof type;
        if (::getsockopt(int(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        // Unix sockets too: a server on this host is often reached through one.
        sockets.insert({int(fd), static_cast<unsigned long>(st.st_ino)});
    }
    ::closedir(dir);
    return sockets;
}

void AnswerWatch::setSockets(Sockets sockets) {
    std::lock_guard lock(m_mutex);
    m_sockets = std::move(sockets);
}

void AnswerWatch::arm(int ms) {
    {
        std::lock_guard lock(m_mutex);
        m_armed = true;
        m_fired = false;
        m_connect = false;
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    // Without this the thread would sleep on in its wait without a deadline.
    m_wake.notify_all();
}

void AnswerWatch::armConnect(int ms, Sockets before) {
    {
        std::lock_guard lock(m_mutex);
        m_armed = true;
        m_fired = false;
        m_connect = true;
        // Only the snapshot is kept, because the sockets of a connect don't exist yet; run() works
        // them out when the time is up.
        m_before = std::move(before);
        m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
    m_wake.notify_all();
}

// Waits for the lock while run() is shutting sockets down, so no shutdown comes after the return.
// The thread is not woken: at the old deadline it finds m_armed false and sleeps again.
bool AnswerWatch::disarm() {
    std::lock_guard lock(m_mutex);
    m_armed = false;
    return m_fired;
}

void AnswerWatch::run() {
    std::unique_lock lock(m_mutex);
    while (!m_quit) {
        // Testing m_fired too makes the watch fire at most once per arming.
        if (!m_armed || m_fired) {
            m_wake.wait(lock);
            continue;
        }
        if (m_wake.wait_until(lock, m_deadline) != std::cv_status::timeout) continue;
        // The call may have been disarmed, or armed anew with a later deadline, before the wait
        // got the lock back.
        if (!m_armed || m_fired || std::chrono::steady_clock::now() < m_deadline) continue;
        // Still inside the call (the caller disarms under this lock before it goes on), so the
        // descriptors are still the link's; the inode check guards against a reuse all the same.
        Sockets targets;
        if (m_connect) {
            for (const auto& s : tcpSockets())
                if (!m_before.count(s)) targets.insert(s);
        } else {
            targets = m_sockets;
        }
        for (const auto& [fd, inode] : targets) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && static_cast<unsigned long>(st.st_ino) == inode)
                ::shutdown(fd, SHUT_RDWR);
        }
        m_fired = true;
    }
}

} // namespace korvel::db
