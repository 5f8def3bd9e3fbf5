// voice while its PostgreSQL server restarts or is down: statements find the link gone, the connection is
// opened again, the register and the minute tick go on, and the active table is right after the next logins.
#include "tests/support/EventPump.h"
#include "tests/support/ManagementDb.h"
#include "tests/support/Require.h"

#include "PrivatePg.h"
#include "VoiceRig.h"

#include "server/ConnectionTable.h"
#include "server/ManagementDatabase.h"
#include "server/OperationLog.h"
#include "server/Register.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using dbfaults::Client;
using korvel::voice::ManagementDatabase;
using korvel::voice::ManagementServer;

namespace {

// Both voice and the checking links get this name through connectionText(), so the unqualified
// table names in the tests mean the same tables on either side.
const QString kSchema = QStringLiteral("korvel_dbfaults");

} // namespace

// One PostgreSQL server serves the whole run, while init() gives each case emptied tables and a
// voice of its own. A case takes the server away through m_pg, drives voice through m_rig and
// reads the tables back with column(), whose link is new at each call and so does not depend on
// the one that was broken. cleanup() then has to leave the server answering, because the next
// init() writes to it straight away.
class TestDbFaultsPg : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void restartThenFirstStatement_data();
    void restartThenFirstStatement();
    void serverDownThenBack();
    void tickWhileServerDownEnds();
    void linkCutInsideStatement_data();
    void linkCutInsideStatement();
    void rowLockStallsTheRelayBriefly();
    void hungServerStallsTheRelayBriefly();
    void hungServerAtStartUp();

private:
    // Each check opens its own link: the test's links die with the server too.
    QVariantList column(const QString& sql, const QVariantList& binds = {});
    // True only when the link opened and the statement was both prepared and run; column() cannot
    // tell a failure from a result without rows.
    bool peerExec(const QString& sql, const QVariantList& binds = {});
    QSet<QString> activeNames();
    int talkOf(const QString& name);
    int indexOf(Client* c);

    dbfaults::PrivatePg m_pg;
    // Set once the server has started; init(), cleanup() and cleanupTestCase() look at it before
    // they rely on the server.
    bool m_ready = false;
    QTemporaryDir m_dir;
    std::unique_ptr<dbfaults::VoiceRig> m_rig;
};

void TestDbFaultsPg::initTestCase() {
    QString why;
    KORVEL_REQUIRE(m_pg.start(&why), why);
    // Set before the schema is made, so that cleanupTestCase() still shuts the server down when
    // one of the next steps fails.
    m_ready = true;
    // A run that was broken off may have left the schema behind; cascade takes its tables along,
    // and schema.pg.sql then starts from nothing.
    QVERIFY(peerExec(QStringLiteral("drop schema if exists %1 cascade").arg(kSchema)));
    QVERIFY(peerExec(QStringLiteral("create schema %1").arg(kSchema)));
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("schema"));
    db.setDatabaseName(m_pg.connectionText(kSchema));
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));
    QString error;
    QVERIFY2(korvel::testsupport::runSqlFile(
                 db, QStringLiteral(KORVEL_SOURCE_DIR "/sql/management/schema.pg.sql"), &error),
             qPrintable(error));
    db.close();
}

void TestDbFaultsPg::cleanupTestCase() {
    if (!m_ready) return;
    // Dropping the schema needs a running server, so the resume comes first.
    m_pg.resume();
    peerExec(QStringLiteral("drop schema if exists %1 cascade").arg(kSchema));
    m_pg.shutdown();
}

QVariantList TestDbFaultsPg::column(const QString& sql, const QVariantList& binds) {
    QVariantList values;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("peer"));
        db.setDatabaseName(m_pg.connectionText(kSchema));
        // A link that does not open gives an empty list and no warning; cleanup() uses just that
        // to find out whether the server is down.
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(sql);
            for (const QVariant& v : binds)
                q.addBindValue(v);
            if (q.exec())
                while (q.next())
                    values << q.value(0);
            else
                qWarning() << q.lastError().text();
        }
        db.close();
    }
    // This has to stay outside the block: Qt warns and leaves queries unusable when a connection
    // is removed while a QSqlDatabase or QSqlQuery on it is still alive.
    QSqlDatabase::removeDatabase(QStringLiteral("peer"));
    return values;
}

bool TestDbFaultsPg::peerExec(const QString& sql, const QVariantList& binds) {
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("peer"));
        db.setDatabaseName(m_pg.connectionText(kSchema));
        if (db.open()) {
            QSqlQuery q(db);
            ok = q.prepare(sql);
            for (const QVariant& v : binds)
                q.addBindValue(v);
            // A failed prepare skips the run but still reaches the warning below, so its error is
            // printed too.
            ok = ok && q.exec();
            if (!ok) qWarning() << q.lastError().text();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("peer"));
    return ok;
}

// As a set, the result does not depend on row order, but two rows with the same name would count
// as one.
QSet<QString> TestDbFaultsPg::activeNames() {
    QSet<QString> names;
    for (const QVariant& v : column(QStringLiteral("select name from active")))
        names.insert(v.toString());
    return names;
}

// Gives -1 when there is no row, more than one row or no answer, so comparing with 0 also proves
// that the user has exactly one row.
int TestDbFaultsPg::talkOf(const QString& name) {
    const QVariantList v = column(QStringLiteral("select talk from active where name=?"), {name});
    return v.size() == 1 ? v.first().toInt() : -1;
}

// Finds the pool slot voice gave this client by matching ports: the client's local port is the
// remote port of voice's end of the same connection. The result is -1 when no connected slot
// matches.
int TestDbFaultsPg::indexOf(Client* c) {
    korvel::voice::ConnectionTable& table = m_rig->server().table();
    for (int i = 0; i < table.poolSize(); ++i)
        if (table.isConnected(i) && table.connection(i)->remotePort() == c->socket->localPort()) return i;
    return -1;
}

void TestDbFaultsPg::init() {
    KORVEL_REQUIRE(m_ready, "no PostgreSQL server");
    // The tables are shared by the cases; a command left in cmd, for one, would be carried out by
    // the next case's tick.
    for (const char* table : {"active", "room", "cmd"})
        QVERIFY(peerExec(QStringLiteral("delete from %1").arg(QLatin1String(table))));
    // The logins in these cases use rooms 5, 6 and 7, and linkCutInsideStatement() counts on there
    // being exactly three.
    for (int room : {5, 6, 7})
        QVERIFY(peerExec(
            QStringLiteral("insert into room (room_id, room_name, max_num, now_num) values (?, 'r', 10, 0)"),
            {room}));
    // Voice comes last because its start-up reads the room table filled above.
    m_rig = std::make_unique<dbfaults::VoiceRig>();
    QVERIFY(m_rig->start(m_dir.path(), m_pg.connectionText(kSchema)));
}

void TestDbFaultsPg::cleanup() {
    // Thawing goes first, so that taking voice down and the query below do not meet a server that
    // is stopped and gives no answer.
    m_pg.thaw();
    m_rig.reset();
    // A case that stopped the server hands it back running.
    if (m_ready && column(QStringLiteral("select 1")).isEmpty()) QVERIFY(m_pg.resume());
}

void TestDbFaultsPg::restartThenFirstStatement_data() {
    QTest::addColumn<QString>("first");
    // Each row names the step that is the first to use the broken link after the restart; the last
    // one is handled by the final else of the test.
    for (const char* first : {"login", "talk report", "logout", "minute tick", "queued kick"})
        QTest::newRow(first) << QString::fromLatin1(first);
}

void TestDbFaultsPg::restartThenFirstStatement() {
    QFETCH(QString, first);
    ManagementServer& server = m_rig->server();
    Client* a = m_rig->connectClient();
    Client* b = m_rig->connectClient();
    QVERIFY(m_rig->login(a, QStringLiteral("甲"), QStringLiteral("5")));
    QVERIFY(m_rig->login(b, QStringLiteral("乙"), QStringLiteral("5")));
    // Gives 甲 a talk digit other than 0, so that the later branches can see it being cleared.
    QVERIFY(m_rig->send(a, "#USERTALK#1"));
    QCOMPARE(talkOf(QStringLiteral("甲")), 1);
    // The command is queued while the server is still up and names the pool slot, not the user;
    // the tick after the restart has to find it.
    if (first == QLatin1String("queued kick"))
        QVERIFY(peerExec(QStringLiteral("insert into cmd (cmd) values (?)"),
                         {QStringLiteral("#KICK#%1").arg(indexOf(b))}));

    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_pg.restart());
    qInfo("restart took %lld ms", clock.elapsed());

    QSet<QString> online{QStringLiteral("甲"), QStringLiteral("乙")};
    if (first == QLatin1String("login")) {
        Client* c = m_rig->connectClient();
        QVERIFY(m_rig->login(c, QStringLiteral("丙"), QStringLiteral("6")));
        // The row must carry the slot voice really uses, since a kick addresses a user by that
        // index.
        QCOMPARE(
            column(QStringLiteral("select socketindex from active where name=?"), {QStringLiteral("丙")}),
            QVariantList{indexOf(c)});
        online.insert(QStringLiteral("丙"));
    } else if (first == QLatin1String("talk report")) {
        // A report by one member also clears the others in the room: 甲 goes from 1 to 0 while 乙
        // gets 2, so more than one row has to be right after the reopening.
        QVERIFY(m_rig->send(b, "#USERTALK#2"));
        QCOMPARE(talkOf(QStringLiteral("甲")), 0);
        QCOMPARE(talkOf(QStringLiteral("乙")), 2);
    } else if (first == QLatin1String("logout")) {
        // Counted before the close, because a further log entry is the sign that voice has dealt
        // with the disconnect.
        const int entries = server.log().count();
        b->socket->close();
        QVERIFY(korvel::testsupport::pump([&] { return server.log().count() > entries; }));
        online.remove(QStringLiteral("乙"));
        QCOMPARE(activeNames(), online);
    } else if (first == QLatin1String("minute tick")) {
        // Emptied so that the comparison below sees only what the tick sends, the 10 bytes of
        // #CLOSEMIC#.
        a->received.clear();
        server.minute_tick();
        QVERIFY(m_rig->waitReceived(a, 10));
        QCOMPARE(a->received, QByteArray("#CLOSEMIC#"));
        QCOMPARE(talkOf(QStringLiteral("甲")), 0);
    } else {
        // One tick must both remove 乙 and delete the command, or the same slot would be kicked
        // again at the next tick.
        server.minute_tick();
        online.remove(QStringLiteral("乙"));
        QCOMPARE(activeNames(), online);
        QVERIFY(column(QStringLiteral("select id from cmd")).isEmpty());
    }
    // Exactly one: the step above opened the link again, and the same check at the end shows that
    // the later statements kept using it.
    QCOMPARE(server.database().reopenCount(), 1);

    // Afterwards: a new login has its row, the tick clears every talk digit, the table lists who is on.
    Client* d = m_rig->connectClient();
    QVERIFY(m_rig->login(d, QStringLiteral("丁"), QStringLiteral("7")));
    online.insert(QStringLiteral("丁"));
    QVERIFY(m_rig->send(d, "#USERTALK#1"));
    QCOMPARE(talkOf(QStringLiteral("丁")), 1);
    server.minute_tick();
    QCOMPARE(activeNames(), online);
    QCOMPARE(column(QStringLiteral("select count(*) from active where talk<>0")), QVariantList{0});
    QCOMPARE(server.database().reopenCount(), 1);
    QVERIFY(!server.hasEnded());
    QVERIFY(m_rig->dialogs().shown.isEmpty());
}

void TestDbFaultsPg::serverDownThenBack() {
    ManagementServer& server = m_rig->server();
    Client* a = m_rig->connectClient();
    QVERIFY(m_rig->login(a, QStringLiteral("甲"), QStringLiteral("5")));
    QVERIFY(m_pg.stop());

    // Down: the login is logged and answered as always; its row cannot be written and is skipped.
    Client* c = m_rig->connectClient();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(m_rig->login(c, QStringLiteral("丙"), QStringLiteral("6")));
    qInfo("login while the server is down took %lld ms", clock.elapsed());
    QVERIFY(m_rig->send(a, "#TALKREQUEST#"));
    QVERIFY(m_rig->waitReceived(a, 6));
    QCOMPARE(a->received, QByteArray("#TALK#"));
    // A reopening counts once it succeeds, so this is 0 with the server gone and 1 after the first
    // login once it is back.
    QCOMPARE(server.database().reopenCount(), 0);

    QVERIFY(m_pg.resume());
    Client* d = m_rig->connectClient();
    QVERIFY(m_rig->login(d, QStringLiteral("丁"), QStringLiteral("7")));
    QCOMPARE(server.database().reopenCount(), 1);
    // The row skipped while down comes back with that user's next login.
    QCOMPARE(activeNames(), (QSet<QString>{QStringLiteral("甲"), QStringLiteral("丁")}));
    QVERIFY(m_rig->login(c, QStringLiteral("丙"), QStringLiteral("6")));
    server.minute_tick();
    QCOMPARE(activeNames(),
             (QSet<QString>{QStringLiteral("甲"), QStringLiteral("丙"), QStringLiteral("丁")}));
    // 甲 took the microphone of room 5 while the server was down; the tick has freed it again.
    QVERIFY(server.reg().floor(5).mic_free);
    QVERIFY(!server.hasEnded());
    QVERIFY(m_rig->dialogs().shown.isEmpty());
}

void TestDbFaultsPg::tickWhileServerDownEnds() {
    ManagementServer& server = m_rig->server();
    // The spy has to exist before the tick, as it records only signals sent after it is connected.
    QSignalSpy ended(&server, &ManagementServer::endProgram);
    QVERIFY(m_pg.stop());
    // The room table cannot be read even after opening the connection again: the program ends.
    server.minute_tick();
    QVERIFY(server.hasEnded());
    QCOMPARE(ended.size(), 1);
    QCOMPARE(ended.at(0).at(0).toInt(), 1);
    QCOMPARE(m_rig->dialogs().shown.size(), 1);
    QCOMPARE(m_rig->dialogs().shown.at(0).text, QStringLiteral("房间设定出错！"));
    QCOMPARE(m_rig->dialogs().shown.at(0).title, QStringLiteral("提示"));
}

void TestDbFaultsPg::linkCutInsideStatement_data() {
    QTest::addColumn<QString>("sql");
    QTest::addColumn<int>("attempts");
    // An insert may have run when the link broke under it, so it is not run again; the others are.
    QTest::newRow("insert") << QStringLiteral("insert into dbf_cut (x) values (1)") << 1;
    QTest::newRow("update") << QStringLiteral("update dbf_cut set x=2") << 2;
    QTest::newRow("delete") << QStringLiteral("delete from dbf_cut where x=?") << 2;
}

// The trigger cuts the link at each run, so the statement cannot succeed and execute() must return
// false. For the update: the first run counts 1 and loses its link, the link is opened again, the
// second run counts 2 and is cut as well, and no third follows. The insert stops at 1.
void TestDbFaultsPg::linkCutInsideStatement() {
    QFETCH(QString, sql);
    QFETCH(int, attempts);
    // This case drives a ManagementDatabase directly, so the voice that init() started is not
    // wanted.
    m_rig.reset();
    QVERIFY(peerExec(QStringLiteral("drop table if exists dbf_cut")));
    QVERIFY(peerExec(QStringLiteral("drop sequence if exists dbf_attempts")));
    QVERIFY(peerExec(QStringLiteral("create table dbf_cut (x integer)")));
    // A sequence keeps its step when the transaction is aborted; a count kept in a table row would
    // vanish with the cut.
    QVERIFY(peerExec(QStringLiteral("create sequence dbf_attempts")));
    // Counts each run outside the transaction, then the server drops this very link.
    QVERIFY(peerExec(QStringLiteral(
        "create or replace function dbf_cut_link() returns trigger language plpgsql as $$ begin "
        "perform nextval('dbf_attempts'); perform pg_terminate_backend(pg_backend_pid()); "
        "perform pg_sleep(5); return null; end $$")));
    // A statement trigger fires even when no row matches, which the update and the delete need
    // because dbf_cut is empty.
    QVERIFY(
        peerExec(QStringLiteral("create trigger dbf_cut_link before insert or update or delete on dbf_cut "
                                "for each statement execute function dbf_cut_link()")));

    ManagementDatabase db;
    QString error;
    QVERIFY2(db.open(m_pg.connectionText(kSchema), &error), qPrintable(error));
    QVERIFY(!db.execute(sql, sql.contains(u'?') ? QVariantList{1} : QVariantList{}));
    // One in all three rows: the insert has its link opened again too, it is just not repeated.
    QCOMPARE(db.reopenCount(), 1);
    QCOMPARE(column(QStringLiteral("select last_value from dbf_attempts")),
             QVariantList{qlonglong(attempts)});
    QVERIFY(column(QStringLiteral("select x from dbf_cut")).isEmpty());
    // The link it opened again serves the next statement.
    QSqlQuery q = db.makeQuery();
    QVERIFY(db.select(q, QStringLiteral("select count(*) from room")));
    QVERIFY(q.next());
    QCOMPARE(q.value(0).toInt(), 3);
    QVERIFY(peerExec(QStringLiteral("drop table dbf_cut")));
}

namespace {

int holdMs() {
    // KORVEL_DBFAULTS_LOCK_MS=10000 repeats the figures of docs/reliability.md.
    const int ms = qEnvironmentVariableIntValue("KORVEL_DBFAULTS_LOCK_MS");
    // An unset or non-numeric variable reads as 0, and 0 or less falls back to 2500.
    return ms > 0 ? ms : 2500;
}

} // namespace

void TestDbFaultsPg::rowLockStallsTheRelayBriefly() {
    // Another program holds every row of active locked, as an editor or a report with an open
    // transaction does: voice's updates and deletes of those rows wait for it.
    QSqlDatabase locker = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), QStringLiteral("locker"));
    locker.setDatabaseName(m_pg.connectionText(kSchema));
    QVERIFY2(locker.open(), qPrintable(locker.lastError().text()));
    // The rig calls this once the members are in, so their rows exist; for update locks only rows
    // it finds. The transaction keeps them locked until the commit below.
    auto lock = [&] {
        QSqlQuery q(locker);
        return locker.transaction() && q.exec(QStringLiteral("select * from active for update"));
    };
    const dbfaults::VoiceRig::Stall stall = m_rig->relayUnderStatements(holdMs(), lock);
    QVERIFY(locker.commit());
    locker.close();
    qInfo("row lock held %d ms: longest relay gap %lld ms; %d of %d frames heard; %d statement steps",
          holdMs(), stall.longestGapMs, stall.framesHeard, stall.framesSent, stall.actions);
    QVERIFY(stall.actions > 10);
    // The limit lies well below the 2500 ms hold, so a statement that waited for the lock to end
    // would fail here.
    QVERIFY2(stall.longestGapMs < 1500, qPrintable(QString::number(stall.longestGapMs)));
    // Once the lock is gone the next write takes effect.
    Client* late = m_rig->connectClient();
    QVERIFY(m_rig->login(late, QStringLiteral("迟到"), QStringLiteral("6")));
    QVERIFY(activeNames().contains(QStringLiteral("迟到")));
    QVERIFY(!m_rig->server().hasEnded());
    QVERIFY(m_rig->dialogs().shown.isEmpty());
}

void TestDbFaultsPg::hungServerStallsTheRelayBriefly() {
    // The server's processes stopped: connections and statements get no answer and no error. The tick
    // is left out: its room read fails while the server hangs, which ends the program as specified.
    const dbfaults::VoiceRig::Stall stall = m_rig->relayUnderStatements(
        holdMs(),
        [&] {
            if (!m_pg.freeze()) return false;
            // The server has to come back by itself, because this thread is busy with the traffic
            // until the time is over.
            m_pg.thawAfter(holdMs());
            return true;
        },
        false);
    QVERIFY(m_pg.thaw());
    qInfo("server stopped %d ms: longest relay gap %lld ms; %d of %d frames heard; %d statement steps",
          holdMs(), stall.longestGapMs, stall.framesHeard, stall.framesSent, stall.actions);
    QVERIFY(stall.actions > 10);
    QVERIFY2(stall.longestGapMs < 1500, qPrintable(QString::number(stall.longestGapMs)));
    // Once it answers again, the next login writes its row.
    Client* late = m_rig->connectClient();
    // A row that could not be written is made up only by that user's next login, so the login is
    // repeated until the row shows, for at most 20 s.
    QVERIFY(korvel::testsupport::pump(
        [&] {
            m_rig->login(late, QStringLiteral("迟到"), QStringLiteral("6"));
            return activeNames().contains(QStringLiteral("迟到"));
        },
        20000));
    QVERIFY(!m_rig->server().hasEnded());
    QVERIFY(m_rig->dialogs().shown.isEmpty());
}

void TestDbFaultsPg::hungServerAtStartUp() {
    // The opening itself waits for the server's greeting: the login timeout ends it.
    m_rig.reset();
    QVERIFY(m_pg.freeze());
    m_pg.thawAfter(5000);
    QElapsedTimer clock;
    clock.start();
    ManagementDatabase db;
    QString error;
    // The result is kept and checked only after the thaw, so that a failure does not leave the
    // server stopped.
    const bool opened = db.open(m_pg.connectionText(kSchema), &error);
    const qint64 took = clock.elapsed();
    QVERIFY(m_pg.thaw());
    qInfo("opening on a stopped server: %s after %lld ms (%s)", opened ? "opened" : "failed", took,
          qPrintable(error));
    QVERIFY(!opened);
    // The server thaws by itself after 5000 ms; an opening that had merely waited for that would
    // take longer than 4500 ms.
    QVERIFY2(took < 4500, qPrintable(QString::number(took)));
    QVERIFY(!error.contains(QLatin1String("Pwd="), Qt::CaseInsensitive));
}

QTEST_GUILESS_MAIN(TestDbFaultsPg)
#include "tst_dbfaults_pg.moc"
