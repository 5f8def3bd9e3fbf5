// The database router: native SQLite for SQLite files, ODBC for the rest, and descriptions without secrets.
#include "platform/db/Database.h"
#include "tests/support/Require.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <thread>

using namespace korvel::db;

namespace {
// Starts with a semicolon so that it can follow a path directly, and ends inside the password, so
// a test that appends "hunter22" gets the password "secrethunter22". Error texts are searched for
// these words.
const QString kAccessTail = QStringLiteral(";Driver={Microsoft Access Driver (*.mdb)};pwd=secret");
// Would end a quoted literal and drop a table if it were pasted into a statement. Bound as a value
// it has to come back unchanged.
const QString kInjection = QStringLiteral("x'); DROP TABLE rooms; --");
const QString kChinese = QStringLiteral("语音聊天室");

// Opening never creates a database file: the tests make the files they open for writing.
bool touch(const QString& path) {
    QFile f(path);
    // Truncate empties a file that already exists. SQLite takes a file of zero length as an empty
    // database, so nothing has to be written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate);
}
} // namespace

// The tests share one temporary folder and the two files made in initTestCase. Tests that write
// use files of their own there, so the single row with id 12 in m_webMdb stays as the readers
// expect it.
class TestDatabase : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;
    QString m_webMdb;   // an SQLite file under an Access name
    QString m_plainMdb; // a file that is not SQLite

    // Fills in the placeholders of the data rows. The backslashed form is made on a copy, so
    // m_webMdb keeps its forward slashes, which is also the form the expected paths use.
    QString expand(QString text) const {
        text.replace(QStringLiteral("%SQLITE%"), m_webMdb);
        text.replace(QStringLiteral("%BACKSLASHED%"), QString(m_webMdb).replace(u'/', u'\\'));
        text.replace(QStringLiteral("%PLAIN%"), m_plainMdb);
        text.replace(QStringLiteral("%DIR%"), m_dir.path());
        return text;
    }

private slots:
    void initTestCase() {
        QVERIFY(m_dir.isValid());
        m_webMdb = m_dir.filePath(QStringLiteral("Web.mdb"));
        m_plainMdb = m_dir.filePath(QStringLiteral("plain.mdb"));
        QFile plain(m_plainMdb);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        // The length counts 15 letters and blanks plus 10 zero bytes; without it the write would
        // stop at the first zero. The content is longer than SQLite's 16-byte header and differs
        // from it, so the file cannot pass for SQLite.
        plain.write(QByteArray("Standard Jet DB\0\0\0\0\0\0\0\0\0\0", 25));
        plain.close();

        QString error;
        QVERIFY(touch(m_webMdb));
        // The connection ends with this function, so later tests open the finished file with no
        // writer left on it.
        auto c = Connection::open(QStringLiteral("Driver=SQLite3;Database=") + m_webMdb, Access::ReadWrite,
                                  &error);
        QVERIFY2(c, qPrintable(error));
        QVERIFY2(
            c->execute(QStringLiteral("CREATE TABLE room (id INTEGER PRIMARY KEY, name TEXT)"), {}, &error),
            qPrintable(error));
        QVERIFY2(
            c->execute(QStringLiteral("INSERT INTO room (id, name) VALUES (?, ?)"), {12, kChinese}, &error),
            qPrintable(error));
    }

    void route_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("sqlite");
        QTest::addColumn<QString>("path"); // expected sqlitePath, or expected odbcText

        // The text asks for the Access driver, but the file's content decides: an SQLite file
        // under an .mdb name is opened natively.
        QTest::newRow("access text on sqlite file") << "DBQ=%SQLITE%" + kAccessTail << true << "%SQLITE%";
        QTest::newRow("backslashes") << "DBQ=%BACKSLASHED%" + kAccessTail << true << "%SQLITE%";
        QTest::newRow("braced path") << "DBQ={%SQLITE%}" + kAccessTail << true << "%SQLITE%";
        // Keys match whatever their case and the blanks around them. The semicolon in PWD={a;b}
        // belongs to the braced value; splitting at it would produce a stray "b}" part.
        QTest::newRow("blanks and case")
            << " dbq = %SQLITE% ;DRIVER={Microsoft Access Driver (*.mdb)};PWD={a;b}" << true << "%SQLITE%";
        QTest::newRow("any driver on sqlite file")
            << "Driver={PostgreSQL Unicode};Database=%SQLITE%;Uid=u;Pwd=p" << true << "%SQLITE%";
        // The file does not exist yet, so there is no content to look at and the driver name alone
        // settles the route.
        QTest::newRow("sqlite3 driver new file")
            << "Driver=SQLite3;Database=%DIR%/new.db" << true << "%DIR%/new.db";
        QTest::newRow("sqlite3 braced") << "Driver={SQLite3};Database=%DIR%/a.db" << true << "%DIR%/a.db";
        QTest::newRow("sqlite3 odbc driver name")
            << "DRIVER={SQLite3 ODBC Driver};DATABASE=%DIR%/b.db;" << true << "%DIR%/b.db";
        // The path comes back with forward slashes even though the text used a backslash.
        QTest::newRow("sqlite3 lower case") << "driver=sqlite3;database=%DIR%\\c.db" << true << "%DIR%/c.db";
        // The line break must not become part of the file name.
        QTest::newRow("sqlite3 trailing crlf") << "Driver=SQLite3;Database=%DIR%/d.db\r\n"
                                               << true << "%DIR%/d.db";
        // Without a Database key there is no file to open natively, so the text goes to ODBC as it
        // stands.
        QTest::newRow("sqlite3 without database")
            << "Driver=SQLite3;Timeout=5" << false << "Driver=SQLite3;Timeout=5";
        QTest::newRow("access on plain file")
            << "DBQ=%PLAIN%" + kAccessTail << false << "DBQ=%PLAIN%" + kAccessTail;
        // A missing file cannot be recognised as SQLite, and the driver is not an SQLite one, so
        // the text stays with ODBC.
        QTest::newRow("access on missing file")
            << "DBQ=%DIR%/none.mdb" + kAccessTail << false << "DBQ=%DIR%/none.mdb" + kAccessTail;
        const QString pg =
            QStringLiteral("Driver={PostgreSQL Unicode};Server=127.0.0.1;Database=voice;Uid=u;Pwd=p;");
        QTest::newRow("odbc unchanged") << pg << false << pg;
        QTest::newRow("odbc trailing crlf") << pg + "\r\n" << false << pg;
        // Only the end is trimmed: the leading blank and the blank before the semicolon stay,
        // since the rest of the text is passed on untouched.
        QTest::newRow("odbc trailing blanks") << " DSN=voice ; \t\n\n" << false << " DSN=voice ;";
        QTest::newRow("empty") << QString() << false << QString();
    }
    void route() {
        QFETCH(QString, text);
        QFETCH(bool, sqlite);
        QFETCH(QString, path);
        const RouteDecision d = routeConnectionText(expand(text));
        QCOMPARE(d.route == Route::SqliteFile, sqlite);
        // One column serves both routes: it holds the file path for SQLite and the whole text for
        // ODBC. Both sides go through expand so that the placeholders agree.
        QCOMPARE(sqlite ? d.sqlitePath : d.odbcText, expand(path));
    }

    void accessTextOpensReadOnly() {
        QString error;
        // A password for a driver that is never used must not get in the way of opening the file
        // natively.
        auto c = Connection::open("DBQ=" + m_webMdb + kAccessTail, Access::ReadOnly, &error);
        QVERIFY2(c, qPrintable(error));
        QCOMPARE(c->route(), Route::SqliteFile);
        QVERIFY(c->isOpen());
        QSqlQuery q = c->makeQuery();
        QVERIFY(c->exec(q, QStringLiteral("SELECT name FROM room WHERE id = ?"), {12}, &error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), kChinese);

        error.clear();
        // Read-only has to hold for statements too: the insert fails although the table exists and
        // id 13 is free.
        QVERIFY(!c->execute(QStringLiteral("INSERT INTO room (id, name) VALUES (?, ?)"), {13, "x"}, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!error.contains(QLatin1String("secret")));
        // The error may describe the failure but must not quote the connection text.
        QVERIFY(!error.contains(kAccessTail));
    }

    void sqliteReadWrite() {
        const QString path = m_dir.filePath(QStringLiteral("voice.db"));
        QVERIFY(touch(path));
        QString error;
        // The management server hands over the whole file text, line break included.
        auto c = Connection::open("Driver={SQLite3};Database=" + path + "\r\n", Access::ReadWrite, &error);
        QVERIFY2(c, qPrintable(error));
        // Had the line break been kept, SQLite would have looked for a file with that odd name.
        QVERIFY(!QFileInfo::exists(path + "\r\n"));
        QVERIFY(c->execute(QStringLiteral("CREATE TABLE active (username TEXT, room TEXT)"), {}, &error));
        // The quote and the DROP in the name are stored as plain characters, because the value is
        // bound to a placeholder and never becomes part of the statement.
        QVERIFY(c->execute(QStringLiteral("INSERT INTO active (username, room) VALUES (?, ?)"),
                           {kInjection, kChinese}, &error));
        QVERIFY(c->execute(QStringLiteral("INSERT INTO active (username, room) VALUES (?, ?)"),
                           {QStringLiteral("bob"), QStringLiteral("7")}, &error));

        QSqlQuery q = c->makeQuery();
        QVERIFY2(
            c->exec(q, QStringLiteral("SELECT room FROM active WHERE username = ?"), {kInjection}, &error),
            qPrintable(error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), kChinese);
        // Exactly one row matches, so the comparison did not also pick up the row of "bob".
        QVERIFY(!q.next());
        // An injected condition matches nothing: it is compared as a text.
        QVERIFY(c->exec(q, QStringLiteral("SELECT count(*) FROM active WHERE username = ?"),
                        {QStringLiteral("' OR '1'='1")}, &error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 0);

        // The query object made before the reopen is used again afterwards: exec has to run it on
        // the new database handle, and both rows must still be there.
        QVERIFY2(c->reopen(&error), qPrintable(error));
        QVERIFY(c->exec(q, QStringLiteral("SELECT count(*) FROM active"), {}, &error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 2);
    }

    // A writer commits to a write-ahead log without a sync per statement; readers still see every
    // commit, and a read-only opening leaves a file's journal as it found it.
    void sqliteWriterJournal() {
        // The writer stays open for the whole first half, so the reader works beside a live log
        // and not on a file that was tidied up at a close.
        const QString path = m_dir.filePath(QStringLiteral("journal.db"));
        QVERIFY(touch(path));
        QString error;
        auto writer = Connection::open("Driver=SQLite3;Database=" + path, Access::ReadWrite, &error);
        QVERIFY2(writer, qPrintable(error));
        QSqlQuery q = writer->makeQuery();
        QVERIFY(writer->exec(q, QStringLiteral("PRAGMA journal_mode"), {}, &error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("wal"));
        // SQLite keeps this setting per connection and not in the file, so it has to be asked on
        // the writer itself.
        QVERIFY(writer->exec(q, QStringLiteral("PRAGMA synchronous"), {}, &error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1); // NORMAL
        QVERIFY(writer->execute(QStringLiteral("CREATE TABLE active (username TEXT)"), {}, &error));
        QVERIFY(
            writer->execute(QStringLiteral("INSERT INTO active (username) VALUES (?)"), {kChinese}, &error));

        // The reader comes in through an Access text, the way a catalogue is opened, and still has
        // to see a row that may so far exist only in the log.
        auto reader = Connection::open("DBQ=" + path + kAccessTail, Access::ReadOnly, &error);
        QVERIFY2(reader, qPrintable(error));
        QSqlQuery r = reader->makeQuery();
        QVERIFY2(reader->exec(r, QStringLiteral("SELECT username FROM active"), {}, &error),
                 qPrintable(error));
        QVERIFY(r.next());
        QCOMPARE(r.value(0).toString(), kChinese);
        QVERIFY(writer->execute(QStringLiteral("DELETE FROM active"), {}, &error));
        // Running the query again ends its first read. In write-ahead mode a read keeps the state
        // it began with, so the deletion shows only in a new one.
        QVERIFY(reader->exec(r, QStringLiteral("SELECT count(*) FROM active"), {}, &error));
        QVERIFY(r.next());
        QCOMPARE(r.value(0).toInt(), 0);

        // A catalogue made by other tools keeps its rollback journal when only read.
        const QString cataloguePath = m_dir.filePath(QStringLiteral("catalogue.mdb"));
        {
            // Made with Qt directly, because a read-write Connection would itself switch the file
            // to a write-ahead log. The inner block destroys the handle and the query before
            // removeDatabase, which Qt requires.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("maker"));
            db.setDatabaseName(cataloguePath);
            QVERIFY(db.open());
            QSqlQuery make(db);
            QVERIFY(make.exec(QStringLiteral("CREATE TABLE room (id INTEGER)")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("maker"));
        auto catalogue = Connection::open("DBQ=" + cataloguePath + kAccessTail, Access::ReadOnly, &error);
        QVERIFY2(catalogue, qPrintable(error));
        QSqlQuery c = catalogue->makeQuery();
        QVERIFY(catalogue->exec(c, QStringLiteral("PRAGMA journal_mode"), {}, &error));
        QVERIFY(c.next());
        // "delete" is SQLite's default mode. Write-ahead mode is recorded in the file, so a reader
        // that switched it would change the file for the other tools as well.
        QCOMPARE(c.value(0).toString(), QStringLiteral("delete"));
    }

    // With checkpoints on their own thread the writer's commits never copy the log back: the log stays
    // short and the rows reach the database file all the same, and nothing is lost at the close.
    void backgroundCheckpoints() {
        const QString path = m_dir.filePath(QStringLiteral("checkpointed.db"));
        QVERIFY(touch(path));
        QString error;
        auto writer = Connection::open("Driver=SQLite3;Database=" + path, Access::ReadWrite, &error);
        QVERIFY2(writer, qPrintable(error));
        QVERIFY2(writer->checkpointInBackground(5, &error), qPrintable(error));
        QVERIFY(writer->execute(QStringLiteral("CREATE TABLE blob (v BLOB)"), {}, &error));
        // 40 rows of about 50 pages come to some 2,000 pages, far below the 10,000 at which SQLite
        // would copy by itself. Growth of the database file can therefore only come from the
        // background thread.
        constexpr int kRows = 40;
        const QByteArray value(200 * 1024, 'x'); // about 50 pages a commit
        // Waiting after each row gives the thread time to copy the log before the next commit. The
        // file has to exceed 204,800 bytes after the first row and 8,192,000 after the last, while
        // the log must end below eight rows, 1,638,400 bytes.
        for (int i = 0; i < kRows; ++i) {
            QVERIFY2(writer->execute(QStringLiteral("INSERT INTO blob (v) VALUES (?)"), {value}, &error),
                     qPrintable(error));
            // Without the thread, SQLite alone would copy the log back only after 10,000 pages.
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(path).size() > qint64(i + 1) * value.size(), 5000);
        }
        // Reused from its start after each complete copy, the log holds a few commits, not all of them.
        QVERIFY2(QFileInfo(path + "-wal").size() < 8 * value.size(),
                 qPrintable(QString::number(QFileInfo(path + "-wal").size())));
        // Closes the writer with its checkpointing still switched on, so the reader below sees
        // what is left after the shutdown.
        writer.reset();
        auto reader = Connection::open("Driver=SQLite3;Database=" + path, Access::ReadOnly, &error);
        QVERIFY2(reader, qPrintable(error));
        QSqlQuery r = reader->makeQuery();
        // The count finds lost rows and the sum finds shortened ones: 40 times 204,800 is
        // 8,192,000 bytes.
        QVERIFY(reader->exec(r, QStringLiteral("SELECT count(*), sum(length(v)) FROM blob"), {}, &error));
        QVERIFY(r.next());
        QCOMPARE(r.value(0).toInt(), kRows);
        QCOMPARE(r.value(1).toLongLong(), qint64(kRows) * value.size());
    }

    // Background checkpoints are refused on a read-only connection, with a reason in the error
    // text. The opening itself succeeds, so the refusal comes from checkpointInBackground.
    void backgroundCheckpointsNeedALog() {
        QString error;
        auto reader = Connection::open("DBQ=" + m_webMdb + kAccessTail, Access::ReadOnly, &error);
        QVERIFY2(reader, qPrintable(error));
        QVERIFY(!reader->checkpointInBackground(5, &error));
        QVERIFY(!error.isEmpty());
    }

    void missingFiles() {
        QString error;
        // The folder DataBase does not exist either; the message still has to name the full path
        // so that an operator can find the mistake.
        const QString missing = m_dir.filePath(QStringLiteral("DataBase/Web.mdb"));
        QVERIFY(!Connection::open("DBQ=" + missing + kAccessTail, Access::ReadOnly, &error));
        QVERIFY2(error.contains(missing), qPrintable(error));
        QVERIFY(!error.contains(QLatin1String("secret")));

        // The path goes in with backslashes, but the message is expected to show it with forward
        // slashes, as it was actually looked up.
        const QString backslashed = QString(missing).replace(u'/', u'\\');
        error.clear();
        QVERIFY(!Connection::open("DBQ=" + backslashed + kAccessTail, Access::ReadOnly, &error));
        QVERIFY2(error.contains(missing), qPrintable(error));

        // Read-only never creates a file.
        const QString none = m_dir.filePath(QStringLiteral("none.db"));
        // Cleared so that the message of the previous failure cannot satisfy the next check.
        error.clear();
        QVERIFY(!Connection::open("Driver=SQLite3;Database=" + none, Access::ReadOnly, &error));
        QVERIFY2(error.contains(none), qPrintable(error));
        // Checked on disk because SQLite's own default is to create a missing file.
        QVERIFY(!QFileInfo::exists(none));
    }

    // Neither the management database (read-write) nor the catalogue (read-only) is ever made by opening
    // it: a missing file fails the opening, names the file, never the password, and leaves no file.
    void missingFileIsNotCreated_data() {
        QTest::addColumn<QString>("text");
        // The access mode travels through the table as an int and is cast back when the connection
        // is opened.
        QTest::addColumn<int>("access");
        QTest::addColumn<QString>("path");
        const int rw = int(Access::ReadWrite);
        const int ro = int(Access::ReadOnly);
        QTest::newRow("voice sqlite3") << "Driver=SQLite3;Database=%DIR%/gone.db;Pwd=hunter22\r\n"
                                       << rw << "%DIR%/gone.db";
        QTest::newRow("voice braced driver")
            << "Driver={SQLite3 ODBC Driver};Database=%DIR%/gone.db;pwd=hunter22" << rw << "%DIR%/gone.db";
        QTest::newRow("voice backslashes")
            << "Driver=SQLite3;Database=%DIR%\\gone.db;pwd=hunter22" << rw << "%DIR%/gone.db";
        // The missing parent folders must not be created either; a new "no" folder would show up
        // in the directory listing.
        QTest::newRow("voice folder missing")
            << "Driver=SQLite3;Database=%DIR%/no/such/x.db;pwd=hunter22" << rw << "%DIR%/no/such/x.db";
        // The password here is "secrethunter22". Hiding only part of it would fail, as both halves
        // are searched for.
        QTest::newRow("voice access text")
            << "DBQ=%DIR%/gone.mdb" + kAccessTail + "hunter22" << rw << "%DIR%/gone.mdb";
        QTest::newRow("catalogue") << "DBQ=%DIR%/DataBase/Web.mdb" + kAccessTail + "hunter22" << ro
                                   << "%DIR%/DataBase/Web.mdb";
        QTest::newRow("catalogue backslashes")
            << "DBQ=%DIR%\\DataBase\\Web.mdb" + kAccessTail + "hunter22" << ro << "%DIR%/DataBase/Web.mdb";
        QTest::newRow("catalogue sqlite3 text")
            << "Driver=SQLite3;Database=%DIR%/none.db;pwd=hunter22" << ro << "%DIR%/none.db";
    }

    void missingFileIsNotCreated() {
        QFETCH(QString, text);
        QFETCH(int, access);
        QFETCH(QString, path);
        text = expand(text);
        path = expand(path);
        // Other tests leave their files in the same folder, so the listing is compared with the
        // one taken before, not with an empty one. This also catches side files under names the
        // test does not know.
        const QStringList before = QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QString error;
        QVERIFY(!Connection::open(text, Access(access), &error));
        QVERIFY2(error.contains(path), qPrintable(error));
        QVERIFY2(!error.contains(QLatin1String("hunter22")), qPrintable(error));
        QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
        QVERIFY(!QFileInfo::exists(path));
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    }

    void notADatabase() {
        QString error;
        // Without an Access driver registered the operator learns which file is not usable.
        QVERIFY(!Connection::open("DBQ=" + m_plainMdb + kAccessTail, Access::ReadOnly, &error));
        QVERIFY2(error.contains(m_plainMdb), qPrintable(error));
        QVERIFY(!error.contains(QLatin1String("secret")));
        error.clear();
        // The driver name sends this file down the native route although its content is not
        // SQLite. SQLite itself reads the header only when it first needs the file, so the opening
        // has to touch the content to fail here and not at the first statement.
        QVERIFY(!Connection::open("Driver=SQLite3;Database=" + m_plainMdb + ";pwd=secret", Access::ReadWrite,
                                  &error));
        QVERIFY2(error.contains(m_plainMdb), qPrintable(error));
        QVERIFY(!error.contains(QLatin1String("secret")));
    }

    void connectionNames() {
        // Qt keeps one list of connection names for the whole process, so the test compares with
        // the state it found.
        const QStringList before = QSqlDatabase::connectionNames();
        QString error;
        auto a = Connection::open("DBQ=" + m_webMdb + kAccessTail, Access::ReadOnly, &error);
        auto b = Connection::open("DBQ=" + m_webMdb + kAccessTail, Access::ReadOnly, &error);
        QVERIFY(a && b);
        // Two openings of the same text need different names: adding a connection under a name
        // already in use would replace the first one.
        QVERIFY(a->database().connectionName() != b->database().connectionName());
        QCOMPARE(QSqlDatabase::connectionNames().size(), before.size() + 2);
        // Copied out first, because the database handle is gone once a has been reset.
        const QString aName = a->database().connectionName();
        a.reset();
        QVERIFY(!QSqlDatabase::connectionNames().contains(aName));
        // Closing one connection must not disturb another on the same file.
        QVERIFY(b->isOpen());
        QVERIFY(b->execute(QStringLiteral("SELECT 1"), {}, &error));
        b.reset();
        QCOMPARE(QSqlDatabase::connectionNames(), before);
        // A failed open leaves no name behind either.
        QVERIFY(!Connection::open("Driver=SQLite3;Database=" + m_plainMdb, Access::ReadWrite, &error));
        QCOMPARE(QSqlDatabase::connectionNames(), before);
    }

    // A query made on no particular connection still runs on this one.
    void foreignQueryIsRebound() {
        QString error;
        auto c = Connection::open("DBQ=" + m_webMdb + kAccessTail, Access::ReadOnly, &error);
        QVERIFY(c);
        // Belongs to Qt's default connection and not to c. exec takes it by reference and has to
        // put a query of its own connection in its place, so that q.next() below reads the result.
        QSqlQuery q;
        QVERIFY2(c->exec(q, QStringLiteral("SELECT id FROM room"), {}, &error), qPrintable(error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 12);
    }

    void badStatementDescribed() {
        QString error;
        auto c = Connection::open("DBQ=" + m_webMdb + kAccessTail, Access::ReadOnly, &error);
        QVERIFY(c);
        QVERIFY(!c->execute(QStringLiteral("SELECT nope FROM nowhere"), {}, &error));
        // The database's own explanation has to reach the caller; a bare "statement failed" would
        // not say which table is missing.
        QVERIFY2(error.contains(QLatin1String("nowhere")), qPrintable(error));
    }

    // A file locked by another writer makes a statement wait for it instead of failing at once.
    void lockedFileWaits() {
        const QString path = m_dir.filePath(QStringLiteral("locked.db"));
        QVERIFY(touch(path));
        QString error;
        auto c = Connection::open("Driver=SQLite3;Database=" + path, Access::ReadWrite, &error);
        QVERIFY2(c, qPrintable(error));
        QVERIFY(c->execute(QStringLiteral("CREATE TABLE t (v INTEGER)"), {}, &error));

        // Tells the main thread when to try its insert. Both flags are atomic because two threads
        // use them.
        std::atomic<bool> locked{false};
        std::atomic<bool> holderOk{false};
        std::thread holder([&] {
            {
                // The thread makes its own connection, since Qt allows a connection to be used
                // only in the thread that created it. The inner block ends the handle and the
                // query before removeDatabase.
                QSqlDatabase db =
                    QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("holder"));
                db.setDatabaseName(path);
                if (db.open()) {
                    QSqlQuery q(db);
                    if (q.exec(QStringLiteral("BEGIN EXCLUSIVE"))) {
                        // Set before the sleep, so that the insert starts while the lock still has
                        // about 300 ms to run.
                        locked = true;
                        std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        holderOk = q.exec(QStringLiteral("COMMIT"));
                    }
                }
                // Set again for the case where opening or locking failed; otherwise the main
                // thread would wait forever. holderOk then stays false and the test reports it.
                locked = true;
            }
            QSqlDatabase::removeDatabase(QStringLiteral("holder"));
        });
        while (!locked)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The result is only stored here. A failing check would leave the function before the
        // join, and destroying a running std::thread ends the whole program.
        const bool inserted = c->execute(QStringLiteral("INSERT INTO t (v) VALUES (?)"), {1}, &error);
        holder.join();
        // Checked before the insert, because without a lock that was really held and released a
        // successful insert proves nothing.
        QVERIFY(holderOk);
        QVERIFY2(inserted, qPrintable(error));
    }

    void redactSecrets_data() {
        QTest::addColumn<QString>("text");
        // A part of the output that must survive, not the whole of it, so the tests do not depend
        // on what is put in place of a password.
        QTest::addColumn<QString>("kept");
        QTest::newRow("pwd") << "DBQ=x.mdb;pwd=hunter22"
                             << "DBQ=x.mdb;pwd=";
        QTest::newRow("upper case") << "Uid=u;PWD=hunter22;Server=s"
                                    << "Uid=u;PWD=";
        // The password comes first, and the part after its semicolon must be kept: redaction ends
        // with the value and does not swallow the rest of the text.
        QTest::newRow("password") << "Password=hunter22;Port=5"
                                  << ";Port=5";
        QTest::newRow("mixed case password") << "uid=u;PassWord = hunter22 ;x=1"
                                             << ";x=1";
        QTest::newRow("braces") << "Pwd={hunter22};Server=s"
                                << ";Server=s";
        // Stopping at the first semicolon would leave "ter22}" in the output. Inside braces the
        // value runs to the closing brace.
        QTest::newRow("braces with semicolon") << "pwd={hun;ter22};Server=s"
                                               << ";Server=s";
        // A doubled brace stands for one brace inside the value, so the value ends only at the
        // single one before ";Server=s".
        QTest::newRow("braces with escaped brace") << "PWD={hun}}ter22};Server=s"
                                                   << ";Server=s";
        // With no closing brace the end of the password is unknown, so the row asks only for the
        // key to be kept and lets the rest go.
        QTest::newRow("unterminated brace") << "pwd={hunter22;Server=s"
                                            << "pwd=";
        // Driver messages may quote the value in their own way; the text after the closing quote
        // has to stay readable.
        QTest::newRow("quoted") << "failed: password='hunter22' for user"
                                << " for user";
        QTest::newRow("twice") << "pwd=hunter22;x;PASSWORD={hunter22}"
                               << ";x;";
        // The key only has to end in PWD, so names with a prefix are covered too.
        QTest::newRow("prefixed key") << "SQL_PWD=hunter22;a=1"
                                      << ";a=1";
        QTest::newRow("in a sentence") << "Error near pwd=hunter22\nnext line"
                                       << "\nnext line";
    }
    void redactSecrets() {
        QFETCH(QString, text);
        QFETCH(QString, kept);
        // Qualified because the slot of the same name hides the function.
        const QString out = korvel::db::redactSecrets(text);
        // Two fragments are searched for because some rows split the password: "hun;ter22" does
        // not contain "hunter", but a value cut at the semicolon would leave "ter22".
        QVERIFY2(!out.contains(QLatin1String("hunter")) && !out.contains(QLatin1String("ter22")),
                 qPrintable(out));
        QVERIFY2(out.contains(kept), qPrintable(out));
    }

    void odbcOpenFailureHidesPassword_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown driver") << "Driver={No Such Driver 42};Server=x;Uid=u;Pwd=hunter22;";
        // Port 1 on the local machine is not expected to answer. The row passes just as well where
        // the driver is not installed, since only a failure without the password is asked for.
        QTest::newRow("refused") << "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=1;Database=d;Uid=u;"
                                    "Password={hunter22};\r\n";
        // The password also appears inside the data source name, which a driver may repeat in its
        // message. Hiding only what follows "PWD=" would not be enough here.
        QTest::newRow("dsn") << "DSN=hunter22-dsn;PWD=hunter22";
    }
    void odbcOpenFailureHidesPassword() {
        QFETCH(QString, text);
        // Makes sure that the failure below comes from the ODBC route, where the driver writes the
        // message.
        QCOMPARE(routeConnectionText(text).route, Route::Odbc);
        QString error;
        QVERIFY(!Connection::open(text, Access::ReadWrite, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY2(!error.contains(QLatin1String("hunter22")), qPrintable(error));
    }

    void postgresRoundTrip() {
        // The connection text comes from the environment because this test needs a real server,
        // and so that no login has to be stored in the source.
        const QString text = qEnvironmentVariable("KORVEL_TEST_PG");
        KORVEL_REQUIRE(!text.isEmpty(), "KORVEL_TEST_PG is not set");
        QCOMPARE(routeConnectionText(text).route, Route::Odbc);
        QString error;
        // The added line break repeats what reading the text from a file would give and must be
        // trimmed before the driver sees it.
        auto c = Connection::open(text + "\r\n", Access::ReadWrite, &error);
        QVERIFY2(c, qPrintable(error));
        QCOMPARE(c->route(), Route::Odbc);
        // The process number keeps test runs that use the same server at the same time out of each
        // other's tables.
        const QString table = QStringLiteral("plat_roundtrip_%1").arg(QCoreApplication::applicationPid());
        // Clears a table left by an earlier run that had the same process number and was cut
        // short. The result is ignored, as the CREATE that follows reports any real problem.
        c->execute("DROP TABLE IF EXISTS " + table);
        QVERIFY2(c->execute("CREATE TABLE " + table + " (id INTEGER, username VARCHAR(50), room VARCHAR(50))",
                            {}, &error),
                 qPrintable(error));
        // Runs even when a check below leaves the function early. It is declared after the
        // connection, so it is destroyed first and still has an open connection to use.
        const auto dropTable = qScopeGuard([&] { c->execute("DROP TABLE " + table); });

        QVERIFY2(c->execute("INSERT INTO " + table + " (id, username, room) VALUES (?, ?, ?)",
                            {1, kInjection, kChinese}, &error),
                 qPrintable(error));
        QVERIFY(c->execute("INSERT INTO " + table + " (id, username, room) VALUES (?, ?, ?)",
                           {2, QStringLiteral("张三"), QStringLiteral("12")}, &error));
        QSqlQuery q = c->makeQuery();
        // The same round trip as on SQLite: the dangerous name finds exactly its own row, and the
        // Chinese text survives the driver in both directions.
        QVERIFY2(c->exec(q, "SELECT id, room FROM " + table + " WHERE username = ?", {kInjection}, &error),
                 qPrintable(error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 1);
        QCOMPARE(q.value(1).toString(), kChinese);
        QVERIFY(!q.next());
        QVERIFY(c->exec(q, "SELECT username FROM " + table + " WHERE id = ?", {2}, &error));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toString(), QStringLiteral("张三"));

        // Lets go of the old statement, so that no query still refers to the connection while it
        // is being replaced.
        q = QSqlQuery();
        QVERIFY2(c->reopen(&error), qPrintable(error));
        QVERIFY(c->exec(q, "SELECT count(*) FROM " + table, {}, &error));
        QVERIFY(q.next());
        // Both rows are still visible on the new connection, so the inserts were committed and did
        // not end with the old session.
        QCOMPARE(q.value(0).toInt(), 2);

        error.clear();
        QVERIFY(!c->execute(QStringLiteral("SELECT * FROM plat_no_such_table"), {}, &error));
        QVERIFY(!error.isEmpty());
        // Compared without regard to case, because a driver that quotes the connection text may
        // write the key in its own way.
        QVERIFY(!error.contains(QLatin1String("Pwd="), Qt::CaseInsensitive));
    }
};

QTEST_GUILESS_MAIN(TestDatabase)
#include "tst_database.moc"
