// Shared helpers of the voice tests: a management database per engine, scripted clients, event pumping.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QString>
#include <QTcpSocket>
#include <QVariantList>
#include <functional>

namespace voicetest {

// Runs the event loop until pred holds or timeoutMs passes; wakes at least every few milliseconds.
bool pump(const std::function<bool()>& pred, int timeoutMs = 5000);

// A port that nothing listens on right now (found by binding port 0 on 127.0.0.1).
int freePort();

// Runs every statement of an SQL file (separated by ";" at line ends) on db; false on the first failure.
bool runSqlFile(QSqlDatabase db, const QString& path, QString* error);

// The schema used for the voice tables on the shared PostgreSQL server.
inline constexpr const char* kPgSchema = "korvel_voice";

// The connection text of the shared PostgreSQL server with the search path set to the voice schema.
QString pgConnectionText();

} // namespace voicetest
