// The management database connection, opened again when the engine dropped the link.
#include "server/ManagementDatabase.h"

#include <QLoggingCategory>

namespace korvel::voice {

Q_LOGGING_CATEGORY(lcVoiceDb, "korvel.voice.db")

bool ManagementDatabase::open(const QString& connectionText, QString* errorText) {
    m_conn = db::Connection::open(connectionText, db::Access::ReadWrite, errorText);
    return m_conn != nullptr;
}

bool ManagementDatabase::repeatable(const QString& sql) {
    return !sql.trimmed().startsWith(QLatin1String("insert"), Qt::CaseInsensitive);
}

bool ManagementDatabase::run(QSqlQuery& query, const QString& sql, const QVariantList& binds) const {
    if (!m_conn) return false;
    db::StatementFailure failure;
    if (m_conn->run(query, sql, binds, &failure)) return true;
    qCDebug(lcVoiceDb) << "statement failed:" << sql << failure.text << failure.nativeCode;
    // ODBC drivers report a dropped link as an ordinary statement error, so a failed probe is what tells
    // it; SQLite calls every failed step a connection error, and its file has no link to lose.
    const bool odbc = m_conn->route() == db::Route::Odbc;
    const bool linkLost = (odbc && failure.type == QSqlError::ConnectionError) || !m_conn->linkAlive();
    if (!linkLost) return false;
    QString error;
    const bool reopened = m_conn->reopen(&error);
    if (reopened) ++m_reopens;
    qCInfo(lcVoiceDb) << "link to the database lost; opened again:" << reopened << error;
    if (!reopened) return false;
    if (failure.mayHaveRun && !repeatable(sql)) return false;
    // The old result belongs to the closed link.
    query = m_conn->makeQuery(query.isForwardOnly());
    if (m_conn->run(query, sql, binds, &failure)) return true;
    qCDebug(lcVoiceDb) << "statement failed again:" << sql << failure.text;
    return false;
}

bool ManagementDatabase::execute(const QString& sql, const QVariantList& binds) const {
    QSqlQuery query = makeQuery();
    return run(query, sql, binds);
}

bool ManagementDatabase::select(QSqlQuery& query, const QString& sql, const QVariantList& binds) const {
    return run(query, sql, binds);
}

QSqlQuery ManagementDatabase::makeQuery() const {
    return m_conn ? m_conn->makeQuery() : QSqlQuery();
}

} // namespace korvel::voice
