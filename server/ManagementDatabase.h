// The one management database connection of voice, opened at start-up and kept to the end.
#pragma once

#include "platform/db/Database.h"

#include <QDeadlineTimer>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <memory>
#include <unordered_map>

namespace korvel::voice {

// The relay runs on the same thread as every statement: a statement that waits for another program's
// lock, or for a server that does not answer, stops every room. These bound the wait; a statement that
// runs out of time fails, and its step is skipped as for any other failure.
// A server that stopped answering (its processes hung) gets 800 ms per call and 1 s per reopen; after
// such a cut the link is opened again at most every kReopenPauseMs, and statements fail at once meanwhile.
constexpr db::Waits kManagementWaits{/*lockMs*/ 250, /*statementMs*/ 500, /*connectSeconds*/ 3,
                                     /*answerMs*/ 800, /*reconnectMs*/ 1000};
constexpr int kReopenPauseMs = 5000;
// An SQLite file's log is copied back on a thread of its own this long after a write, so that the relay's
// thread never waits for a checkpoint's fsyncs.
constexpr int kCheckpointIntervalMs = 500;
// After a write ran out of time, statements wait only kBusyLockWaitMs until a write gets through, and
// for at least kBusyLockMinMs (writes the lock does not cover, such as a new row beside locked ones, get
// through meanwhile): a lock held for seconds then costs the relay one full wait every two seconds at
// most, not one per statement, and the first write after the lock is gone takes effect.
constexpr int kBusyLockMinMs = 2000;
constexpr int kBusyLockWaitMs = 10;
class ManagementDatabase {
public:
    // The text goes to the router exactly as read. errorText names the failure, never the text.
    bool open(const QString& connectionText, QString* errorText);
    bool isOpen() const { return m_conn && m_conn->isOpen(); }

    // A statement without rows; client values only ever arrive through binds.
    bool execute(const QString& sql, const QVariantList& binds = {}) const;
    // Runs a query; false when the database refused it.
    bool select(QSqlQuery& query, const QString& sql, const QVariantList& binds = {}) const;
    QSqlQuery makeQuery() const;

    // When the link to the engine is gone (server restarted, network cut), execute and select open the
    // connection again and run the statement once more, unless it is an insert that may already have
    // run: every other statement voice runs leaves the same rows when run twice.
    static bool repeatable(const QString& sql);

    // How often the connection was opened again since start-up.
    int reopenCount() const { return m_reopens; }
    // Whether statements wait only kBusyLockWaitMs, since a write ran out of time.
    bool waitingBriefly() const { return m_brief; }
    static bool isWrite(const QString& sql);

    db::Connection* connection() const { return m_conn.get(); }

private:
    // prepared: the query was prepared with sql on the connection's current opening; only the values
    // are bound anew.
    bool run(QSqlQuery& query, const QString& sql, const QVariantList& binds, bool prepared = false) const;

    std::unique_ptr<db::Connection> m_conn;
    mutable int m_reopens = 0;
    mutable bool m_brief = false;
    mutable QDeadlineTimer m_briefAtLeast{0};
    // No reopen before this, after the server went unanswered.
    mutable QDeadlineTimer m_reopenNotBefore{0};
    // execute()'s statements, prepared once per opening of the connection: a login and a logout run a
    // few short statements, and parsing them cost more than running them.
    struct Prepared {
        QSqlQuery query;
        int opening = 0;
    };
    mutable std::unordered_map<QString, Prepared> m_prepared;
};

} // namespace korvel::voice
