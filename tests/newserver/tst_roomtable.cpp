// Room table: loading from the catalogue, joining and leaving, and the start-up conversions.
#include "CatalogueFixture.h"
#include "newserver/LoadRoomTable.h"
#include "newserver/ReadINI.h"
#include "newserver/RoomTable.h"
#include "newserver/Startup.h"
#include "platform/db/Database.h"
#include "platform/text/CodePage.h"

#include <QFile>

#include <QTemporaryDir>
#include <QTest>

using namespace korvel;
using namespace korvel::roomhost;
using korvel::test::RoomRow;

// Checks how the room table is filled from catalogue files, how its member lists change, and how
// ports, connection texts and INI values are converted. For load and loadRejects, loadFrom writes
// a catalogue, opens it read-only and fills the table it is given. A slot ending in _data supplies
// rows to the slot of the same name, which runs once for each row. The slots share one temporary
// directory, which disappears with the test object.
class TestRoomTable : public QObject {
    Q_OBJECT
private slots:
    void load_data();
    void load();
    void loadRejects_data();
    void loadRejects();
    void addAndRemove();
    void removeKeepsCountOfStrangers();
    void portNumbers_data();
    void portNumbers();
    void connectionText();
    void readIniLengths();

private:
    LoadStatus loadFrom(const QList<RoomRow>& rows, RoomTable& table, QString* why, bool lax = false);
    QTemporaryDir m_dir;
};

// Each call replaces the same file, which is SQLite despite its .mdb name. Failed can mean that
// the file could not be opened or that its rows were refused; `why` is passed to both steps to
// receive the reason.
LoadStatus TestRoomTable::loadFrom(const QList<RoomRow>& rows, RoomTable& table, QString* why, bool lax) {
    const QString path = m_dir.filePath(QStringLiteral("Web.mdb"));
    const QString err = test::makeCatalogue(path, rows, lax);
    // A fixture error only warns and the load still runs, so look for this warning first when a
    // row ends with an unexpected status.
    if (!err.isEmpty()) qWarning() << err;
    auto db = db::Connection::open(catalogueConnectionText(path, QStringLiteral("secret")),
                                   db::Access::ReadOnly, why);
    if (!db) return LoadStatus::Failed;
    return LoadRoomTable(*db, table, why);
}

// The expected slot count is the highest roomid plus one, because rooms are found by index: rooms
// 3, 7 and 20 need slots 0 to 20, which makes 21.
void TestRoomTable::load_data() {
    QTest::addColumn<QList<RoomRow>>("rows");
    QTest::addColumn<int>("expectedSlots");
    QTest::newRow("rooms 3, 7, 20") << QList<RoomRow>{{3, 5}, {7, 0}, {20, 12}} << 21;
    // 50 rooms is the largest number accepted; loadRejects_data covers 51.
    QTest::newRow("exactly 50 rooms") << test::roomsNumbered(1, 50) << 51;
    QTest::newRow("room 0 alone") << QList<RoomRow>{{0, 4}} << 1;
    // The count of 32768 no longer fits in a signed 16-bit number although each roomid does. The
    // highest room comes first to show that row order does not matter, and the negative maxnum
    // must be kept as it is.
    QTest::newRow("largest 16-bit room") << QList<RoomRow>{{32767, 1}, {2, -3}} << 32768;
}

void TestRoomTable::load() {
    QFETCH(QList<RoomRow>, rows);
    QFETCH(int, expectedSlots);
    RoomTable table;
    QString why;
    QCOMPARE(loadFrom(rows, table, &why), LoadStatus::Loaded);
    QCOMPARE(table.slotCount(), expectedSlots);
    QSet<int> loaded;
    for (const RoomRow& r : rows) {
        const RoomSlot& s = table.slot(r.roomid.toInt());
        QCOMPARE(int(s.RoomID), r.roomid.toInt());
        QCOMPARE(int(s.MaxNum), r.maxnum.toInt());
        QCOMPARE(int(s.UserNum), 0);
        QCOMPARE(int(s.MicUser), 0);
        QCOMPARE(int(s.MicTime), 0);
        QVERIFY(s.UserList().isEmpty());
        loaded.insert(r.roomid.toInt());
    }
    // Slots between the rooms must stay blank. With rooms 3, 7 and 20 that is 18 of the 21 slots,
    // such as 0 to 2 and 4 to 6.
    for (int i = 0; i < table.slotCount(); ++i) {
        if (loaded.contains(i)) continue;
        const RoomSlot& s = table.slot(i);
        QCOMPARE(int(s.RoomID), 0);
        QCOMPARE(int(s.MaxNum), 0);
        QVERIFY(s.members.empty());
    }
}

// Rows marked lax hold values that the shipped schema would refuse or alter, so the fixture drops
// the key and checks for them.
void TestRoomTable::loadRejects_data() {
    QTest::addColumn<QList<RoomRow>>("rows");
    QTest::addColumn<bool>("lax");
    QTest::addColumn<int>("status");
    const int failed = int(LoadStatus::Failed);
    QTest::newRow("51 rooms") << test::roomsNumbered(1, 51) << false << int(LoadStatus::TooManyRooms);
    // 50 good rooms and one bad one make 51, so both faults apply; the room limit must be the one
    // reported.
    QTest::newRow("51 rooms, one bad")
        << (test::roomsNumbered(1, 50) << RoomRow{-4, 1}) << true << int(LoadStatus::TooManyRooms);
    QTest::newRow("empty") << QList<RoomRow>{} << false << failed;
    QTest::newRow("negative roomid") << QList<RoomRow>{{3, 5}, {-1, 5}} << true << failed;
    // SQLite gives a NULL in an INTEGER PRIMARY KEY column a number of its own, so the NULL is
    // stored only when the key is dropped.
    QTest::newRow("NULL roomid") << QList<RoomRow>{{3, 5}, {QVariant(), 5}} << true << failed;
    QTest::newRow("roomid beyond 16 bits") << QList<RoomRow>{{40000, 5}} << true << failed;
    QTest::newRow("NULL maxnum") << QList<RoomRow>{{3, QVariant()}} << false << failed;
    // Cut to 16 bits, 70000 would become 4464, a believable limit, so the range has to be checked
    // before narrowing.
    QTest::newRow("maxnum beyond 16 bits") << QList<RoomRow>{{3, 5}, {4, 70000}} << true << failed;
    QTest::newRow("maxnum below 16 bits") << QList<RoomRow>{{4, -40000}} << true << failed;
    // Without the key, an INTEGER column in SQLite still stores text that is not a number, so the
    // loader can meet it.
    QTest::newRow("text roomid") << QList<RoomRow>{{QStringLiteral("abc"), 5}} << true << failed;
}

void TestRoomTable::loadRejects() {
    QFETCH(QList<RoomRow>, rows);
    QFETCH(bool, lax);
    QFETCH(int, status);
    RoomTable table;
    QString why;
    QCOMPARE(int(loadFrom(rows, table, &why, lax)), status);
    // Only Failed has to come with a text; TooManyRooms is complete as a status.
    if (status == int(LoadStatus::Failed)) QVERIFY2(!why.isEmpty(), "a failure needs a description");
}

void TestRoomTable::addAndRemove() {
    RoomTable t;
    // The argument is the highest index, not the number of slots, so 4 gives 5 slots including
    // slot 0.
    t.reset(4);
    QCOMPARE(t.slotCount(), 5);
    t.AddMember(4, 4);
    QCOMPARE(t.slot(4).UserList(), QStringLiteral("4"));
    t.AddMember(4, 12);
    QCOMPARE(t.slot(4).UserList(), QStringLiteral("4|12"));
    QCOMPARE(int(t.slot(4).UserNum), 2);

    // Members are removed from the middle, then the front, then the last one left: 3|5|7 becomes
    // 3|7, then 7, then empty, with no stray separator.
    t.AddMember(1, 3);
    t.AddMember(1, 5);
    t.AddMember(1, 7);
    QCOMPARE(t.slot(1).UserList(), QStringLiteral("3|5|7"));
    const auto copy = t.membersCopy(1);
    t.RemoveMember(1, 5);
    QCOMPARE(t.slot(1).UserList(), QStringLiteral("3|7"));
    QCOMPARE(int(t.slot(1).UserNum), 2);
    QCOMPARE(copy.size(), size_t(3)); // the copy does not follow the table
    t.RemoveMember(1, 3);
    QCOMPARE(t.slot(1).UserList(), QStringLiteral("7"));
    t.RemoveMember(1, 7);
    QCOMPARE(t.slot(1).UserList(), QString());
    QCOMPARE(int(t.slot(1).UserNum), 0);

    t.AddMember(2, 3);
    t.AddMember(2, 5);
    t.AddMember(2, 7);
    t.RemoveMember(2, 3);
    QCOMPARE(t.slot(2).UserList(), QStringLiteral("5|7"));
    // A number that is a prefix or suffix of a member is not that member.
    t.AddMember(3, 15);
    t.RemoveMember(3, 1);
    t.RemoveMember(3, 5);
    QCOMPARE(t.slot(3).UserList(), QStringLiteral("15"));
}

// Removing a number that is not in the room must change neither the list nor UserNum, so the count
// falls only when a member really leaves.
void TestRoomTable::removeKeepsCountOfStrangers() {
    RoomTable t;
    t.reset(1);
    t.AddMember(1, 3);
    t.AddMember(1, 5);
    t.AddMember(1, 7);
    t.RemoveMember(1, 9);
    QCOMPARE(t.slot(1).UserList(), QStringLiteral("3|5|7"));
    QCOMPARE(int(t.slot(1).UserNum), 3);
    t.RemoveMember(0, 9); // a slot without members stays at 0, never below
    QCOMPARE(int(t.slot(0).UserNum), 0);
}

// Accepted texts are whole numbers from -32768 to 32767 with optional blanks around them. For
// refused texts the value column is a filler that portNumbers does not compare.
void TestRoomTable::portNumbers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << "8080" << true << 8080;
    QTest::newRow("blanks around") << "  701 \t" << true << 701;
    QTest::newRow("largest") << "32767" << true << 32767;
    QTest::newRow("smallest") << "-32768" << true << -32768;
    QTest::newRow("zero") << "0" << true << 0;
    QTest::newRow("beyond 16 bits") << "32768" << false << 0;
    QTest::newRow("far beyond") << "99999999999999999999" << false << 0;
    QTest::newRow("below 16 bits") << "-32769" << false << 0;
    QTest::newRow("empty") << "" << false << 0;
    QTest::newRow("blanks only") << "   " << false << 0;
    QTest::newRow("letters") << "http" << false << 0;
    QTest::newRow("digits then letters") << "80a" << false << 0;
    QTest::newRow("blank inside") << "80 80" << false << 0;
    QTest::newRow("fraction") << "80.5" << false << 0;
    // These are digits in Unicode but not in ASCII, and must be refused.
    QTest::newRow("full-width digits") << "８０" << false << 0;
}

void TestRoomTable::portNumbers() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(int, value);
    const auto port = toPortNumber(text);
    QCOMPARE(port.has_value(), ok);
    // A failed QCOMPARE above leaves the function, so the optional is read only when it holds a
    // value.
    if (ok) QCOMPARE(int(*port), value);
}

void TestRoomTable::connectionText() {
    QCOMPARE(
        catalogueConnectionText(QStringLiteral("/srv/rh/DataBase/Web.mdb"), QStringLiteral("abc123")),
        QStringLiteral("DBQ=/srv/rh/DataBase/Web.mdb;Driver={Microsoft Access Driver (*.mdb)};pwd=abc123"));
    // The password occurs twice, once after pwd= and once on its own, so blanking only the pwd
    // field would not be enough.
    const QString shown =
        withoutPassword(QStringLiteral("cannot open DBQ=x;pwd=k3s3clgjxvisde60 with k3s3clgjxvisde60"),
                        QStringLiteral("k3s3clgjxvisde60"));
    QVERIFY2(!shown.contains(QStringLiteral("k3s3clgjxvisde60")), qPrintable(shown));
}

void TestRoomTable::readIniLengths() {
    const QString file = m_dir.filePath(QStringLiteral("config.ini"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // 25 Chinese characters (50 bytes) and a 30-byte host name.
    f.write("[Web]\r\nDefaulttitle=" + text::encode(QString(25, QChar(0x8BED))) +
            "\r\nDataHostIP=  voice-host.example.invalid.xy  \r\n");
    // Closing writes out the buffered bytes; before that, ReadIniString might find the file empty.
    f.close();
    // Section and key are written in a different case than in the file, so the lookup must ignore
    // case. A size of 40 leaves room for 39 bytes, and a character of two bytes must not be split.
    const QString title = ReadIniString(QStringLiteral("web"), QStringLiteral("DEFAULTTITLE"), 40, file);
    QCOMPARE(title, QString(19, QChar(0x8BED))); // 38 bytes: a 20th character would not fit in 39
    // The blanks around the value are dropped before it is cut: size 20 leaves 19 bytes, all of
    // them taken from the host name.
    const QString host = ReadIniString(QStringLiteral("Web"), QStringLiteral("DataHostIP"), 20, file);
    QCOMPARE(host, QStringLiteral("voice-host.example."));
    // A missing key and a missing file both give an empty string, so a caller cannot tell them
    // apart.
    QCOMPARE(ReadIniString(QStringLiteral("Web"), QStringLiteral("Port"), 20, file), QString());
    QCOMPARE(ReadIniString(QStringLiteral("Web"), QStringLiteral("Port"), 20, m_dir.filePath("none.ini")),
             QString());
}

// No widgets are used here, but Qt's SQL drivers need an application object, and this macro
// creates one without a GUI.
QTEST_GUILESS_MAIN(TestRoomTable)
#include "tst_roomtable.moc"
