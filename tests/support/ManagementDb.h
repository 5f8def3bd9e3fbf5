// The management database of the voice tests: SQL files, the shared PostgreSQL server, per-engine peers.
#pragma once

#include <QSqlDatabase>
#include <QString>

namespace korvel::testsupport {

// Runs every statement of an SQL file (separated by ";" at line ends) on db; false on the first failure.
bool runSqlFile(QSqlDatabase db, const QString& path, QString* error);

// Opens the connection connectionName on a new SQLite database file at path and makes the management tables
// in it. Empty on success, else what failed.
QString openManagementSqlite(const QString& connectionName, const QString& path);

// The connection text of the shared PostgreSQL server with the search path set to schema, so that each
// suite keeps to tables of its own; empty when KORVEL_TEST_PG is not set.
QString pgConnectionText(const char* schema);

// Opens the tests' own connections "peer-sqlite" (a new database file at sqlitePath) and, when
// KORVEL_TEST_PG is set, "peer-pg" (schema dropped and made anew), each with the management tables.
// Empty on success, else what failed.
QString openManagementPeers(const QString& sqlitePath, const char* schema);

} // namespace korvel::testsupport
