// The catalogue tree and grid logic of the room setup window, without windows, on a sample catalogue.
#include "SampleCatalogue.h"
#include "tests/support/Require.h"

#include "newserver/catalogue/CatalogueTree.h"
#include "newserver/catalogue/RoomGridModel.h"
#include "newserver/catalogue/RoomGridQuery.h"
#include "newserver/catalogue/RoomSetup.h"
#include "platform/dialogs/Dialogs.h"

#include <QtTest>

using namespace korvel::roomhost;

namespace {

// Reads column 0 through the model in row order, so a comparison checks the sorting as well as the
// set of rooms.
QList<qlonglong> shownRoomIds(const RoomGridModel& grid) {
    QList<qlonglong> ids;
    for (int r = 0; r < grid.rowCount(); ++r)
        ids.append(grid.index(r, 0).data().toLongLong());
    return ids;
}

QStringList headings(const RoomGridModel& grid) {
    QStringList h;
    for (int c = 0; c < grid.columnCount(); ++c)
        h.append(grid.headerData(c, Qt::Horizontal).toString());
    return h;
}

// Puts each node on one line as key, text and parent key, so that one list comparison covers
// content and order. The root has no parent and ends in a bare bar.
QStringList treeLines(const QList<CatalogueNode>& nodes) {
    QStringList lines;
    for (const CatalogueNode& n : nodes)
        lines.append(n.key + u'|' + n.text + u'|' + n.parentKey);
    return lines;
}

// The digit after "root" is the level and the rest is the id: root21 is class 1, root312 is
// category 12. Classes go up by id (1, 2, 5), and each is followed directly by its categories
// going down by id (12, 11, 10).
const QStringList kSampleTree = {
    QStringLiteral("root1|房间列表|"),           QStringLiteral("root21|聊天交友|root1"),
    QStringLiteral("root312|上海聊天室|root21"), QStringLiteral("root311|广州聊天室|root21"),
    QStringLiteral("root310|北京聊天室|root21"), QStringLiteral("root22|音乐天地|root1"),
    QStringLiteral("root321|古典音乐|root22"),   QStringLiteral("root320|流行音乐|root22"),
    QStringLiteral("root25|空类别|root1"),
};

SampleCatalogue::Engine currentEngine() {
    QFETCH_GLOBAL(SampleCatalogue::Engine, engine);
    return engine;
}

} // namespace

// Tests that need a database build their own SampleCatalogue, so changed rows or renamed tables do
// not reach the next test. Q_OBJECT in a .cpp file needs the moc include at the end.
class TestCatalogueModel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase_data();
    void init();
    void treeOrderAndKeys();
    void gridQueries_data();
    void gridQueries();
    void gridRowsPerNode_data();
    void gridRowsPerNode();
    void rootAfterCategoryShowsAllAgain();
    void treeBuiltOnceGridReadEachTime();
    void failingQuery_data();
    void failingQuery();
};

// Qt Test takes this name as the global data table: each test runs once per engine, multiplied by
// its own data rows.
void TestCatalogueModel::initTestCase_data() {
    QTest::addColumn<SampleCatalogue::Engine>("engine");
    QTest::newRow("sqlite") << SampleCatalogue::Engine::Sqlite;
    QTest::newRow("postgresql") << SampleCatalogue::Engine::PostgreSql;
}

// Runs before each data row of each test, ahead of the SampleCatalogue constructor, which would
// end the whole program if it could not connect.
void TestCatalogueModel::init() {
    KORVEL_REQUIRE(SampleCatalogue::available(currentEngine()), "KORVEL_TEST_PG is not set");
}

void TestCatalogueModel::treeOrderAndKeys() {
    SampleCatalogue sample(currentEngine());
    auto db = sample.open();
    QVERIFY(db);
    const CatalogueTree tree = readCatalogueTree(*db);
    QVERIFY2(tree.ok(), qPrintable(tree.error));
    // Category 30 belongs to class 9, which does not exist: it is under no class node.
    QCOMPARE(treeLines(tree.nodes), kSampleTree);
}

void TestCatalogueModel::gridQueries_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QVariantList>("binds");
    // The aliases are the same four texts that gridRowsPerNode expects as headings.
    const QString cols = QStringLiteral(
        "select roomid as 房间ID,roomname as 房间名称,roommaster as 房主,maxnum as 最高人数 from ");
    QTest::newRow("root") << "root1" << cols + "room order by roomid desc" << QVariantList{};
    // The id 7 from the key travels as a bound value and never becomes part of the SQL text.
    QTest::newRow("class") << "root27"
                           << cols + "room,classfather,class where class.classid=? and "
                                     "classfather.classid=class.classid and "
                                     "classfather.classfatherid=room.classfatherid order by roomid desc"
                           << QVariantList{qlonglong(7)};
    // Only the first digit is the level, so "3123" means level 3 and id 123.
    QTest::newRow("category") << "root3123"
                              << cols + "room,classfather where classfather.classfatherid=? and "
                                        "classfather.classfatherid=room.classfatherid order by roomid desc"
                              << QVariantList{qlonglong(123)};
    // An empty sql beside a filled bind list means that a query is expected but its text is not
    // compared. The minus sign belongs to the id.
    QTest::newRow("negative id") << "root2-4" << QString() << QVariantList{qlonglong(-4)};
    // Keys that name no node: no query at all, so nothing of them reaches the database.
    QTest::newRow("unknown level") << "root4" << QString() << QVariantList{};
    QTest::newRow("class without id") << "root2" << QString() << QVariantList{};
    // After the level the rest is "1 or 1=1". It must be refused as a whole, not cut down to the
    // leading 1.
    QTest::newRow("id with sql") << "root31 or 1=1" << QString() << QVariantList{};
    // The rest is " 12", which a lenient number conversion would accept. The key must still give
    // no query.
    QTest::newRow("id with blank") << "root3 12" << QString() << QVariantList{};
    QTest::newRow("empty") << "" << QString() << QVariantList{};
}

void TestCatalogueModel::gridQueries() {
    QFETCH(QString, key);
    QFETCH(QString, sql);
    QFETCH(QVariantList, binds);
    const auto query = roomGridQueryForKey(key);
    // A row expects no query when both columns are empty. One filled column is enough: "root" has
    // no binds and "negative id" has no sql.
    const bool expected = !sql.isEmpty() || !binds.isEmpty();
    QCOMPARE(query.has_value(), expected);
    if (!query) return;
    if (!sql.isEmpty()) QCOMPARE(query->sql, sql);
    QCOMPARE(query->binds, binds);
    // QVariant compares numbers across integer types, so the comparison above would also accept an
    // int. The type is therefore checked separately.
    for (const QVariant& b : query->binds)
        QCOMPARE(b.typeId(), QMetaType::LongLong);
}

void TestCatalogueModel::gridRowsPerNode_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QList<qlonglong>>("roomIds");
    QTest::newRow("root: every room") << "root1" << SampleCatalogue::allRoomIds();
    // Class 1 owns categories 10 (rooms 1 and 3), 11 (room 0) and 12 (room 7), merged and sorted
    // by room id downwards.
    QTest::newRow("class 1") << "root21" << QList<qlonglong>{7, 3, 1, 0};
    QTest::newRow("class 2") << "root22" << QList<qlonglong>{15, 2};
    // An empty result is still a success: choose must return true and the headings must stay.
    QTest::newRow("class without categories") << "root25" << QList<qlonglong>{};
    QTest::newRow("category 10") << "root310" << QList<qlonglong>{3, 1};
    QTest::newRow("category 11") << "root311" << QList<qlonglong>{0};
    QTest::newRow("category 12") << "root312" << QList<qlonglong>{7};
    QTest::newRow("category 21") << "root321" << QList<qlonglong>{15};
}

void TestCatalogueModel::gridRowsPerNode() {
    QFETCH(QString, key);
    QFETCH(QList<qlonglong>, roomIds);
    SampleCatalogue sample(currentEngine());
    auto db = sample.open();
    QVERIFY(db);
    korvel::ui::TestDialogs dialogs;
    RoomSetup setup(*db, dialogs);
    QVERIFY(setup.load());
    QVERIFY(setup.choose(key));
    QCOMPARE(setup.shownKey(), key);
    QCOMPARE(shownRoomIds(setup.grid()), roomIds);
    QCOMPARE(headings(setup.grid()), roomGridCaptions());
    // The check above compares with the program's own caption list. This one uses literal texts,
    // so a change to that list is noticed too.
    QCOMPARE(headings(setup.grid()), (QStringList{QStringLiteral("房间ID"), QStringLiteral("房间名称"),
                                                  QStringLiteral("房主"), QStringLiteral("最高人数")}));
    QVERIFY(dialogs.shown.isEmpty());
}

void TestCatalogueModel::rootAfterCategoryShowsAllAgain() {
    SampleCatalogue sample(currentEngine());
    auto db = sample.open();
    QVERIFY(db);
    korvel::ui::TestDialogs dialogs;
    RoomSetup setup(*db, dialogs);
    setup.load();
    // The load shows every room, with the row's four values in grid order.
    QCOMPARE(shownRoomIds(setup.grid()), SampleCatalogue::allRoomIds());
    // Row 1 is the second row, after room 15. Room 9 has a category but no class, so it also shows
    // that the root view does not join.
    QCOMPARE(setup.grid().rowValues(1),
             (QVariantList{9, QStringLiteral("孤儿房间"), QStringLiteral("赵六"), 5}));
    setup.choose(QStringLiteral("root310"));
    QCOMPARE(shownRoomIds(setup.grid()), (QList<qlonglong>{3, 1}));
    // Going back to the root must drop the category filter, giving eight rooms again instead of
    // two.
    setup.choose(QStringLiteral("root1"));
    QCOMPARE(shownRoomIds(setup.grid()), SampleCatalogue::allRoomIds());
    // A key of no level leaves the grid as it was.
    QVERIFY(!setup.choose(QStringLiteral("root9")));
    QCOMPARE(setup.shownKey(), QStringLiteral("root1"));
    QCOMPARE(setup.grid().rowCount(), SampleCatalogue::allRoomIds().size());
    setup.close();
    // Closing empties the rows but keeps the four columns.
    QCOMPARE(setup.grid().rowCount(), 0);
    QCOMPARE(setup.grid().columnCount(), 4);
}

void TestCatalogueModel::treeBuiltOnceGridReadEachTime() {
    SampleCatalogue sample(currentEngine());
    auto db = sample.open();
    QVERIFY(db);
    korvel::ui::TestDialogs dialogs;
    RoomSetup setup(*db, dialogs);
    QVERIFY(setup.load());
    setup.close();

    // The writer adds a class, a category and two rooms while the setup is closed. Room 20 sits
    // under the new class, room 16 under the existing category 10.
    QVERIFY(sample.exec("insert into class values (3, '新类别')"));
    QVERIFY(sample.exec("insert into classfather values (40, 3, '新分类')"));
    QVERIFY(sample.exec("insert into room values (20, '新房间', '吴十', 6, '', 40)"));
    QVERIFY(sample.exec("insert into room values (16, '北京二号', '郑一', 6, '', 10)"));

    // load returns true when it has read the tree and false when it keeps an earlier one. The tree
    // therefore lacks class 3, while the grid is read afresh.
    QVERIFY(!setup.load());
    QCOMPARE(treeLines(setup.treeNodes()), kSampleTree);
    QList<qlonglong> all = SampleCatalogue::allRoomIds();
    // Prepending 16 and then 20 gives 20, 16, 15 and so on, the descending order the grid uses.
    // Room 20 shows although its category has no tree node.
    all.prepend(16);
    all.prepend(20);
    QCOMPARE(shownRoomIds(setup.grid()), all);
    setup.choose(QStringLiteral("root310"));
    QCOMPARE(shownRoomIds(setup.grid()), (QList<qlonglong>{16, 3, 1}));
}

void TestCatalogueModel::failingQuery_data() {
    QTest::addColumn<QString>("table");
    QTest::addColumn<int>("treeNodes"); // nodes read before the failure
    QTest::addColumn<int>("boxesOnLoad");
    QTest::addColumn<int>("gridRowsOnLoad");
    QTest::addColumn<QString>("keyAfter");
    QTest::addColumn<int>("gridRowsAfter");
    const int all = int(SampleCatalogue::allRoomIds().size());
    // Without class only the root node is read. The root and category queries do not use that
    // table, so the grid fills on load and root310 still gives rooms 3 and 1.
    QTest::newRow("class") << "class" << 1 << 1 << all << "root310" << 2;
    // The root and class 1 are in place when reading the categories of class 1 fails, and the
    // reading stops there: two nodes. The class query joins classfather, so root21 fails as well.
    QTest::newRow("classfather") << "classfather" << 2 << 1 << all << "root21" << 0;
    // The tree does not need room, so it is complete and the single box comes from the grid.
    QTest::newRow("room") << "room" << kSampleTree.size() << 1 << 0 << "root21" << 0;
}

void TestCatalogueModel::failingQuery() {
    QFETCH(QString, table);
    QFETCH(int, treeNodes);
    QFETCH(int, boxesOnLoad);
    QFETCH(int, gridRowsOnLoad);
    QFETCH(QString, keyAfter);
    QFETCH(int, gridRowsAfter);

    SampleCatalogue sample(currentEngine());
    auto db = sample.open();
    QVERIFY(db);
    // Drop after opening, so the failure comes from the queries and not from the connection.
    QVERIFY(sample.exec("alter table " + table + " rename to " + table + "_away"));

    korvel::ui::TestDialogs dialogs;
    RoomSetup setup(*db, dialogs);
    setup.load();
    QCOMPARE(setup.treeNodes().size(), treeNodes);
    QCOMPARE(setup.treeNodes().first().key, QStringLiteral("root1"));
    QCOMPARE(dialogs.shown.size(), boxesOnLoad);
    QCOMPARE(setup.grid().rowCount(), gridRowsOnLoad);
    QCOMPARE(setup.grid().columnCount(), 4);
    for (const auto& box : dialogs.shown) {
        QCOMPARE(box.title, QStringLiteral("提示"));
        QVERIFY2(box.text.startsWith(QStringLiteral("读取房间目录失败：")), qPrintable(box.text));
        // Text must follow the fixed prefix, so the box also gives a reason.
        QVERIFY2(box.text.size() > QStringLiteral("读取房间目录失败：").size(), qPrintable(box.text));
        QVERIFY2(!box.text.contains(sample.password()), qPrintable(box.text));
    }

    // Still usable: the other nodes answer, or fail with a box of their own without harm.
    dialogs.shown.clear();
    setup.choose(keyAfter);
    QCOMPARE(setup.grid().rowCount(), gridRowsAfter);
    // root310 needs no class table and stays silent. In the other two cases root21 reads the
    // renamed table and must show one box.
    QCOMPARE(dialogs.shown.size(), table == "class" ? 0 : 1);

    // Once the table is back the next load reads the tree whole, since the broken one was not kept.
    QVERIFY(sample.exec("alter table " + table + "_away rename to " + table));
    dialogs.shown.clear();
    setup.close();
    // In the room case the tree was complete the first time and is kept, so load returns false. In
    // the other two it was broken and is read again.
    QCOMPARE(setup.load(), table != "room");
    QCOMPARE(treeLines(setup.treeNodes()), kSampleTree);
    QCOMPARE(shownRoomIds(setup.grid()), SampleCatalogue::allRoomIds());
    QVERIFY(dialogs.shown.isEmpty());
}

// The guiless main creates no GUI application, so the tests run without a display. TestDialogs
// collects the boxes in a list instead.
QTEST_GUILESS_MAIN(TestCatalogueModel)
#include "tst_catalogue_model.moc"
