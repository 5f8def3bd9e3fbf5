// The management database connection, opened again when the engine dropped the link.
#include "server/ManagementDatabase.h"

#include <QElapsedTimer>
#include <QLoggingCategory>

namespace korvel::voice {

Q_LOGGING_CATEGORY(lcVoiceDb, "korvel.voice.db")

bool ManagementDatabase::open(const QString& connectionText, QString* errorText) {
    m_conn = db::Connection::open(connectionText, db::Access::ReadWrite, errorText, kManagementWaits);
    if (!m_conn) return false;
    if (m_conn->route() == db::Route::SqliteFile) {
        QString why;
        // Without it SQLite checkpoints inside the commits, as it always did: slower, not wrong.
        if (!m_conn->checkpointInBackground(kCheckpointIntervalMs, &why))
            qCInfo(lcVoiceDb) << "checkpoints stay with the writer:" << why;
    }
    return true;
}

bool ManagementDatabase::repeatable(const QString& sql) {
    return !sql.trimmed().startsWith(QLatin1String("insert"), Qt::CaseInsensitive);
}

bool ManagementDatabase::isWrite(const QString& sql) {
    const QString s = sql.trimmed();
    for (const char* verb : {"insert", "update", "delete"})
        if (s.startsWith(QLatin1String(verb), Qt::CaseInsensitive)) return true;
    return false;
}

bool ManagementDatabase::run(QSqlQuery& query, const QString& sql, const QVariantList& binds,
                             bool prepared) const {
    if (!m_conn) return false;
    const bool write = isWrite(sql);
    db::StatementFailure failure;
    QElapsedTimer took;
    took.start();
    const bool ran =
        prepared ? m_conn->runPrepared(query, binds, &failure) : m_conn->run(query, sql, binds, &failure);
    if (ran) {
        if (write && m_brief && m_briefAtLeast.hasExpired()) {
            m_brief = false;
            m_conn->setLockWait(kManagementWaits.lockMs);
            qCInfo(lcVoiceDb) << "the database takes writes again";
        }
        return true;
    }
    qCDebug(lcVoiceDb) << "statement failed:" << sql << failure.text << failure.nativeCode;
    // Whatever the engine calls it, a write that failed only after the whole wait was kept out by a
    // lock (or a server that did not answer in time): until a write gets through, wait only briefly.
    if (write && !m_brief && !failure.noAnswer && took.elapsed() >= kManagementWaits.lockMs - 20) {
        m_brief = true;
        m_briefAtLeast.setRemainingTime(kBusyLockMinMs);
        m_conn->setLockWait(kBusyLockWaitMs);
        qCInfo(lcVoiceDb) << "the database is locked; statements wait" << kBusyLockWaitMs
                          << "ms until a write gets through";
    }
    // ODBC drivers report a dropped link as an ordinary statement error, so a failed probe is what tells
    // it; SQLite calls every failed step a connection error, and its file has no link to lose.
    if (failure.noAnswer) {
        // The server took the statement and went silent; the link was cut. Opening it again now would
        // wait for the same silent server, so that waits for a later statement.
        m_reopenNotBefore.setRemainingTime(kReopenPauseMs);
        qCInfo(lcVoiceDb) << "the database did not answer within" << kManagementWaits.answerMs << "ms";
        return false;
    }
    const bool odbc = m_conn->route() == db::Route::Odbc;
    const bool linkLost = (odbc && failure.type == QSqlError::ConnectionError) || !m_conn->linkAlive();
    if (!linkLost) return false;
    if (!m_reopenNotBefore.hasExpired()) return false;
    QString error;
    const bool reopened = m_conn->reopen(&error);
    if (reopened) ++m_reopens;
    qCInfo(lcVoiceDb) << "link to the database lost; opened again:" << reopened << error;
    if (!reopened) {
        // A refused connect fails at once and may be tried with the next statement; a silent server
        // is tried again only after a pause.
        if (m_conn->lastReopenUnanswered()) m_reopenNotBefore.setRemainingTime(kReopenPauseMs);
        return false;
    }
    if (failure.mayHaveRun && !repeatable(sql)) return false;
    // The old result belongs to the closed link.
    query = m_conn->makeQuery(query.isForwardOnly());
    if (m_conn->run(query, sql, binds, &failure)) return true;
    qCDebug(lcVoiceDb) << "statement failed again:" << sql << failure.text;
    return false;
}

bool ManagementDatabase::execute(const QString& sql, const QVariantList& binds) const {
    if (!m_conn) return false;
    auto kept = m_prepared.find(sql);
    if (kept != m_prepared.end() && kept->second.opening == m_conn->openCount()) {
        // A failure takes the first attempt's path in run(): lock waits, reopening, and an insert that
        // may have run is not run twice.
        if (run(kept->second.query, sql, binds, true)) return true;
        m_prepared.erase(sql);
        return false;
    }
    QSqlQuery query = makeQuery();
    if (!run(query, sql, binds)) return false;
    // Kept once it ran; its result holds no rows, so it keeps no read lock between uses.
    if (m_prepared.size() < 64) {
        Prepared& p = m_prepared[sql];
        p.query = std::move(query);
        p.opening = m_conn->openCount();
    }
    return true;
}

bool ManagementDatabase::select(QSqlQuery& query, const QString& sql, const QVariantList& binds) const {
    return run(query, sql, binds);
}

QSqlQuery ManagementDatabase::makeQuery() const {
    return m_conn ? m_conn->makeQuery() : QSqlQuery();
}

} // namespace korvel::voice
