// Routes a connection text to native SQLite or to ODBC and wraps the Qt Sql connection it opens.
#include "platform/db/Database.h"

#include "platform/db/AnswerWatch.h"
#include "platform/db/WalCheckpointer.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QStringList>
#include <QUrl>
#include <atomic>
#include <utility>
#include <vector>

namespace korvel::db {

namespace {

const QString kSqliteDriver = QStringLiteral("QSQLITE");
const QString kOdbcDriver = QStringLiteral("QODBC");
// A locked file waits a while (Waits::lockMs) instead of failing the statement at once.
QString busyTimeout(const Waits& waits) {
    return QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(qMax(0, waits.lockMs));
}

struct Pair {
    QString key; // lower case
    QString value;
};

// ODBC "key=value;..." with {braced} values that may hold ';' and "}}" for a literal '}'.
std::vector<Pair> parsePairs(const QString& text) {
    std::vector<Pair> pairs;
    const qsizetype n = text.size();
    qsizetype i = 0;
    while (i < n) {
        const qsizetype eq = text.indexOf(u'=', i);
        const qsizetype semi = text.indexOf(u';', i);
        if (eq < 0 || (semi >= 0 && semi < eq)) {
            if (semi < 0) break;
            i = semi + 1; // a segment without '=' carries nothing
            continue;
        }
        Pair p;
        p.key = text.mid(i, eq - i).trimmed().toLower();
        i = eq + 1;
        while (i < n && text[i].isSpace())
            ++i;
        if (i < n && text[i] == u'{') {
            ++i;
            QString value;
            while (i < n) {
                if (text[i] == u'}') {
                    if (i + 1 < n && text[i + 1] == u'}') {
                        value.append(u'}');
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                value.append(text[i++]);
            }
            p.value = value.trimmed();
            const qsizetype end = text.indexOf(u';', i);
            i = end < 0 ? n : end + 1;
        } else {
            const qsizetype end = text.indexOf(u';', i);
            p.value = text.mid(i, (end < 0 ? n : end) - i).trimmed();
            i = end < 0 ? n : end + 1;
        }
        if (!p.key.isEmpty()) pairs.push_back(std::move(p));
    }
    return pairs;
}

QString valueOf(const std::vector<Pair>& pairs, const QString& key) {
    for (const Pair& p : pairs)
        if (p.key == key) return p.value;
    return {};
}

QString stripTrailingBreaks(const QString& text) {
    qsizetype end = text.size();
    while (end > 0 && (text[end - 1] == u'\r' || text[end - 1] == u'\n' || text[end - 1] == u' ' ||
                       text[end - 1] == u'\t'))
        --end;
    return text.left(end);
}

QString fileSystemPath(const QString& path) {
    QString p = path;
    p.replace(u'\\', u'/');
    return p;
}

bool isSqliteFile(const QString& path) {
    QFile f(path);
    if (!QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) return false;
    return f.read(16) == QByteArray("SQLite format 3\0", 16);
}

bool isSqliteDriver(const QString& driver) {
    const QString d = driver.toLower();
    return d == QLatin1String("sqlite3") || d == QLatin1String("sqlite3 odbc driver");
}

bool isAccessDriver(const QString& driver) {
    const QString d = driver.toLower();
    return d.contains(QLatin1String("microsoft access driver")) || d.contains(QLatin1String("*.mdb")) ||
           d.contains(QLatin1String("*.accdb"));
}

QString databasePath(const std::vector<Pair>& pairs) {
    const QString dbq = valueOf(pairs, QStringLiteral("dbq"));
    return dbq.isEmpty() ? valueOf(pairs, QStringLiteral("database")) : dbq;
}

// Removes every secret the connection text holds from a description, whatever form the engine echoed.
QString scrub(const QString& description, const QString& connectionText) {
    QString out = description;
    const QString stripped = stripTrailingBreaks(connectionText);
    if (!stripped.isEmpty()) out.replace(stripped, QStringLiteral("<connection text>"));
    for (const Pair& p : parsePairs(connectionText)) {
        if ((p.key == QLatin1String("pwd") || p.key == QLatin1String("password")) && p.value.size() >= 3)
            out.replace(p.value, QStringLiteral("***"));
    }
    return redactSecrets(out);
}

QString errorText(const QSqlError& error) {
    QStringList parts;
    if (!error.databaseText().isEmpty()) parts << error.databaseText();
    if (!error.driverText().isEmpty() && error.driverText() != error.databaseText())
        parts << error.driverText();
    if (parts.isEmpty()) return QStringLiteral("unknown database error");
    return parts.join(QStringLiteral(": "));
}

void setError(QString* out, const QString& text) {
    if (out) *out = text;
}

// Opens an added database the way its route asks; on failure describes it (unscrubbed).
bool openDatabase(QSqlDatabase& db, const RouteDecision& decision, Access access, const Waits& waits,
                  QString* error) {
    if (decision.route == Route::SqliteFile) {
        // Opening never creates the file: a path that names nothing is a wrong setting, and an empty
        // database made in its place would only fail later for a reason that points elsewhere.
        if (!QFileInfo(decision.sqlitePath).isFile()) {
            setError(error, QStringLiteral("Database file not found: %1").arg(decision.sqlitePath));
            return false;
        }
        if (access == Access::ReadOnly) {
            db.setDatabaseName(decision.sqlitePath);
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;") + busyTimeout(waits));
        } else {
            // mode=rw: the file may also vanish between the test above and the open.
            db.setDatabaseName(QUrl::fromLocalFile(decision.sqlitePath).toString(QUrl::FullyEncoded) +
                               QStringLiteral("?mode=rw"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;") + busyTimeout(waits));
        }
        if (!db.open()) {
            setError(error, QStringLiteral("Cannot open database file %1: %2")
                                .arg(decision.sqlitePath, errorText(db.lastError())));
            return false;
        }
        // SQLite opens anything lazily; reading the schema tells a database from another file now.
        QSqlQuery probe(db);
        if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master"))) {
            setError(error, QStringLiteral("Cannot open database file %1: %2")
                                .arg(decision.sqlitePath, errorText(probe.lastError())));
            probe = QSqlQuery();
            db.close();
            return false;
        }
        if (access == Access::ReadWrite) {
            // Without this every statement is its own transaction that waits for fdatasync. With a
            // write-ahead log and NORMAL sync a power cut may lose the commits of its last moments but
            // never corrupts the file; the bulk of what is written (the register of who is online) is
            // rebuilt by the next logins. A file system without shared memory keeps the old journal.
            probe.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
            probe.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
        }
        return true;
    }
    db.setDatabaseName(decision.odbcText);
    if (waits.connectSeconds > 0)
        db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(waits.connectSeconds));
    if (!db.open(QString(), QString())) {
        setError(error, QStringLiteral("Cannot open the database: %1").arg(errorText(db.lastError())));
        return false;
    }
    if (db.driver()->dbmsType() == QSqlDriver::PostgreSQL) {
        // Session settings: they hold for every later statement of this link, and a reopened link
        // gets them again here. A statement that waits longer fails, and its caller skips the step.
        QSqlQuery set(db);
        set.setForwardOnly(true);
        if (waits.lockMs > 0) set.exec(QStringLiteral("set lock_timeout = %1").arg(waits.lockMs));
        if (waits.statementMs > 0)
            set.exec(QStringLiteral("set statement_timeout = %1").arg(waits.statementMs));
    }
    return true;
}

AnswerWatch::Sockets newSockets(const AnswerWatch::Sockets& before) {
    AnswerWatch::Sockets added;
    for (const auto& s : AnswerWatch::tcpSockets())
        if (!before.count(s)) added.insert(s);
    return added;
}

// Arms the watch (when there is one) for the lifetime of a call into the engine.
class Watched {
public:
    Watched(AnswerWatch* watch, int ms) : m_watch(ms > 0 ? watch : nullptr) {
        if (m_watch) m_watch->arm(ms);
    }
    ~Watched() { end(); }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    // Whether the engine went unanswered and the link was cut.
    bool end() {
        if (!m_watch) return m_fired;
        m_fired = m_watch->disarm();
        m_watch = nullptr;
        return m_fired;
    }

private:
    AnswerWatch* m_watch;
    bool m_fired = false;
};

QString nextConnectionName() {
    static std::atomic<quint64> counter{0};
    return QStringLiteral("korvel.db.%1").arg(++counter);
}

} // namespace

RouteDecision routeConnectionText(const QString& connectionText) {
    RouteDecision decision;
    decision.odbcText = stripTrailingBreaks(connectionText);
    const std::vector<Pair> pairs = parsePairs(decision.odbcText);
    const QString path = databasePath(pairs);
    if (!path.isEmpty() && isSqliteFile(fileSystemPath(path))) {
        decision.route = Route::SqliteFile;
        decision.sqlitePath = fileSystemPath(path);
        return decision;
    }
    const QString file = valueOf(pairs, QStringLiteral("database"));
    if (isSqliteDriver(valueOf(pairs, QStringLiteral("driver"))) && !file.isEmpty()) {
        decision.route = Route::SqliteFile;
        decision.sqlitePath = fileSystemPath(file);
    }
    return decision;
}

QString redactSecrets(const QString& text) {
    // Braced values may hold ';' and "}}"; quoted ones come from engines echoing their settings.
    static const QRegularExpression secret(
        QStringLiteral(
            R"(((?<![A-Za-z0-9])(?:pwd|password)\s*=\s*)(\{(?:[^}]|\}\})*(?:\}|$)|'[^']*'?|"[^"]*"?|[^;\r\n]*))"),
        QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    out.replace(secret, QStringLiteral("\\1***"));
    return out;
}

std::unique_ptr<Connection> Connection::open(const QString& connectionText, Access access, QString* errorText,
                                             const Waits& waits) {
    const RouteDecision decision = routeConnectionText(connectionText);
    if (decision.route == Route::Odbc) {
        const std::vector<Pair> pairs = parsePairs(decision.odbcText);
        const QString path = databasePath(pairs);
        if (isAccessDriver(valueOf(pairs, QStringLiteral("driver"))) && !path.isEmpty() &&
            !QFileInfo(fileSystemPath(path)).isFile()) {
            setError(errorText, scrub(QStringLiteral("Database file not found: %1").arg(fileSystemPath(path)),
                                      connectionText));
            return nullptr;
        }
    }
    const QString driver = decision.route == Route::SqliteFile ? kSqliteDriver : kOdbcDriver;
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        setError(errorText, QStringLiteral("The %1 database driver is not available").arg(driver));
        return nullptr;
    }

    std::unique_ptr<Connection> c(new Connection);
    c->m_name = nextConnectionName();
    c->m_text = connectionText;
    c->m_access = access;
    c->m_waits = waits;
    c->m_route = decision.route;
    QString failure;
    bool ok = false;
    const bool watched = decision.route == Route::Odbc && waits.answerMs > 0;
    const AnswerWatch::Sockets before = watched ? AnswerWatch::tcpSockets() : AnswerWatch::Sockets{};
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, c->m_name);
        ok = openDatabase(db, decision, access, waits, &failure);
    }
    if (ok && watched) {
        // What the driver opened is the link the watch cuts.
        c->m_watch = std::make_unique<AnswerWatch>();
        c->m_watch->setSockets(newSockets(before));
    }
    if (!ok) {
        const std::vector<Pair> pairs = parsePairs(decision.odbcText);
        if (decision.route == Route::Odbc && isAccessDriver(valueOf(pairs, QStringLiteral("driver"))))
            failure = QStringLiteral("%1 is not an SQLite database file. %2")
                          .arg(fileSystemPath(databasePath(pairs)), failure);
        setError(errorText, scrub(failure, connectionText));
        return nullptr; // the destructor removes the connection name
    }
    c->m_openCount = 1;
    return c;
}

Connection::~Connection() {
    // Its last checkpoint comes before this connection's close, which would otherwise do it here.
    m_checkpointer.reset();
    if (m_name.isEmpty()) return;
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        if (db.isValid()) db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase Connection::database() const {
    return QSqlDatabase::database(m_name, false);
}

bool Connection::isOpen() const {
    return database().isOpen();
}

QSqlQuery Connection::makeQuery(bool forwardOnly) const {
    QSqlQuery query(database());
    query.setForwardOnly(forwardOnly);
    return query;
}

bool Connection::exec(QSqlQuery& query, const QString& sql, const QVariantList& binds,
                      QString* errorText) const {
    StatementFailure failure;
    if (run(query, sql, binds, &failure)) return true;
    setError(errorText, failure.text);
    return false;
}

bool Connection::run(QSqlQuery& query, const QString& sql, const QVariantList& binds,
                     StatementFailure* failure) const {
    StatementFailure local;
    StatementFailure& f = failure ? *failure : local;
    f = StatementFailure{};
    const QSqlDatabase db = database();
    if (!db.isOpen()) {
        f.text = QStringLiteral("The database connection is not open");
        f.type = QSqlError::ConnectionError;
        return false;
    }
    // A query made elsewhere would run on another connection.
    if (query.driver() != db.driver()) query = makeQuery(query.isForwardOnly());
    const auto fail = [&](bool mayHaveRun) {
        const QSqlError error = query.lastError();
        f.text = describe(error);
        f.type = error.type();
        f.nativeCode = error.nativeErrorCode();
        f.mayHaveRun = mayHaveRun;
        return false;
    };
    Watched watch(m_watch.get(), m_waits.answerMs);
    if (!query.prepare(sql)) {
        f.noAnswer = watch.end();
        return fail(false);
    }
    for (const QVariant& value : binds)
        query.addBindValue(value);
    if (!query.exec()) {
        // Prepared locally, so it may have run even when the answer never came.
        f.noAnswer = watch.end();
        return fail(true);
    }
    if (m_checkpointer) afterStatement();
    return true;
}

bool Connection::runPrepared(QSqlQuery& query, const QVariantList& binds, StatementFailure* failure) const {
    StatementFailure local;
    StatementFailure& f = failure ? *failure : local;
    f = StatementFailure{};
    if (!database().isOpen()) {
        f.text = QStringLiteral("The database connection is not open");
        f.type = QSqlError::ConnectionError;
        return false;
    }
    for (int i = 0; i < binds.size(); ++i)
        query.bindValue(i, binds.at(i));
    Watched watch(m_watch.get(), m_waits.answerMs);
    if (query.exec()) {
        if (m_checkpointer) afterStatement();
        return true;
    }
    f.noAnswer = watch.end();
    const QSqlError error = query.lastError();
    f.text = describe(error);
    f.type = error.type();
    f.nativeCode = error.nativeErrorCode();
    f.mayHaveRun = true;
    return false;
}

bool Connection::linkAlive() const {
    const QSqlDatabase db = database();
    if (!db.isOpen()) return false;
    if (m_route == Route::SqliteFile) return true;
    QSqlQuery probe(db);
    probe.setForwardOnly(true);
    Watched watch(m_watch.get(), m_waits.answerMs);
    return probe.exec(QStringLiteral("select 1"));
}

bool Connection::execute(const QString& sql, const QVariantList& binds, QString* errorText) const {
    QSqlQuery query = makeQuery();
    return exec(query, sql, binds, errorText);
}

namespace {

// With checkpoints on their own thread the writer steps in only when that thread has fallen this far
// behind (pages of about 4 KB), so the log stays bounded whatever happens to it.
constexpr int kWriterCheckpointPages = 10000;

bool leaveCheckpointsToOthers(const QSqlDatabase& db) {
    QSqlQuery set(db);
    return set.exec(QStringLiteral("PRAGMA wal_autocheckpoint = %1").arg(kWriterCheckpointPages));
}

} // namespace

void Connection::afterStatement() const {
    m_checkpointer->noteWrite();
    if (!m_checkpointer->takeCaughtUp()) return;
    QSqlQuery rest(database());
    rest.exec(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
}

bool Connection::checkpointInBackground(int intervalMs, QString* errorText) {
    if (m_checkpointer) return true;
    const RouteDecision decision = routeConnectionText(m_text);
    if (m_route != Route::SqliteFile || m_access != Access::ReadWrite || !isOpen()) {
        setError(errorText, QStringLiteral("Only an open SQLite file opened for writing has a log to copy"));
        return false;
    }
    QString failure;
    m_checkpointer = WalCheckpointer::start(decision.sqlitePath, intervalMs, &failure);
    if (!m_checkpointer) {
        setError(errorText, scrub(failure, m_text));
        return false;
    }
    if (!leaveCheckpointsToOthers(database())) {
        m_checkpointer.reset();
        setError(errorText, QStringLiteral("The database refused the checkpoint setting"));
        return false;
    }
    return true;
}

bool Connection::setLockWait(int ms) {
    m_waits.lockMs = ms;
    const QSqlDatabase db = database();
    if (!db.isOpen()) return false;
    QSqlQuery set(db);
    set.setForwardOnly(true);
    if (m_route == Route::SqliteFile) return set.exec(QStringLiteral("PRAGMA busy_timeout = %1").arg(ms));
    Watched watch(m_watch.get(), m_waits.answerMs);
    if (db.driver()->dbmsType() == QSqlDriver::PostgreSQL)
        return set.exec(QStringLiteral("set lock_timeout = %1").arg(qMax(1, ms)));
    return true;
}

bool Connection::reopen(QString* errorText) {
    QSqlDatabase db = database();
    if (!db.isValid()) {
        setError(errorText, QStringLiteral("The database connection is gone"));
        return false;
    }
    m_reopenUnanswered = false;
    {
        // Closing says goodbye to the server, which may not be listening either.
        Watched watch(m_watch.get(), m_waits.answerMs);
        db.close();
    }
    const RouteDecision decision = routeConnectionText(m_text);
    if (decision.route != m_route) {
        setError(errorText, QStringLiteral("The database changed its kind; open it anew"));
        return false;
    }
    QString failure;
    const AnswerWatch::Sockets before = m_watch ? AnswerWatch::tcpSockets() : AnswerWatch::Sockets{};
    if (m_watch && m_waits.reconnectMs > 0) m_watch->armConnect(m_waits.reconnectMs, before);
    const bool ok = openDatabase(db, decision, m_access, m_waits, &failure);
    if (m_watch) {
        m_reopenUnanswered = m_watch->disarm();
        m_watch->setSockets(newSockets(before));
    }
    if (!ok) {
        if (m_reopenUnanswered) db.close();
        setError(errorText, scrub(failure, m_text));
        return false;
    }
    ++m_openCount;
    if (m_checkpointer) leaveCheckpointsToOthers(db);
    return true;
}

QString Connection::describe(const QSqlError& error) const {
    return scrub(errorText(error), m_text);
}

} // namespace korvel::db
