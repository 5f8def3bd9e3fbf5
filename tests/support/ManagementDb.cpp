// The management database of the voice tests.
#include "tests/support/ManagementDb.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>

namespace korvel::testsupport {

// Fills databases with the management tables by feeding SQL scripts to Qt connections one
// statement at a time. openManagementPeers goes through openManagementSqlite first and then, if
// pgConnectionText gives a text, opens PostgreSQL over ODBC; both paths end in runSqlFile. Errors
// travel up as text and the first one stops the work. The opened connections stay registered under
// their names, which is how a test gets at them afterwards.
bool runSqlFile(QSqlDatabase db, const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + path;
        return false;
    }
    QString sql;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        // Comment lines go before the split, since a comment ending in ";" would otherwise cut a
        // statement in two.
        if (line.trimmed().startsWith(QLatin1String("--"))) continue;
        sql += line + u'\n';
    }
    // A ";" inside a line does not split. "a;\nb;\n" gives "a", "b" and an empty tail, which is
    // skipped.
    for (const QString& statement : sql.split(QStringLiteral(";\n"))) {
        if (statement.trimmed().isEmpty()) continue;
        QSqlQuery q(db);
        if (!q.exec(statement.trimmed())) {
            *error = q.lastError().text();
            return false;
        }
    }
    return true;
}

QString openManagementSqlite(const QString& connectionName, const QString& path) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(path);
    if (!db.open()) return db.lastError().text();
    QString error;
    if (!runSqlFile(db, QStringLiteral(KORVEL_SOURCE_DIR "/sql/management/schema.sqlite.sql"), &error))
        return error;
    return {};
}

QString pgConnectionText(const char* schema) {
    QString text = qEnvironmentVariable("KORVEL_TEST_PG");
    if (text.isEmpty()) return {};
    if (!text.endsWith(u';')) text += u';';
    return text + QStringLiteral("ConnSettings=set search_path to %1;").arg(QLatin1String(schema));
}

QString openManagementPeers(const QString& sqlitePath, const char* schema) {
    QString error = openManagementSqlite(QStringLiteral("peer-sqlite"), sqlitePath);
    if (!error.isEmpty()) return error;
    const QString pgText = pgConnectionText(schema);
    // Without a server this is still a success, but "peer-pg" is then not registered.
    if (pgText.isEmpty()) return {};
    QSqlDatabase pgdb = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("peer-pg"));
    pgdb.setDatabaseName(pgText);
    if (!pgdb.open()) return pgdb.lastError().text();
    QSqlQuery q(pgdb);
    const QLatin1String name(schema);
    // PostgreSQL accepts a search path that names a missing schema, so the schema can be made
    // after connecting; it must exist before the script's unqualified tables are created.
    if (!q.exec(QStringLiteral("drop schema if exists %1 cascade").arg(name)) ||
        !q.exec(QStringLiteral("create schema %1").arg(name)))
        return q.lastError().text();
    if (!runSqlFile(pgdb, QStringLiteral(KORVEL_SOURCE_DIR "/sql/management/schema.pg.sql"), &error))
        return error;
    return {};
}

} // namespace korvel::testsupport
