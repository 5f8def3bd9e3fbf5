// The management database connection.
#include "server/ManagementDatabase.h"

#include <QLoggingCategory>

namespace korvel::voice {

Q_LOGGING_CATEGORY(lcVoiceDb, "korvel.voice.db")

bool ManagementDatabase::open(const QString& connectionText, QString* errorText) {
    m_conn = db::Connection::open(connectionText, db::Access::ReadWrite, errorText);
    return m_conn != nullptr;
}

bool ManagementDatabase::execute(const QString& sql, const QVariantList& binds) const {
    if (!m_conn) return false;
    QString error;
    const bool ok = m_conn->execute(sql, binds, &error);
    if (!ok) qCDebug(lcVoiceDb) << "statement failed:" << sql << error;
    return ok;
}

bool ManagementDatabase::select(QSqlQuery& query, const QString& sql, const QVariantList& binds) const {
    if (!m_conn) return false;
    QString error;
    const bool ok = m_conn->exec(query, sql, binds, &error);
    if (!ok) qCDebug(lcVoiceDb) << "query failed:" << sql << error;
    return ok;
}

QSqlQuery ManagementDatabase::makeQuery() const {
    return m_conn ? m_conn->makeQuery() : QSqlQuery();
}

} // namespace korvel::voice
