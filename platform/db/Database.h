// Opens a connection text the way the original ODBC stack would, on the engine that fits it.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <memory>

namespace korvel::db {

enum class Access { ReadWrite, ReadOnly };

// How long one statement may wait. A program on one thread stops everything it serves while a
// statement waits, so a server bounds what another program's lock, or a hung engine, can cost it.
struct Waits {
    // SQLite: how long a statement waits for another program's lock before it fails (busy timeout).
    // PostgreSQL (over ODBC): the session's lock_timeout.
    int lockMs = 5000;
    // PostgreSQL: the session's statement_timeout; 0 leaves the server's setting.
    int statementMs = 0;
    // ODBC: the login timeout in seconds (SQL_ATTR_LOGIN_TIMEOUT); 0 leaves the driver's default.
    int connectSeconds = 0;
    // ODBC: how long one call may go unanswered before its link is cut (AnswerWatch), and how long a
    // reopen may take; 0: no bound. The engine's own timeouts end a slow statement; these end the wait
    // for a server that has stopped answering at all.
    int answerMs = 0;
    int reconnectMs = 0;
};

// Which engine a connection text is routed to.
enum class Route { SqliteFile, Odbc };

struct RouteDecision {
    Route route = Route::Odbc;
    QString sqlitePath; // for SqliteFile
    QString odbcText;   // for Odbc: the text with trailing line breaks and blanks removed
};

// Decides without opening anything: a DBQ=/Database= file that starts with "SQLite format 3", or
// Driver=SQLite3 with Database=PATH, is SQLite; every other text goes to ODBC unchanged.
RouteDecision routeConnectionText(const QString& connectionText);

// Removes every password value (pwd=, password=) from a text so it can be shown or logged.
QString redactSecrets(const QString& text);

// What a failed statement got to, for callers that decide whether to run it again.
struct StatementFailure {
    QString text; // without secrets
    QSqlError::ErrorType type = QSqlError::NoError;
    QString nativeCode;
    // False only when the statement cannot have reached the engine: no open connection, or refused at
    // prepare (the drivers prepare locally or fail there on a link they already know is dead).
    bool mayHaveRun = false;
    // The engine did not answer within Waits::answerMs and the link was cut.
    bool noAnswer = false;
};

class AnswerWatch;
class WalCheckpointer;

class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the database named by the text. On failure returns nullptr and a description without secrets.
    static std::unique_ptr<Connection> open(const QString& connectionText, Access access,
                                            QString* errorText = nullptr, const Waits& waits = {});

    QSqlDatabase database() const;
    Route route() const { return m_route; }
    bool isOpen() const;

    // A query bound to this connection, forward-only unless asked otherwise.
    QSqlQuery makeQuery(bool forwardOnly = true) const;

    // Prepares sql, binds values in order (positional "?"), runs it. On failure returns false with a
    // description without secrets.
    bool exec(QSqlQuery& query, const QString& sql, const QVariantList& binds = {},
              QString* errorText = nullptr) const;
    // Statement that returns no rows.
    bool execute(const QString& sql, const QVariantList& binds = {}, QString* errorText = nullptr) const;

    // exec that also says how far a failed statement got.
    bool run(QSqlQuery& query, const QString& sql, const QVariantList& binds,
             StatementFailure* failure) const;
    // Runs a query that an earlier run prepared on this opening (see reopenings()), with new values for
    // its placeholders.
    bool runPrepared(QSqlQuery& query, const QVariantList& binds, StatementFailure* failure) const;

    // Whether the engine still answers: false when the connection is closed; on ODBC a trivial statement
    // must succeed; a local SQLite file has no link to lose.
    bool linkAlive() const;

    // SQLite with a write-ahead log: checkpoints run on a thread of their own (WalCheckpointer), at most
    // intervalMs after a write, instead of inside this connection's commits. False, with the reason, where
    // there is no log to copy (ODBC, read-only, another journal mode).
    bool checkpointInBackground(int intervalMs, QString* errorText = nullptr);

    // Changes how long later statements wait for a lock (Waits::lockMs): SQLite's busy timeout,
    // PostgreSQL's lock_timeout; other engines keep theirs. False when the setting was refused.
    bool setLockWait(int ms);

    // Opens the database again after the engine dropped the link (server restart and the like).
    bool reopen(QString* errorText = nullptr);
    // Successful openings so far (1 after open): settings made on the connection are lost at each reopen.
    int openCount() const { return m_openCount; }
    // Whether the last reopen was cut by Waits::reconnectMs.
    bool lastReopenUnanswered() const { return m_reopenUnanswered; }

    // The description of a failed query, with secrets removed.
    QString describe(const QSqlError& error) const;

private:
    Connection() = default;
    void afterStatement() const;
    QString m_name;
    QString m_text;
    Access m_access = Access::ReadWrite;
    Route m_route = Route::Odbc;
    int m_openCount = 0;
    Waits m_waits;
    std::unique_ptr<AnswerWatch> m_watch;
    std::unique_ptr<WalCheckpointer> m_checkpointer;
    bool m_reopenUnanswered = false;
};

} // namespace korvel::db
