// Shared helpers of the voice tests.
#include "VoiceTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTimer>

namespace voicetest {

// Waits by turning the event loop rather than sleeping, so sockets and timers on this thread keep
// working while pred is still false.
bool pump(const std::function<bool()>& pred, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    // WaitForMoreEvents blocks until an event comes; this timer supplies one every 2 ms, so the
    // deadline is still checked when nothing else happens.
    wake.start(2);
    while (!pred()) {
        if (clock.elapsed() > timeoutMs) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

int freePort() {
    QTcpServer probe;
    // The probe closes when it goes out of scope, which frees the port for the caller.
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

bool runSqlFile(QSqlDatabase db, const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read ") + path;
        return false;
    }
    QString sql;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        // Comment lines go before the split, so a comment ending in ";" cannot cut a statement in
        // two.
        if (line.trimmed().startsWith(QLatin1String("--"))) continue;
        sql += line + u'\n';
    }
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

QString pgConnectionText() {
    QString text = qEnvironmentVariable("KORVEL_TEST_PG");
    if (text.isEmpty()) return {};
    if (!text.endsWith(u';')) text += u';';
    return text + QStringLiteral("ConnSettings=set search_path to %1;").arg(QLatin1String(kPgSchema));
}

} // namespace voicetest
