/*
 * Runs passive checkpoints of a write-ahead log on a worker thread that has its own SQLite
 * connection. The start call blocks until that thread has opened the connection and checked the
 * journal mode, and returns an object only if both succeeded. From then on the worker sleeps until
 * a write is noted, waits out one interval and checkpoints. The destructor sets the stop flag
 * under the mutex, wakes the worker and joins it.
 */
#include "platform/db/WalCheckpointer.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <chrono>
#include <future>

namespace korvel::db {

namespace {

// Qt's connection names are shared by the whole process, so each instance needs its own number.
std::atomic<int> g_serial{0};

} // namespace

WalCheckpointer::WalCheckpointer(const QString& path, int intervalMs)
    : m_path(path), m_intervalMs(qMax(1, intervalMs)),
      m_connectionName(QStringLiteral("korvel-checkpoint-%1").arg(++g_serial)) {}

std::unique_ptr<WalCheckpointer> WalCheckpointer::start(const QString& path, int intervalMs,
                                                        QString* errorText) {
    std::unique_ptr<WalCheckpointer> c(new WalCheckpointer(path, intervalMs));
    // The connection belongs to the thread that opens it, so the thread opens it and says how that went.
    std::promise<QString> opened;
    std::future<QString> answer = opened.get_future();
    // The raw pointer stays valid when the unique_ptr is moved to the caller, since the object
    // itself does not move.
    c->m_thread = std::thread([self = c.get(), &opened] {
        QString failure;
        {
            // The enclosing block destroys db and mode before removeDatabase, which expects no
            // handle to be in use.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), self->m_connectionName);
            // Encoding keeps a "?" or "#" in the path from ending the file name; mode=rw refuses
            // to create a missing file.
            db.setDatabaseName(QUrl::fromLocalFile(self->m_path).toString(QUrl::FullyEncoded) +
                               QStringLiteral("?mode=rw"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_BUSY_TIMEOUT=0"));
            if (!db.open()) {
                failure = db.lastError().text();
            } else {
                QSqlQuery mode(db);
                if (!mode.exec(QStringLiteral("PRAGMA journal_mode")) || !mode.next())
                    failure = mode.lastError().text();
                else if (mode.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0)
                    failure = QStringLiteral("the database keeps a %1 journal, not a write-ahead log")
                                  .arg(mode.value(0).toString());
            }
            if (!failure.isEmpty()) db.close();
        }
        if (!failure.isEmpty()) QSqlDatabase::removeDatabase(self->m_connectionName);
        const bool ok = failure.isEmpty();
        opened.set_value(failure);
        if (ok) self->run();
    });
    const QString failure = answer.get();
    if (!failure.isEmpty()) {
        c->m_thread.join();
        c->m_connectionName.clear();
        if (errorText) *errorText = failure;
        return nullptr;
    }
    return c;
}

WalCheckpointer::~WalCheckpointer() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) m_thread.join();
}

void WalCheckpointer::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || m_dirty.load(std::memory_order_relaxed); });
        if (m_stop) break;
        // Gathers the writes of one interval into one checkpoint.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_intervalMs), [this] { return m_stop; });
        // Cleared before the checkpoint, so a write noted while it runs causes another round.
        m_dirty.store(false, std::memory_order_relaxed);
        // Unlocked so that the destructor can set m_stop during a checkpoint.
        lock.unlock();
        checkpoint();
        lock.lock();
    }
    lock.unlock();
    checkpoint();
    // Passing false fetches the handle without reopening a closed connection.
    QSqlDatabase::database(m_connectionName, false).close();
    QSqlDatabase::removeDatabase(m_connectionName);
}

bool WalCheckpointer::checkpoint() {
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    QSqlQuery q(db);
    // PASSIVE never waits for the writer or readers: what it cannot copy now, the next one will.
    const bool ok = q.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
    ++m_done;
    if (ok) m_caughtUp.store(true, std::memory_order_relaxed);
    return ok;
}

} // namespace korvel::db
