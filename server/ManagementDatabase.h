// The one management database connection of voice, opened at start-up and kept to the end.
#pragma once

#include "platform/db/Database.h"

#include <QSqlQuery>
#include <QString>
#include <QVariantList>
#include <memory>

namespace korvel::voice {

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

    db::Connection* connection() const { return m_conn.get(); }

private:
    std::unique_ptr<db::Connection> m_conn;
};

} // namespace korvel::voice
