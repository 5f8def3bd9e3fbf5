// voice over real sockets, on SQLite and on PostgreSQL: register, floor control, relay, service, tick, queue.
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Connection.h"
#include "platform/text/CodePage.h"
#include "server/CommandQueue.h"
#include "server/ConnectionTable.h"
#include "server/ManagementDatabase.h"
#include "server/ManagementServer.h"
#include "server/OperationLog.h"
#include "server/Register.h"
#include "server/SckServer.h"
#include "server/ServiceControl.h"
#include "tests/support/EventPump.h"
#include "tests/support/FreePort.h"
#include "tests/support/ManagementDb.h"
#include "tests/support/Require.h"
#include "tests/support/SmallReceiver.h"
#include "tests/support/VoiceClients.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel::voice;
using korvel::testsupport::pump;
using Client = korvel::testsupport::VoiceClient;

namespace {

// The voice tables' own schema on the shared PostgreSQL server.
constexpr const char* kPgSchema = "korvel_voice";

QByteArray gbk(const QString& text) {
    return korvel::text::encode(text);
}

} // namespace

// Runs a ManagementServer inside the test process and drives it over loopback sockets. Results are
// checked from several sides: the bytes clients receive, the rows seen through a separate database
// connection, the log, and the server's own register and connection table. The whole set of cases
// runs once per row of initTestCase_data, first on SQLite and then on PostgreSQL, and init gives
// each case emptied tables and a new server. Server and Qt clients depend on the test's event
// loop, so a check has to follow a send, a pump or a timed wait.
class TestVoiceServer : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();

    void startUpLogAndRow();
    void sameNameOnTwoConnections();
    void loginWithoutRoomCloses_data();
    void loginWithoutRoomCloses();
    void loginOfSixtyBytesAndSixtyOne();
    void grantsFirstComeFirstServed();
    void onlyHoldersZeroFreesRoom_data();
    void onlyHoldersZeroFreesRoom();
    void holderLogoutFreesRoom();
    void roomsWithoutEntryAlwaysGranted_data();
    void roomsWithoutEntryAlwaysGranted();
    void relayByRoomText_data();
    void relayByRoomText();
    void reusedIndexStartsWithoutRoom();
    void commandWordsAreCaseSensitive();
    void loneLeadByteIgnored();
    void pauseAndStop();
    void errorEndsLikeClose();
    void minuteTick();
    void queuedCommands_data();
    void queuedCommands();
    void roomCount_data();
    void roomCount();
    void roomCountAtStartUp();
    void refusedBeyond3000();
    void stalledReceiverQueueIsBounded();
    void relayKeepsArrivalOrder();

private:
    bool pg() const;
    QSqlDatabase peer() const;
    // The result is addressed by position: 3 is the room text, 4 the talk state, 5 the socket
    // index and 6 the login time.
    QVariantList activeRow(const QString& name) const;
    int activeCount() const;
    int scalar(const QString& sql) const;
    void insertRooms(int count);
    Client* connectClient() { return m_clients->connect(m_port); }
    // Waits until the server has read and handled all of bytes.
    void send(Client* c, const QByteArray& bytes) { QVERIFY(m_clients->send(c, bytes)); }
    bool login(Client* c, const QString& name, const QString& room,
               const QString& ip = QStringLiteral("10.0.0.9"), const QString& port = QStringLiteral("4321")) {
        return m_clients->login(c, name, room, ip, port);
    }
    bool waitReceived(Client* c, int bytes, int timeoutMs = 5000) {
        return m_clients->waitReceived(c, bytes, timeoutMs);
    }
    bool peerClosed(Client* c, int timeoutMs = 5000) { return m_clients->waitClosed(c, timeoutMs); }

    QTemporaryDir m_dir;
    QString m_sqlitePath;
    QString m_peerName;
    // The server is given a reference to the dialogs, and the clients one to the server. Declared
    // in this order, they are also destroyed users first.
    std::unique_ptr<korvel::ui::TestDialogs> m_dialogs;
    std::unique_ptr<ManagementServer> m_server;
    std::unique_ptr<korvel::testsupport::VoiceClients> m_clients;
    int m_port = 0;
    bool m_pg = false;
};

bool TestVoiceServer::pg() const {
    return m_pg;
}

void TestVoiceServer::initTestCase_data() {
    QTest::addColumn<QString>("connectionText");
    // Qt Test calls this data function before initTestCase, so the path is set by the time the
    // database file is opened there.
    m_sqlitePath = m_dir.filePath(QStringLiteral("voice.db"));
    // The trailing line break stays: the whole file text is the connection string.
    QTest::newRow("sqlite") << QStringLiteral("Driver=SQLite3;Database=%1\r\n").arg(m_sqlitePath);
    // The row is added even when no PostgreSQL server is configured. Its text is then empty, and
    // init reports the missing setting instead of the engine vanishing from the run unnoticed.
    QTest::newRow("postgresql") << korvel::testsupport::pgConnectionText(kPgSchema);
}

void TestVoiceServer::initTestCase() {
    QVERIFY(m_dir.isValid());
    const QString error = korvel::testsupport::openManagementPeers(m_sqlitePath, kPgSchema);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestVoiceServer::init() {
    QFETCH_GLOBAL(QString, connectionText);
    // The global row, not the test's own data tag, names the engine.
    m_pg = !connectionText.startsWith(QLatin1String("Driver=SQLite3"));
    KORVEL_REQUIRE(!(pg() && connectionText.isEmpty()), "KORVEL_TEST_PG is not set");
    m_peerName = pg() ? QStringLiteral("peer-pg") : QStringLiteral("peer-sqlite");
    // The tables are put in order before the server starts, because start_up already looks at
    // them: it checks the number of rooms and resets the talk states.
    QSqlQuery q(peer());
    for (const char* table : {"active", "room", "cmd"})
        QVERIFY2(q.exec(QStringLiteral("delete from %1").arg(QLatin1String(table))),
                 qPrintable(q.lastError().text()));
    QVERIFY(q.prepare(
        QStringLiteral("insert into room (room_id, room_name, max_num, now_num) values (?, ?, 10, 0)")));
    // Rooms 5, 6 and 7 serve the ordinary cases; 3000 is the highest number that has a floor
    // entry.
    for (int room : {5, 6, 7, 3000}) {
        q.addBindValue(room);
        q.addBindValue(QStringLiteral("房间%1").arg(room));
        QVERIFY(q.exec());
    }
    // An earlier run's row: start-up keeps it but sets talk to 0.
    QVERIFY(q.exec(
        QStringLiteral("insert into active (name, roomid, talk, socketindex) values ('旧用户', '5', 1, 9)")));

    // The file is written anew for every case because both engines use the same folder. It has to
    // be there before the server starts, since it holds the connection text.
    QFile config(m_dir.filePath(QStringLiteral("config.ini")));
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(gbk(connectionText));
    config.close();

    m_dialogs = std::make_unique<korvel::ui::TestDialogs>();
    ServerOptions options;
    options.programFolder = m_dir.path();
    options.port = korvel::testsupport::freePort();
    options.bindAddress = QStringLiteral("127.0.0.1");
    m_server = std::make_unique<ManagementServer>(options, *m_dialogs);
    m_clients = std::make_unique<korvel::testsupport::VoiceClients>(*m_server);
    // 0 means the server may go on; roomCountAtStartUp shows the refusal, which returns 1.
    QCOMPARE(m_server->start_up(), 0);
    QVERIFY(m_server->service().isListening());
    // Set last, so connectClient uses a port that is known to be listening.
    m_port = options.port;
}

void TestVoiceServer::cleanup() {
    // The reverse of the order in init: clients refer to the server and the server to the dialogs,
    // so each goes before what it uses.
    m_clients.reset();
    m_server.reset();
    m_dialogs.reset();
}

QSqlDatabase TestVoiceServer::peer() const {
    return QSqlDatabase::database(m_peerName);
}

QVariantList TestVoiceServer::activeRow(const QString& name) const {
    QSqlQuery q(peer());
    q.prepare(
        QStringLiteral("select name, remoteip, remoteport, roomid, talk, socketindex, logintime from active "
                       "where name = ?"));
    q.addBindValue(name);
    // An empty list stands for a missing row, and the tests wait on exactly that to see a logout
    // take effect.
    if (!q.exec() || !q.next()) return {};
    QVariantList row;
    for (int i = 0; i < 7; ++i)
        row << q.value(i);
    return row;
}

int TestVoiceServer::activeCount() const {
    return scalar(QStringLiteral("select count(*) from active"));
}

int TestVoiceServer::scalar(const QString& sql) const {
    // Finished at once: an open SQLite read would hold a lock the server must wait for.
    QSqlQuery q(peer());
    // A failed query or an empty result gives -1, which no count can be, so it is not mistaken for
    // a count of 0.
    const int value = q.exec(sql) && q.next() ? q.value(0).toInt() : -1;
    q.finish();
    return value;
}

void TestVoiceServer::insertRooms(int count) {
    QSqlQuery q(peer());
    QVERIFY(q.exec(QStringLiteral("delete from room")));
    // The recursive part counts from 1 up to the wanted number, so 3001 gives the rooms 1 to 3001
    // in a single statement. The delete before it keeps the rooms from init out of the total.
    QVERIFY2(
        q.exec(QStringLiteral("with recursive n(i) as (select 1 union all select i + 1 from n where i < %1) "
                              "insert into room (room_id, room_name, max_num, now_num) "
                              "select i, 'r', 10, 0 from n")
                   .arg(count)),
        qPrintable(q.lastError().text()));
}

void TestVoiceServer::startUpLogAndRow() {
    const OperationLog& log = m_server->log();
    // The log lists the newest entry first, so the start of the service is entry 0 and the
    // database connection, made earlier, is entry 1.
    QCOMPARE(log.count(), 2);
    QVERIFY(log.entry(0).startsWith(QStringLiteral("服务已启动(")));
    QVERIFY(log.entry(1).startsWith(QStringLiteral("成功接驳数据库！(")));
    QVERIFY(log.entry(0).endsWith(QStringLiteral(")\r\n")));
    QVERIFY(log.text().startsWith(log.entry(0) + log.entry(1)));
    // Rows of an earlier run stay, with talk reset.
    QCOMPARE(activeRow(QStringLiteral("旧用户")).value(4).toInt(), 0);

    Client* a = connectClient();
    QVERIFY(a->index >= 0);
    QVERIFY(login(a, QStringLiteral("张三"), QStringLiteral("5"), QStringLiteral("1.2.3.4"),
                  QStringLiteral("5000")));
    // Cutting at the first parenthesis removes the time stamp and leaves text that can be compared
    // exactly.
    QCOMPARE(log.entry(0).left(log.entry(0).indexOf(u'(')),
             QStringLiteral("用户：张三\nIP：1.2.3.4:5000\n房间号：5\n进入聊天室"));
    const QVariantList row = activeRow(QStringLiteral("张三"));
    QCOMPARE(row.size(), 7);
    QCOMPARE(row.at(1).toString(), QStringLiteral("1.2.3.4"));
    QCOMPARE(row.at(2).toString(), QStringLiteral("5000"));
    QCOMPARE(row.at(3).toString(), QStringLiteral("5"));
    QCOMPARE(row.at(4).toInt(), 0);
    QCOMPARE(row.at(5).toInt(), a->index);
    QVERIFY(!row.at(6).isNull());
    // The server keeps the login in memory as well; it must agree with the database row.
    const online_user& rec = m_server->table().record(a->index);
    QCOMPARE(rec.name, QStringLiteral("张三"));
    QCOMPARE(rec.roomid, QStringLiteral("5"));

    // Talk reports: the room goes to 0, the sender gets its digit.
    Client* b = connectClient();
    QVERIFY(login(b, QStringLiteral("李四"), QStringLiteral("5")));
    send(a, "#USERTALK#1");
    QCOMPARE(activeRow(QStringLiteral("张三")).value(4).toInt(), 1);
    // A report other than 0 clears the talk state of the room before the sender's digit is stored:
    // the other user goes from 1 to 0 and the sender ends with 7. The reverse order would wipe out
    // the new digit.
    send(b, "#USERTALK#7");
    QCOMPARE(activeRow(QStringLiteral("张三")).value(4).toInt(), 0);
    QCOMPARE(activeRow(QStringLiteral("李四")).value(4).toInt(), 7);

    // Peer close: logout entry, row gone.
    a->socket->disconnectFromHost();
    // The server learns of the close through the event loop, so the row goes some turns later and
    // has to be waited for.
    QVERIFY(pump([&] { return activeRow(QStringLiteral("张三")).isEmpty(); }));
    QCOMPARE(log.entry(0).left(log.entry(0).indexOf(u'(')),
             QStringLiteral("用户：张三\nIP：1.2.3.4:5000\n房间号：5\n退出聊天室"));
    QVERIFY(!m_server->table().isConnected(a->index));
}

void TestVoiceServer::sameNameOnTwoConnections() {
    Client* first = connectClient();
    Client* second = connectClient();
    QVERIFY(first->index != second->index);
    QVERIFY(login(first, QStringLiteral("王五"), QStringLiteral("6")));
    QVERIFY(login(second, QStringLiteral("王五"), QStringLiteral("7")));
    // The name identifies the row: the second login replaces the first one's index and room
    // instead of adding a row.
    QCOMPARE(scalar(QStringLiteral("select count(*) from active where name = '王五'")), 1);
    QCOMPARE(activeRow(QStringLiteral("王五")).value(5).toInt(), second->index);
    QCOMPARE(activeRow(QStringLiteral("王五")).value(3).toString(), QStringLiteral("7"));

    // Either connection closing removes the one row.
    first->socket->disconnectFromHost();
    QVERIFY(pump([&] { return activeRow(QStringLiteral("王五")).isEmpty(); }));
    // Only the shared row is gone. The second connection itself stays open, although it no longer
    // has a row.
    QVERIFY(m_server->table().isConnected(second->index));
}

void TestVoiceServer::loginWithoutRoomCloses_data() {
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("name only") << QByteArray("#USERLOGIN#alice");
    QTest::newRow("empty room") << QByteArray("#USERLOGIN#alice#1.1.1.1#80#");
    QTest::newRow("empty name") << QByteArray("#USERLOGIN##1.1.1.1#80#5");
    QTest::newRow("nothing") << QByteArray("#USERLOGIN#");
}

void TestVoiceServer::loginWithoutRoomCloses() {
    QFETCH(QByteArray, command);
    Client* c = connectClient();
    const int entries = m_server->log().count();
    // Written straight to the socket because the outcome to wait for is the server's close, not
    // the handling of a command.
    c->socket->write(command);
    c->socket->flush();
    QVERIFY(peerClosed(c));
    // A refused login leaves no trace: no log entry, no row and no reply.
    QCOMPARE(m_server->log().count(), entries);
    QCOMPARE(activeCount(), 1); // only the earlier run's row
    QVERIFY(c->received.isEmpty());
}

void TestVoiceServer::loginOfSixtyBytesAndSixtyOne() {
    Client* c = connectClient();
    const QByteArray head = "#USERLOGIN#";
    const QByteArray tail = "#1.2.3.4#1000#5";
    // The head has 11 bytes and the tail 15, so the name gets 35 letters to reach 61 in total. One
    // letter less gives the 60 bytes that still count as a command.
    QByteArray name61(61 - head.size() - tail.size(), 'n');
    const QByteArray long61 = head + name61 + tail;
    QCOMPARE(long61.size(), 61);
    const int entries = m_server->log().count();
    send(c, long61);
    QCOMPARE(m_server->log().count(), entries);
    // An oversized read is thrown away without ending the connection, so the same client can log
    // in right after it.
    QVERIFY(m_server->table().isConnected(c->index));

    const QByteArray exact60 = head + name61.left(name61.size() - 1) + tail;
    QCOMPARE(exact60.size(), 60);
    send(c, exact60);
    QCOMPARE(m_server->log().count(), entries + 1);
    QCOMPARE(m_server->table().record(c->index).name, QString::fromLatin1(name61.left(name61.size() - 1)));
}

void TestVoiceServer::grantsFirstComeFirstServed() {
    Client* a = connectClient();
    Client* b = connectClient();
    QVERIFY(login(a, QStringLiteral("a"), QStringLiteral("5")));
    QVERIFY(login(b, QStringLiteral("b"), QStringLiteral("5")));
    send(a, "#TALKREQUEST#");
    QVERIFY(waitReceived(a, 6));
    QCOMPARE(a->received, QByteArray("#TALK#"));
    QCOMPARE(m_server->reg().floor(5).talker, QStringLiteral("a"));
    QVERIFY(!m_server->reg().floor(5).mic_free);

    // Taken: no reply, no queue.
    send(b, "#TALKREQUEST#");
    // There is no event to wait for when nothing should come, so a short fixed wait gives a wrong
    // reply the time to arrive.
    QTest::qWait(100);
    QVERIFY(b->received.isEmpty());
    // The holder stops: still nothing for b until b asks again.
    send(a, "#USERTALK#0");
    QTest::qWait(100);
    QVERIFY(b->received.isEmpty());
    // Further characters after the word do not matter.
    send(b, "#TALKREQUEST#please");
    // Freeing the room grants nothing to those refused before; b gets the floor only through this
    // new request.
    QVERIFY(waitReceived(b, 6));
    QCOMPARE(b->received, QByteArray("#TALK#"));
    QCOMPARE(m_server->reg().floor(5).talker, QStringLiteral("b"));
}

void TestVoiceServer::onlyHoldersZeroFreesRoom_data() {
    QTest::addColumn<QByteArray>("report");
    // A missing or non-digit report counts as 0.
    QTest::newRow("0") << QByteArray("#USERTALK#0");
    QTest::newRow("no digit") << QByteArray("#USERTALK#");
    QTest::newRow("letter") << QByteArray("#USERTALK#x");
}

void TestVoiceServer::onlyHoldersZeroFreesRoom() {
    QFETCH(QByteArray, report);
    Client* holder = connectClient();
    Client* listener = connectClient();
    Client* other = connectClient();
    QVERIFY(login(holder, QStringLiteral("h"), QStringLiteral("6")));
    QVERIFY(login(listener, QStringLiteral("l"), QStringLiteral("6")));
    QVERIFY(login(other, QStringLiteral("o"), QStringLiteral("6")));
    send(holder, "#TALKREQUEST#");
    QVERIFY(waitReceived(holder, 6));
    send(holder, "#USERTALK#1");
    send(listener, "#USERTALK#1");
    // The listener's 1 cleared the room's talk states, including the holder's. The holder
    // therefore reports 1 again below, so that the real check starts from holder 1 and listener 0.
    QCOMPARE(activeRow(QStringLiteral("h")).value(4).toInt(), 0);
    send(holder, "#USERTALK#1");

    // A listener whose playback ran dry reports 0: the floor stays with the speaker, and only the
    // listener's own talk state changes.
    send(listener, report);
    QVERIFY(!m_server->reg().floor(6).mic_free);
    QCOMPARE(m_server->reg().floor(6).talker, QStringLiteral("h"));
    QCOMPARE(activeRow(QStringLiteral("h")).value(4).toInt(), 1);
    QCOMPARE(activeRow(QStringLiteral("l")).value(4).toInt(), 0);
    send(other, "#TALKREQUEST#");
    QTest::qWait(100);
    QVERIFY(other->received.isEmpty());

    // The holder's own 0 frees it as before, and clears the room's talk states.
    send(holder, report);
    // The same bytes from the holder do free the room: what counts is who sends the report.
    QVERIFY(m_server->reg().floor(6).mic_free);
    QCOMPARE(activeRow(QStringLiteral("h")).value(4).toInt(), 0);
    send(other, "#TALKREQUEST#");
    QVERIFY(waitReceived(other, 6));
    QCOMPARE(other->received, QByteArray("#TALK#"));

    // A former holder's 0 after someone else took the floor leaves it taken.
    send(holder, report);
    QVERIFY(!m_server->reg().floor(6).mic_free);
    // Having held the floor once gives no right to free it. The report is judged against the
    // present talker, who is now "o".
    QCOMPARE(m_server->reg().floor(6).talker, QStringLiteral("o"));
}

void TestVoiceServer::holderLogoutFreesRoom() {
    Client* holder = connectClient();
    Client* next = connectClient();
    QVERIFY(login(holder, QStringLiteral("h"), QStringLiteral("7")));
    QVERIFY(login(next, QStringLiteral("n"), QStringLiteral("7")));
    send(holder, "#TALKREQUEST#");
    QVERIFY(waitReceived(holder, 6));
    holder->socket->disconnectFromHost();
    // No report of 0 was sent; the logout that follows the close has to free the floor by itself,
    // or the room would stay taken.
    QVERIFY(pump([&] { return m_server->reg().floor(7).mic_free; }));
    send(next, "#TALKREQUEST#");
    QVERIFY(waitReceived(next, 6));
}

void TestVoiceServer::roomsWithoutEntryAlwaysGranted_data() {
    QTest::addColumn<QString>("room");
    // These texts give no room number, so there is no floor entry that could be taken.
    QTest::newRow("3001") << QStringLiteral("3001");
    QTest::newRow("letters") << QStringLiteral("abc");
    QTest::newRow("negative") << QStringLiteral("-1");
}

void TestVoiceServer::roomsWithoutEntryAlwaysGranted() {
    QFETCH(QString, room);
    Client* a = connectClient();
    Client* b = connectClient();
    QVERIFY(login(a, QStringLiteral("a"), room));
    QVERIFY(login(b, QStringLiteral("b"), room));
    send(a, "#TALKREQUEST#");
    send(b, "#TALKREQUEST#");
    QVERIFY(waitReceived(a, 6));
    // The second request is granted although the first was too, since nothing records a talker for
    // such a room.
    QVERIFY(waitReceived(b, 6));
    QCOMPARE(b->received, QByteArray("#TALK#"));
}

void TestVoiceServer::relayByRoomText_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("relayed");
    for (int size : {324, 325, 650, 651})
        QTest::addRow("%d relayed", size) << size << true;
    // 61 is the first size past the command limit and 975 is three whole frames; neither counts as
    // audio.
    for (int size : {61, 100, 323, 326, 487, 652, 975})
        QTest::addRow("%d dropped", size) << size << false;
}

void TestVoiceServer::relayByRoomText() {
    QFETCH(int, size);
    QFETCH(bool, relayed);
    Client* speaker = connectClient();
    Client* same = connectClient();
    Client* padded = connectClient();
    Client* other = connectClient();
    Client* same2 = connectClient();
    QVERIFY(login(speaker, QStringLiteral("s"), QStringLiteral("5")));
    QVERIFY(login(same, QStringLiteral("m"), QStringLiteral("5")));
    // "05" leads to the same floor number as "5", but the relay compares the room text, so this
    // client must hear nothing.
    QVERIFY(login(padded, QStringLiteral("p"), QStringLiteral("05")));
    QVERIFY(login(other, QStringLiteral("o"), QStringLiteral("6")));
    QVERIFY(login(same2, QStringLiteral("m2"), QStringLiteral("5")));

    QByteArray frame(size, '\0');
    // Neighbouring bytes differ (3, 10, 17 and so on) and the pattern repeats only after 256, so a
    // lost or shifted byte shows up in the comparison.
    for (int i = 0; i < size; ++i)
        frame[i] = char(i * 7 + 3);
    send(speaker, frame);
    if (relayed) {
        QVERIFY(waitReceived(same, size));
        QVERIFY(waitReceived(same2, size));
        QCOMPARE(same->received, frame);
        QCOMPARE(same2->received, frame);
    }
    // The extra wait also exposes a frame delivered twice: the size must still be that of one
    // frame afterwards.
    QTest::qWait(100);
    QCOMPARE(same->received.size(), relayed ? size : 0);
    QVERIFY(padded->received.isEmpty());
    QVERIFY(other->received.isEmpty());
    // A speaker does not get its own audio back.
    QVERIFY(speaker->received.isEmpty());
}

void TestVoiceServer::reusedIndexStartsWithoutRoom() {
    Client* first = connectClient();
    Client* listener = connectClient();
    QVERIFY(login(first, QStringLiteral("a"), QStringLiteral("5")));
    QVERIFY(login(listener, QStringLiteral("b"), QStringLiteral("5")));
    // The index is noted before the close so that the next connection can be compared with it.
    const int freed = first->index;
    first->socket->disconnectFromHost();
    QVERIFY(pump([&] { return !m_server->table().isConnected(freed); }, 5000));

    // The next connection takes the freed index without logging in: it is in no room.
    Client* bare = connectClient();
    QCOMPARE(bare->index, freed);
    // The old user's room text must be gone from the record; otherwise the relay would take the
    // newcomer for a member of room 5.
    QVERIFY(m_server->table().record(freed).roomid.isEmpty());
    QByteArray frame(325, '\x5a');
    // The remaining member speaks. If the index were still listed under room 5, the frame would
    // reach the new connection.
    send(listener, frame);
    QTest::qWait(150);
    QVERIFY(bare->received.isEmpty());

    // Its close logs nobody out: the other user's row stays.
    const int entries = m_server->log().count();
    bare->socket->disconnectFromHost();
    QVERIFY(pump([&] { return !m_server->table().isConnected(freed); }, 5000));
    // Without a login there is no user to log out, so no entry is written for this close.
    QCOMPARE(m_server->log().count(), entries);
    QVERIFY(!activeRow(QStringLiteral("b")).isEmpty());
}

void TestVoiceServer::commandWordsAreCaseSensitive() {
    Client* c = connectClient();
    const int entries = m_server->log().count();
    send(c, "#userlogin#x#1.1.1.1#1#5");
    QCOMPARE(m_server->log().count(), entries);
    // The lower-case word is not taken for a login, so the record stays empty.
    QVERIFY(m_server->table().record(c->index).name.isEmpty());
    QVERIFY(login(c, QStringLiteral("x"), QStringLiteral("5")));
    send(c, "#talkrequest#");
    // The leading blank makes the split end at the first "#", so no known word comes out.
    send(c, " #TALKREQUEST#");
    QTest::qWait(100);
    QVERIFY(c->received.isEmpty());
    QVERIFY(m_server->reg().floor(5).mic_free);
    // The exact word is granted at once, which shows that the refusals above came from the
    // spelling and not from a taken floor.
    send(c, "#TALKREQUEST#");
    QVERIFY(waitReceived(c, 6));
}

void TestVoiceServer::loneLeadByteIgnored() {
    Client* c = connectClient();
    const int entries = m_server->log().count();
    const QByteArray good = gbk(QStringLiteral("#USERLOGIN#张三#1.1.1.1#1#5"));
    // 0xB0 opens a two-byte character that never ends. The command is 27 bytes without it, far
    // below the limit of 60, so it is the broken character and not the length that makes the
    // server ignore the whole command.
    send(c, good + char(0xB0));
    QCOMPARE(m_server->log().count(), entries);
    QVERIFY(m_server->table().record(c->index).name.isEmpty());
    send(c, good);
    QCOMPARE(m_server->log().count(), entries + 1);
    QCOMPARE(m_server->table().record(c->index).name, QStringLiteral("张三"));
}

void TestVoiceServer::pauseAndStop() {
    ServiceControl& service = m_server->service();
    Client* a = connectClient();
    Client* b = connectClient();
    QVERIFY(login(a, QStringLiteral("a"), QStringLiteral("5")));
    QVERIFY(login(b, QStringLiteral("b"), QStringLiteral("5")));

    service.pause_service();
    QCOMPARE(service.state(), ServiceState::Paused);
    QVERIFY(!service.isListening());
    QVERIFY(m_server->log().entry(0).startsWith(QStringLiteral("服务已暂停(")));
    // Existing connections keep working; new ones are not accepted.
    send(a, QByteArray(325, 'x'));
    // A pause closes the listener and nothing else, so audio still flows between the clients
    // already connected.
    QVERIFY(waitReceived(b, 325));
    QTcpSocket late;
    late.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
    // The attempt takes the socket out of this state first, so finding it there again means that
    // the connection was not kept.
    QVERIFY(pump([&] { return late.state() == QAbstractSocket::UnconnectedState; }));

    service.stop_service();
    QCOMPARE(service.state(), ServiceState::Stopped);
    QVERIFY(m_server->log().entry(0).startsWith(QStringLiteral("服务已关闭(")));
    QVERIFY(peerClosed(a));
    QVERIFY(peerClosed(b));
    // Stopping clears the whole table: even the earlier run's row, which has no connection behind
    // it, is gone.
    QCOMPARE(activeCount(), 0);
    // No logout ran: records keep their texts and no per-user entry was written.
    QVERIFY(m_server->log().entry(0).startsWith(QStringLiteral("服务已关闭(")));
    // The record still shows the name because the stop does not go through the logout of each
    // user.
    QCOMPARE(m_server->table().record(a->index).name, QStringLiteral("a"));

    service.start_service();
    QCOMPARE(service.state(), ServiceState::Started);
    // A stopped service can be started again on the same port, and it accepts clients as before.
    QVERIFY(service.isListening());
    Client* again = connectClient();
    QVERIFY(again->index >= 0);
}

void TestVoiceServer::errorEndsLikeClose() {
    Client* holder = connectClient();
    Client* next = connectClient();
    QVERIFY(login(holder, QStringLiteral("h"), QStringLiteral("7")));
    QVERIFY(login(next, QStringLiteral("n"), QStringLiteral("7")));
    send(holder, "#TALKREQUEST#");
    QVERIFY(waitReceived(holder, 6));
    QSignalSpy errors(&m_server->table().sckServer(), &korvel::net::ConnectionPool::error);
    const int entries = m_server->log().count();
    // A reset from the peer is an error on the server's side, not a close; it ends the user's session the
    // same way: row deleted, microphone freed, log entry written.
    struct linger lg = {1, 0};
    ::setsockopt(int(holder->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    // With lingering switched on at zero seconds, closing the socket sends a reset instead of an
    // orderly end. The option therefore has to be set before the abort.
    holder->socket->abort();
    QVERIFY(pump([&] { return !m_server->table().isConnected(holder->index); }));
    // Exactly one error is announced and its first argument is the index, which shows that the end
    // came as an error and not as a plain close.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).at(0).toInt(), holder->index);
    QCOMPARE(m_server->log().count(), entries + 1);
    QCOMPARE(m_server->log().entry(0).left(m_server->log().entry(0).indexOf(u'(')),
             QStringLiteral("用户：h\nIP：10.0.0.9:4321\n房间号：7\n退出聊天室"));
    QVERIFY(activeRow(QStringLiteral("h")).isEmpty());
    QVERIFY(m_server->reg().floor(7).mic_free);
    send(next, "#TALKREQUEST#");
    QVERIFY(waitReceived(next, 6));

    // A connection that never logged in leaves nothing behind either way.
    Client* bare = connectClient();
    ::setsockopt(int(bare->socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    bare->socket->abort();
    QVERIFY(pump([&] { return !m_server->table().isConnected(bare->index); }));
    // Still one entry more than at the start: it belongs to the holder, and the reset of the bare
    // connection added none.
    QCOMPARE(m_server->log().count(), entries + 1);
}

void TestVoiceServer::minuteTick() {
    Client* holder = connectClient();
    Client* idle = connectClient();
    // 3000 is the last room with a floor entry, so a sweep that stopped one room short would be
    // noticed here.
    QVERIFY(login(holder, QStringLiteral("h"), QStringLiteral("3000")));
    send(holder, "#TALKREQUEST#");
    QVERIFY(waitReceived(holder, 6));
    send(holder, "#USERTALK#1");
    QVERIFY(!m_server->reg().floor(3000).mic_free);
    QCOMPARE(activeRow(QStringLiteral("h")).value(4).toInt(), 1);
    // Drops the "#TALK#" already received, so that the comparison below sees just what the tick
    // sends.
    holder->received.clear();

    QSignalSpy clock(m_server.get(), &ManagementServer::clockChanged);
    // Called directly, so the case does not have to wait for a real minute to pass.
    m_server->minute_tick();
    QCOMPARE(clock.size(), 1);
    QVERIFY(!clock.at(0).at(0).toString().isEmpty());
    // Every logged-in client is told; a bare relay connection would take the text for audio, so it hears
    // nothing. All rooms are free again, talk is 0.
    QVERIFY(waitReceived(holder, 10));
    QCOMPARE(holder->received, QByteArray("#CLOSEMIC#"));
    // The idle connection never logged in; the wait gives a wrongly sent message the time to reach
    // it.
    QTest::qWait(100);
    QVERIFY(idle->received.isEmpty());
    QVERIFY(m_server->reg().floor(3000).mic_free);
    QVERIFY(m_server->reg().floor(3000).talker.isEmpty());
    QCOMPARE(activeRow(QStringLiteral("h")).value(4).toInt(), 0);
    QVERIFY(!m_server->hasEnded());
    QVERIFY(m_dialogs->shown.isEmpty());
}

void TestVoiceServer::queuedCommands_data() {
    QTest::addColumn<QString>("word");
    // The index is known only once the target is connected, so the rows carry a placeholder for
    // it.
    QTest::addColumn<QString>("suffix"); // after the word; "@" stands for the target's index
    QTest::addColumn<QString>("effect"); // kick, closemic or none
    QTest::newRow("KICK") << "#KICK#"
                          << "@"
                          << "kick";
    QTest::newRow("kick") << "#kick#"
                          << "@"
                          << "kick";
    QTest::newRow("KiCk") << "#KiCk#"
                          << "@"
                          << "kick";
    QTest::newRow("CLOSEMIC") << "#CLOSEMIC#"
                              << "@"
                              << "closemic";
    QTest::newRow("closemic") << "#closemic#"
                              << "@"
                              << "closemic";
    QTest::newRow("other word") << "#MSG#"
                                << "@"
                                << "none";
    QTest::newRow("no number") << "#KICK#"
                               << "abc"
                               << "none";
    QTest::newRow("out of range") << "#KICK#"
                                  << "3001"
                                  << "none";
    // 99999 does not fit into 16 bits; cut down to that size it would be a different number, and
    // it must not reach any client.
    QTest::newRow("too big for 16 bits") << "#KICK#"
                                         << "99999"
                                         << "none";
    QTest::newRow("no index") << "#CLOSEMIC#"
                              << ""
                              << "none";
}

void TestVoiceServer::queuedCommands() {
    QFETCH(QString, word);
    QFETCH(QString, suffix);
    QFETCH(QString, effect);
    Client* target = connectClient();
    Client* bystander = connectClient();
    QVERIFY(login(target, QStringLiteral("目标"), QStringLiteral("5")));
    QVERIFY(login(bystander, QStringLiteral("旁人"), QStringLiteral("5")));
    send(target, "#TALKREQUEST#");
    QVERIFY(waitReceived(target, 6));
    target->received.clear();

    QSqlQuery q(peer());
    QVERIFY(q.prepare(QStringLiteral("insert into cmd (cmd) values (?)")));
    // replace changes the string it is called on, so it works on a copy. For a target at index 0,
    // "#KICK#" and "@" become "#KICK#0".
    q.addBindValue(word + QString(suffix).replace(u'@', QString::number(target->index)));
    QVERIFY(q.exec());
    // A close-microphone row for an index that is not connected does nothing and goes too.
    QVERIFY(q.exec(QStringLiteral("insert into cmd (cmd) values ('#CLOSEMIC#2999')")));

    // Driving the tick's queue step alone keeps the sweep's "#CLOSEMIC#" out of the picture.
    const int entries = m_server->log().count();
    m_server->commands().process_commands();
    // Rows leave the queue whether they had an effect or not; one that stayed would come up again
    // at the next tick.
    QCOMPARE(scalar(QStringLiteral("select count(*) from cmd")), 0);

    if (effect == QLatin1String("kick")) {
        QVERIFY(peerClosed(target));
        // A kicked client gets no message before the close.
        QVERIFY(target->received.isEmpty());
        QVERIFY(activeRow(QStringLiteral("目标")).isEmpty());
        QCOMPARE(m_server->log().count(), entries + 1);
        QVERIFY(m_server->log().entry(0).contains(QStringLiteral("退出聊天室")));
        // A kick ends the session like a logout, so the floor the target held is free again.
        QVERIFY(m_server->reg().floor(5).mic_free);
    } else if (effect == QLatin1String("closemic")) {
        QVERIFY(waitReceived(target, 10));
        QCOMPARE(target->received, QByteArray("#CLOSEMIC#"));
        // The command only tells the client to stop. The floor stays with it, since the register
        // is not changed by this step.
        QVERIFY(!m_server->reg().floor(5).mic_free);
        QCOMPARE(m_server->log().count(), entries);
    } else {
        QTest::qWait(100);
        QVERIFY(target->received.isEmpty());
        QVERIFY(m_server->table().isConnected(target->index));
        QCOMPARE(m_server->log().count(), entries);
    }
    QVERIFY(bystander->received.isEmpty());
    QVERIFY(!activeRow(QStringLiteral("旁人")).isEmpty());
}

void TestVoiceServer::roomCount_data() {
    QTest::addColumn<int>("rooms");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("3000") << 3000 << true;
    QTest::newRow("3001") << 3001 << false;
}

void TestVoiceServer::roomCount() {
    QFETCH(int, rooms);
    QFETCH(bool, accepted);
    // Replaces the rooms while the server is already running, so it is the tick and not the
    // start-up that has to notice the number.
    insertRooms(rooms);
    QSignalSpy end(m_server.get(), &ManagementServer::endProgram);
    QSqlQuery q(peer());
    // This row is a marker: process_commands would remove it, so finding it afterwards shows that
    // the tick ended before the queue step.
    QVERIFY(q.exec(QStringLiteral("insert into cmd (cmd) values ('#CLOSEMIC#0')")));
    m_server->minute_tick();
    QCOMPARE(m_server->hasEnded(), !accepted);
    QCOMPARE(end.size(), accepted ? 0 : 1);
    if (!accepted) {
        // The signal carries 1, the same value that start_up returns for the same mistake.
        QCOMPARE(end.at(0).at(0).toInt(), 1);
        QCOMPARE(m_dialogs->shown.size(), 1);
        QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("房间设定出错！"));
        QCOMPARE(m_dialogs->shown.at(0).title, QStringLiteral("提示"));
    } else {
        QVERIFY(m_dialogs->shown.isEmpty());
    }
    // The queue step runs only when the program goes on.
    QCOMPARE(scalar(QStringLiteral("select count(*) from cmd")), accepted ? 0 : 1);
}

void TestVoiceServer::roomCountAtStartUp() {
    // The server from init started with four rooms and runs on; a second one on its own port then
    // meets the changed table at start-up.
    insertRooms(3001);
    korvel::ui::TestDialogs dialogs;
    ServerOptions options;
    options.programFolder = m_dir.path();
    options.port = korvel::testsupport::freePort();
    options.bindAddress = QStringLiteral("127.0.0.1");
    ManagementServer second(options, dialogs);
    QCOMPARE(second.start_up(), 1);
    QCOMPARE(dialogs.shown.size(), 1);
    QCOMPARE(dialogs.shown.at(0).text, QStringLiteral("房间设定出错！"));
    // The refusal comes before the listener opens, so no client can reach a server with a bad room
    // table.
    QVERIFY(!second.service().isListening());
}

void TestVoiceServer::refusedBeyond3000() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Both ends of a connection live in this process, so 3002 connections take 6004 descriptors.
    // 6300 leaves some for files and the database.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 6300)
        KORVEL_REQUIRE(false, "not enough file descriptors for 3002 connections");
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 6300) {
        // A process may raise its soft limit up to the hard one without special rights.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 6300);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Plain blocking sockets: thousands of Qt sockets would slow every turn of the loop.
    std::vector<int> fds;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(m_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ConnectionTable& table = m_server->table();
    // Counts live connections by walking the pool, because the pool can also hold indexes whose
    // connection has ended.
    auto connectedCount = [&] {
        int n = 0;
        for (int i = 0; i < table.poolSize(); ++i)
            n += table.isConnected(i) ? 1 : 0;
        return n;
    };
    for (int i = 0; i < kRecordCount; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        fds.push_back(fd);
        QVERIFY(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        // connect returns once the kernel has queued the connection, before the server accepts it.
        // This same thread has to run the server, so a full queue would block it for good; a pause
        // after every 200 lets the server catch up.
        if (i % 200 == 199) QVERIFY(pump([&] { return connectedCount() == i + 1; }, 20000));
    }
    QVERIFY(pump([&] { return connectedCount() == kRecordCount; }, 20000));
    QCOMPARE(table.poolSize(), kRecordCount);

    QTcpSocket extra;
    extra.connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
    // The surplus connection ends up closed, and the checks below show that it took no index and
    // pushed nobody out.
    QVERIFY(pump([&] { return extra.state() == QAbstractSocket::UnconnectedState; }, 20000));
    QCOMPARE(table.poolSize(), kRecordCount);
    QCOMPARE(connectedCount(), kRecordCount);

    // A freed index is reused by the next connection.
    ::close(fds[17]);
    // Marks the number as closed, so the loop at the end does not close it a second time. By then
    // the system may have given it to another socket.
    fds[17] = -1;
    QVERIFY(pump([&] { return !table.isConnected(17); }, 20000));
    Client* reuse = connectClient();
    // All other indexes are taken, so 17 is the one place left.
    QCOMPARE(reuse->index, 17);
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
}

void TestVoiceServer::stalledReceiverQueueIsBounded() {
    Client* speaker = connectClient();
    Client* reader = connectClient();
    QVERIFY(login(speaker, QStringLiteral("s"), QStringLiteral("5")));
    QVERIFY(login(reader, QStringLiteral("r"), QStringLiteral("5")));

    // A member that never reads, with a small window so the kernel cannot absorb the flood.
    const int stalled = korvel::testsupport::connectSmallReceiver(m_port);
    QVERIFY(stalled >= 0);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(stalled, reinterpret_cast<sockaddr*>(&local), &len);
    ConnectionTable& table = m_server->table();
    int stalledIndex = -1;
    // The raw socket does not know its index in the server, so it is found by its port: what is
    // local here is the remote port over there. sin_port is in network order and needs converting
    // first.
    QVERIFY(pump([&] {
        for (int i = 0; i < table.poolSize(); ++i)
            if (table.isConnected(i) && table.connection(i)->remotePort() == ntohs(local.sin_port))
                stalledIndex = i;
        return stalledIndex >= 0;
    }));
    const QByteArray login = "#USERLOGIN#stall#1.1.1.1#1#5";
    QCOMPARE(::write(stalled, login.constData(), size_t(login.size())), ssize_t(login.size()));
    QVERIFY(pump([&] { return table.record(stalledIndex).name == QLatin1String("stall"); }));

    // Two frames per read, as a client may send them; the relay passes 650 bytes as one piece.
    const QByteArray piece(650, 'a');
    qint64 worst = 0;
    qint64 sent = 0;
    // -1 until the queue first has no room for another piece; from then on it counts the pieces
    // sent, so 200 more arrive while the queue is full.
    int afterFull = -1;
    // Up to 20 MB: far beyond what the kernel buffers of one connection can take (a few MB here).
    for (int n = 0; n < 32000 && afterFull < 200; ++n) {
        speaker->socket->write(piece);
        speaker->socket->flush();
        sent += piece.size();
        // One piece per read: wait until the reading member has it before the next one.
        QVERIFY(pump([&] { return reader->received.size() >= sent; }, 5000));
        const qint64 waiting = table.connection(stalledIndex)->bytesToSend();
        worst = std::max(worst, waiting);
        if (afterFull >= 0)
            ++afterFull;
        else if (waiting > kAudioBacklogLimit - piece.size())
            afterFull = 0;
    }
    // The reading member got every byte sent, so pieces were left out for the stalled one alone.
    QCOMPARE(reader->received.size(), sent);
    QVERIFY2(afterFull >= 200, "the kernel took everything; the bound was never reached");
    QVERIFY2(worst <= kAudioBacklogLimit, qPrintable(QString::number(worst)));
    // Commands still get through a full audio queue.
    const qint64 queued = table.connection(stalledIndex)->bytesToSend();
    m_server->reg().close_mic(stalledIndex);
    QCOMPARE(table.connection(stalledIndex)->bytesToSend(), queued + 10);
    QVERIFY(table.isConnected(stalledIndex));

    // Commands are never thinned, but all that is queued is bounded: the one that would pass the limit
    // ends the connection.
    QCOMPARE(table.connection(stalledIndex)->sendQueueLimit(), kSendQueueLimit);
    QSignalSpy errors(&table.sckServer(), &korvel::net::ConnectionPool::error);
    int commands = 0;
    // Fills the queue with commands up to the last one that still fits. The cap of 100000 ends the
    // loop if the queue should stop growing.
    while (table.isConnected(stalledIndex) &&
           table.connection(stalledIndex)->bytesToSend() + 10 <= kSendQueueLimit && commands < 100000) {
        const qint64 before = table.connection(stalledIndex)->bytesToSend();
        m_server->reg().close_mic(stalledIndex);
        QCOMPARE(table.connection(stalledIndex)->bytesToSend(), before + 10);
        ++commands;
    }
    // This one would pass the limit, so it has to end the connection with the error checked below.
    m_server->reg().close_mic(stalledIndex);
    QVERIFY(pump([&] { return !errors.isEmpty(); }));
    QCOMPARE(errors.at(0).at(0).toInt(), stalledIndex);
    QCOMPARE(errors.at(0).at(1).toInt(), int(korvel::net::ErrNoBufferSpace));
    QVERIFY(!table.isConnected(stalledIndex));
    ::close(stalled);
}

void TestVoiceServer::relayKeepsArrivalOrder() {
    // Two speakers in one room with many listeners: the relay yields between listeners, and each
    // speaker writes its next frame from a zero timer, which fires inside those yields, so frames arrive
    // while the room's previous frame is still being relayed. Every listener must get the frames in the
    // one order voice read them: the same sequence everywhere, each speaker's frames in the order sent.
    const int listeners = 120;
    const int perSpeaker = 120;
    m_server->sckServer().setRelayTurnInterval(0);
    std::vector<Client*> speakers{connectClient(), connectClient()};
    std::vector<Client*> ears;
    for (int i = 0; i < listeners; ++i)
        ears.push_back(connectClient());
    QVERIFY(login(speakers[0], QStringLiteral("s0"), QStringLiteral("5")));
    QVERIFY(login(speakers[1], QStringLiteral("s1"), QStringLiteral("5")));
    for (int i = 0; i < listeners; ++i)
        QVERIFY(login(ears[size_t(i)], QStringLiteral("l%1").arg(i), QStringLiteral("5")));

    // Byte 0 names the speaker and bytes 1 and 2 hold the frame number, high byte first: 300 is
    // stored as 1 and 44. The rest is filler up to the size of one frame.
    auto frame = [](int speaker, int n) {
        QByteArray f(325, char(0x55));
        f[0] = char(speaker);
        f[1] = char(n >> 8);
        f[2] = char(n & 0xff);
        return f;
    };
    int sent = 0;
    QTimer writer;
    writer.setInterval(0);
    connect(&writer, &QTimer::timeout, this, [&] {
        if (sent >= 2 * perSpeaker) return writer.stop();
        // The speakers take turns: at sent = 5 it is speaker 1 with its frame 2. By then it has
        // sent two frames, so the next one waits until 650 bytes have been read.
        Client* c = speakers[size_t(sent % 2)];
        // One frame of a speaker unread at a time: two or more in one read would be one unit.
        if (m_clients->readBy(c) < qint64(sent / 2) * 325) return;
        c->socket->write(frame(sent % 2, sent / 2));
        c->socket->flush();
        ++sent;
    });
    writer.start();
    QVERIFY(pump([&] { return sent >= 2 * perSpeaker; }, 20000));
    // A last frame once everything before it was handled: when it is everywhere, so is all the rest.
    send(speakers[0], frame(0, 0xffff));
    QVERIFY(pump(
        [&] {
            for (Client* e : ears)
                if (!e->received.contains(frame(0, 0xffff))) return false;
            return true;
        },
        20000));
    // Relays that the last frame overtook would still be finishing.
    QTest::qWait(200);

    QList<int> first;
    for (size_t i = 0; i < ears.size(); ++i) {
        const QByteArray& got = ears[i]->received;
        // A remainder would mean a torn frame, and the steps of 325 below would read the wrong
        // bytes as speaker and number.
        QCOMPARE(got.size() % 325, 0);
        QList<int> order;
        // -1 lets frame 0 pass the test for a rising number.
        int last[2] = {-1, -1};
        for (qsizetype at = 0; at < got.size(); at += 325) {
            const int speaker = got[at];
            // char may be signed, so without the conversion 0xff would enter the sum as -1.
            const int n = (uchar(got[at + 1]) << 8) | uchar(got[at + 2]);
            QVERIFY2(speaker == 0 || speaker == 1, "not a frame of a speaker");
            // Strictly rising numbers rule out swapped and repeated frames. A gap would pass here
            // and is caught by the total count at the end.
            QVERIFY2(n > last[speaker],
                     qPrintable(QStringLiteral("listener %1: frame %2 of speaker %3 after %4")
                                    .arg(i)
                                    .arg(n)
                                    .arg(speaker)
                                    .arg(last[speaker])));
            last[speaker] = n;
            // Speaker and number go into one value, so two sequences can be compared directly;
            // frame 2 of speaker 1 becomes 65538.
            order << (speaker << 16 | n);
        }
        // The first listener's sequence is the measure for the others. Which speaker leads is left
        // open, as long as everybody heard the same.
        if (i == 0)
            first = order;
        else
            QVERIFY2(order == first, qPrintable(QStringLiteral("listener %1 heard another order").arg(i)));
    }
    // Every frame got through, and the case was made: frames did arrive during a relay of their room.
    QCOMPARE(first.size(), 2 * perSpeaker + 1);
    qInfo("%d frames heard, %llu held behind a relay", int(first.size()),
          m_server->sckServer().heldBehindRelay());
    QVERIFY(m_server->sckServer().heldBehindRelay() > 0);
    QCOMPARE(m_server->sckServer().droppedFromRelayQueue(), quint64(0));
}

QTEST_GUILESS_MAIN(TestVoiceServer)
#include "tst_voice_server.moc"
