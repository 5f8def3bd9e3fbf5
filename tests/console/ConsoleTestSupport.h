// Helpers of the console tests: the management database per engine, and running SQL files.
#pragma once

#include <QSqlDatabase>
#include <QString>

namespace consoletest {

// Runs every statement of an SQL file (separated by ";" at line ends) on db; false on the first failure.
bool runSqlFile(QSqlDatabase db, const QString& path, QString* error);

// The console's own schema on the shared PostgreSQL server, apart from every other suite's tables.
inline constexpr const char* kPgSchema = "korvel_console";

// The connection text of the shared PostgreSQL server with the search path set to the console schema,
// or empty when KORVEL_TEST_PG is not set.
QString pgConnectionText();

} // namespace consoletest
