// voice on an SQLite management file that another program holds locked beyond the busy wait: it keeps
// running, the steps that need the file are skipped, and after the lock the next logins and tick work.
#include "tests/support/ManagementDb.h"
#include "tests/support/Require.h"

#include "VoiceRig.h"

#include "server/ManagementDatabase.h"
#include "server/OperationLog.h"
#include "server/Register.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using dbfaults::Client;
using korvel::voice::ManagementServer;

class TestDbFaultsSqlite : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void lockedFileDuringLoginAndTick();
    void lockedFileAtStartUp();
    void lockedFileStallsTheRelayBriefly();

private:
    // Another process takes the file with BEGIN EXCLUSIVE and keeps it until release().
    bool lock() { return lock(m_path); }
    bool lock(const QString& path);
    void release();
    QVariantList column(const QString& sql, const QVariantList& binds = {});
    QSet<QString> activeNames();

    QString m_sqlite3;
    QTemporaryDir m_dir;
    QString m_path;
    QProcess m_locker;
    std::unique_ptr<dbfaults::VoiceRig> m_rig;
};

void TestDbFaultsSqlite::initTestCase() {
    m_sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    KORVEL_REQUIRE(!m_sqlite3.isEmpty(), "the sqlite3 program is not installed");
    m_path = m_dir.filePath(QStringLiteral("voice.db"));
    const QString error = korvel::testsupport::openManagementSqlite(QStringLiteral("peer"), m_path);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestDbFaultsSqlite::init() {
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("peer")));
    for (const char* table : {"active", "room", "cmd"})
        QVERIFY(q.exec(QStringLiteral("delete from %1").arg(QLatin1String(table))));
    for (int room : {5, 6, 7})
        QVERIFY(q.exec(
            QStringLiteral("insert into room (room_id, room_name, max_num, now_num) values (%1, 'r', 10, 0)")
                .arg(room)));
    m_rig = std::make_unique<dbfaults::VoiceRig>();
}

void TestDbFaultsSqlite::cleanup() {
    release();
    m_rig.reset();
}

bool TestDbFaultsSqlite::lock(const QString& path) {
    m_locker.start(m_sqlite3, {path});
    if (!m_locker.waitForStarted(5000)) return false;
    m_locker.write("BEGIN EXCLUSIVE;\nupdate cmd set cmd=cmd;\nselect 'locked';\n");
    QElapsedTimer t;
    t.start();
    QByteArray out;
    while (t.elapsed() < 10000 && !out.contains("locked")) {
        m_locker.waitForReadyRead(100);
        out += m_locker.readAllStandardOutput();
    }
    return out.contains("locked");
}

void TestDbFaultsSqlite::release() {
    if (m_locker.state() == QProcess::NotRunning) return;
    m_locker.write("COMMIT;\n.quit\n");
    m_locker.closeWriteChannel();
    if (!m_locker.waitForFinished(5000)) m_locker.kill();
    m_locker.waitForFinished(2000);
}

QVariantList TestDbFaultsSqlite::column(const QString& sql, const QVariantList& binds) {
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("peer")));
    q.prepare(sql);
    for (const QVariant& v : binds)
        q.addBindValue(v);
    QVariantList values;
    if (q.exec())
        while (q.next())
            values << q.value(0);
    else
        qWarning() << q.lastError().text();
    return values;
}

QSet<QString> TestDbFaultsSqlite::activeNames() {
    QSet<QString> names;
    for (const QVariant& v : column(QStringLiteral("select name from active")))
        names.insert(v.toString());
    return names;
}

void TestDbFaultsSqlite::lockedFileDuringLoginAndTick() {
    QVERIFY(m_rig->start(m_dir.path(), QStringLiteral("Driver=SQLite3;Database=%1\r\n").arg(m_path)));
    ManagementServer& server = m_rig->server();
    Client* a = m_rig->connectClient();
    QVERIFY(m_rig->login(a, QStringLiteral("甲"), QStringLiteral("5")));
    QVERIFY(m_rig->send(a, "#USERTALK#1"));
    QCOMPARE(column(QStringLiteral("select talk from active where name='甲'")), QVariantList{1});

    QVERIFY(lock());
    QElapsedTimer clock;
    clock.start();
    Client* b = m_rig->connectClient();
    QVERIFY(m_rig->login(b, QStringLiteral("乙"), QStringLiteral("6")));
    qInfo("login on the locked file took %lld ms", clock.elapsed());
    QCOMPARE(server.log().entry(0).left(server.log().entry(0).indexOf(u'(')),
             QStringLiteral("用户：乙\nIP：10.0.0.9:4321\n房间号：6\n进入聊天室"));
    // The microphone needs no file.
    QVERIFY(m_rig->send(a, "#TALKREQUEST#"));
    QVERIFY(m_rig->waitReceived(a, 6));
    QCOMPARE(a->received, QByteArray("#TALK#"));
    QVERIFY(!server.reg().floor(5).mic_free);
    a->received.clear();
    clock.restart();
    server.minute_tick();
    qInfo("minute tick on the locked file took %lld ms", clock.elapsed());
    QVERIFY(!server.hasEnded());
    QVERIFY(m_rig->dialogs().shown.isEmpty());
    // The floors are reset as at every tick; only the file's steps were skipped.
    QVERIFY(server.reg().floor(5).mic_free);
    QVERIFY(m_rig->waitReceived(a, 10));
    QCOMPARE(a->received, QByteArray("#CLOSEMIC#"));
    release();

    // The skipped talk reset and login row come right with the next tick and login.
    QCOMPARE(column(QStringLiteral("select talk from active where name='甲'")), QVariantList{1});
    QCOMPARE(activeNames(), QSet<QString>{QStringLiteral("甲")});
    Client* c = m_rig->connectClient();
    QVERIFY(m_rig->login(c, QStringLiteral("丙"), QStringLiteral("7")));
    QVERIFY(m_rig->login(b, QStringLiteral("乙"), QStringLiteral("6")));
    server.minute_tick();
    QCOMPARE(activeNames(),
             (QSet<QString>{QStringLiteral("甲"), QStringLiteral("乙"), QStringLiteral("丙")}));
    QCOMPARE(column(QStringLiteral("select count(*) from active where talk<>0")), QVariantList{0});
    QVERIFY(!server.hasEnded());
    QVERIFY(m_rig->dialogs().shown.isEmpty());
}

void TestDbFaultsSqlite::lockedFileAtStartUp() {
    QVERIFY(lock());
    // Reads go on beside a writer's transaction: start-up reads the rooms and only the talk reset waits.
    QVERIFY(m_rig->start(m_dir.path(), QStringLiteral("Driver=SQLite3;Database=%1").arg(m_path)));
    release();
    Client* a = m_rig->connectClient();
    QVERIFY(m_rig->login(a, QStringLiteral("甲"), QStringLiteral("5")));
    QCOMPARE(activeNames(), QSet<QString>{QStringLiteral("甲")});
    QVERIFY(m_rig->dialogs().shown.isEmpty());
}

void TestDbFaultsSqlite::lockedFileStallsTheRelayBriefly() {
    // KORVEL_DBFAULTS_LOCK_MS=10000 repeats the figure of docs/reliability.md; the suite holds it 2.5 s.
    const int holdMs = qEnvironmentVariableIntValue("KORVEL_DBFAULTS_LOCK_MS") > 0
                           ? qEnvironmentVariableIntValue("KORVEL_DBFAULTS_LOCK_MS")
                           : 2500;
    // A file of its own, so that what the other cases left in the shared one plays no part.
    const QString path = m_dir.filePath(QStringLiteral("stall.db"));
    {
        const QString error = korvel::testsupport::openManagementSqlite(QStringLiteral("stall"), path);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(QSqlQuery(QSqlDatabase::database(QStringLiteral("stall")))
                    .exec(QStringLiteral(
                        "insert into room (room_id, room_name, max_num, now_num) values (5, 'r', 10, 0)")));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("stall"));
    QVERIFY(m_rig->start(m_dir.path(), QStringLiteral("Driver=SQLite3;Database=%1").arg(path)));
    const dbfaults::VoiceRig::Stall stall = m_rig->relayUnderStatements(holdMs, [&] { return lock(path); });
    release();
    qInfo("lock held %d ms: longest relay gap %lld ms; %d of %d frames heard; %d statement steps", holdMs,
          stall.longestGapMs, stall.framesHeard, stall.framesSent, stall.actions);
    QVERIFY(stall.actions > 10);
    QVERIFY(stall.framesHeard > 0);
    // Each step waits for the lock at most once, a few hundred milliseconds; before, a step waited up to
    // 5 s and the relay with it.
    QVERIFY2(stall.longestGapMs < 1500, qPrintable(QString::number(stall.longestGapMs)));
    QVERIFY(!m_rig->server().hasEnded());
    QVERIFY(m_rig->dialogs().shown.isEmpty());
}

QTEST_GUILESS_MAIN(TestDbFaultsSqlite)
#include "tst_dbfaults_sqlite.moc"
