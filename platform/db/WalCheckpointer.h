// Copies an SQLite write-ahead log back into its database on a thread of its own.
#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace korvel::db {

// A checkpoint ends with two fsyncs (the log, then the database) that take milliseconds on a busy disk.
// Run by the writer, as SQLite does after every 1,000 pages, they stall everything a one-thread server
// does; here they run on a connection and a thread of their own while the writer goes on appending.
class WalCheckpointer {
public:
    // Opens its own connection to the SQLite file at path and starts the thread. nullptr, with the
    // reason, when the file cannot be opened or is not in write-ahead log mode.
    static std::unique_ptr<WalCheckpointer> start(const QString& path, int intervalMs, QString* errorText);
    // One last checkpoint, then the thread ends.
    ~WalCheckpointer();
    WalCheckpointer(const WalCheckpointer&) = delete;
    WalCheckpointer& operator=(const WalCheckpointer&) = delete;

    // Something may have been written: a checkpoint follows within the interval. Cheap enough for every
    // statement; a quiet database costs no wake-ups.
    void noteWrite() {
        if (!m_dirty.exchange(true, std::memory_order_relaxed)) m_wake.notify_one();
    }
    // Checkpoints run so far, whether or not they had anything to copy.
    int checkpoints() const { return m_done.load(); }
    // True once after each checkpoint of the thread. The log is started again from its beginning only
    // when a checkpoint copied all of it; under steady writes the thread never finds it so, since the
    // writer appended while it copied. The writer then copies the few pages left itself, which lets its
    // next commit start the log anew.
    bool takeCaughtUp() { return m_caughtUp.exchange(false, std::memory_order_relaxed); }

private:
    WalCheckpointer(const QString& path, int intervalMs);
    void run();
    bool checkpoint();

    const QString m_path;
    const int m_intervalMs;
    QString m_connectionName;
    std::atomic<bool> m_dirty{false};
    std::atomic<int> m_done{0};
    std::atomic<bool> m_caughtUp{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace korvel::db
