// The room setup, room information and about windows under the offscreen platform, on a sample catalogue.
#include "SampleCatalogue.h"

#include "newserver/catalogue/FrmRoom.h"
#include "newserver/catalogue/FrmRoomInf.h"
#include "newserver/catalogue/RoomSetup.h"
#include "newserver/catalogue/RoomSetupController.h"
#include "newserver/catalogue/frmAbout.h"
#include "platform/dialogs/Dialogs.h"

#include <QApplication>
#include <QImage>
#include <QTableView>
#include <QTreeWidget>
#include <QtTest>

using namespace korvel::roomhost;

namespace {

// Drives the room setup, room information and about windows with real mouse and key events and
// compares what they show with a sample database. The helpers reduce a grid to its room ids and a
// tree to indented text, so a whole window state is one comparison. Each test builds its own
// Fixture and checks that the database opened before it opens a window, because without a database
// there is no controller. Some tests change the tables directly while a window exists, which tells
// a view that was read again from one that was kept.
QList<qlonglong> gridRoomIds(const QTableView* grid) {
    QList<qlonglong> ids;
    for (int r = 0; r < grid->model()->rowCount(); ++r)
        ids.append(grid->model()->index(r, 0).data().toLongLong());
    return ids;
}

// The key is kept in column 0 under its own role, apart from the visible text. The item must not
// be null, so a caller that passes currentItem() relies on the tree having one.
QString keyOf(const QTreeWidgetItem* item) {
    return item->data(0, FrmRoom::KeyRole).toString();
}

// Walks the tree depth first, collapsed branches included, and gives null when no item has the
// key.
QTreeWidgetItem* findItem(QTreeWidget* tv, const QString& key) {
    for (QTreeWidgetItemIterator it(tv); *it; ++it)
        if (keyOf(*it) == key) return *it;
    return nullptr;
}

// A failed check here returns from this helper only: the test is marked as failed but its next
// lines still run. The click is aimed at the item's rectangle in viewport coordinates, so the item
// must be scrolled into view first, and its parents must be expanded, which Fixture::open() sees
// to.
void clickItem(QTreeWidget* tv, const QString& key) {
    QTreeWidgetItem* item = findItem(tv, key);
    QVERIFY2(item, qPrintable(key));
    tv->scrollToItem(item);
    QTest::mouseClick(tv->viewport(), Qt::LeftButton, {}, tv->visualItemRect(item).center());
}

// The whole tree as "key text" lines, children indented under their parent.
QStringList treeLines(QTreeWidget* tv) {
    QStringList lines;
    for (QTreeWidgetItemIterator it(tv); *it; ++it) {
        // Counts the ancestors: root312 lies under root21 and root1, so its depth is 2 and its
        // line starts with four blanks.
        int depth = 0;
        for (auto* p = (*it)->parent(); p; p = p->parent())
            ++depth;
        lines.append(QString(depth * 2, u' ') + keyOf(*it) + u' ' + (*it)->text(0));
    }
    return lines;
}

// The order is part of the expectation: classes run upwards (21, 22, 25) while the categories
// inside a class run downwards (312, 311, 310).
const QStringList kSampleTree = {
    QStringLiteral("root1 房间列表"),         QStringLiteral("  root21 聊天交友"),
    QStringLiteral("    root312 上海聊天室"), QStringLiteral("    root311 广州聊天室"),
    QStringLiteral("    root310 北京聊天室"), QStringLiteral("  root22 音乐天地"),
    QStringLiteral("    root321 古典音乐"),   QStringLiteral("    root320 流行音乐"),
    QStringLiteral("  root25 空类别"),
};

// The order of the members matters. They are built from top to bottom and destroyed in reverse, so
// the controller goes first, while the connection, dialogs and console it was given still exist.
struct Fixture {
    SampleCatalogue sample;
    std::unique_ptr<korvel::db::Connection> db = sample.open();
    korvel::ui::TestDialogs dialogs;
    QWidget console;
    std::unique_ptr<RoomSetupController> controller;

    Fixture() {
        console.setWindowTitle(QStringLiteral("console"));
        console.show();
        // A database that did not open leaves the controller null, and open() would then
        // dereference it. That is why the tests check db first.
        if (db) controller = std::make_unique<RoomSetupController>(*db, dialogs, &console);
    }
    FrmRoom* open() {
        controller->openRoomSetup();
        FrmRoom* frm = controller->roomWindow();
        if (frm) {
            // Items under a collapsed parent have no rectangle on screen, so clickItem() could not
            // hit them.
            frm->TV->expandAll();
            frm->activateWindow();
        }
        return frm;
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test: it fills the rows for the slot of the same name, which then runs once for each row.
class TestCatalogueWindows : public QObject {
    Q_OBJECT
private slots:
    void roomSetupHidesEveryWindowAndShowsTheCatalogue();
    void gridFollowsTheChosenNode_data();
    void gridFollowsTheChosenNode();
    void clickOnTheChosenNodeReadsAgain();
    void closingShowsTheConsoleAndReopeningKeepsTheTree();
    void closingNeverLeavesTheProgramWithoutAWindow_data();
    void closingNeverLeavesTheProgramWithoutAWindow();
    void gridClickOpensRoomInformation();
    void failingQueryIsShownAndWindowStaysUsable();
    void treeCutShortIsReadAgainAtTheNextOpening();
    void aboutWindow();
};

void TestCatalogueWindows::roomSetupHidesEveryWindowAndShowsTheCatalogue() {
    Fixture f;
    QVERIFY(f.db);
    // A top-level window the controller was never told about. It shows that opening the setup
    // hides the program's other windows and not just the console passed in.
    QWidget other;
    other.show();
    FrmRoom* frm = f.open();
    QVERIFY(frm);

    QVERIFY(!f.console.isVisible());
    QVERIFY(!other.isVisible());
    QVERIFY(frm->isVisible());
    QCOMPARE(frm->windowTitle(), QStringLiteral("Korvel网络语音聊天系统-房间设置"));
    QVERIFY(frm->windowFlags() & Qt::WindowStaysOnTopHint);
    QVERIFY(!(frm->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(frm->TV->objectName(), QStringLiteral("TV"));
    QCOMPARE(frm->RoomList->objectName(), QStringLiteral("RoomList"));
    QCOMPARE(frm->TV->geometry(), QRect(0, 0, 137, 329));
    QCOMPARE(frm->RoomList->geometry(), QRect(140, 0, 433, 329));

    QCOMPARE(treeLines(frm->TV), kSampleTree);
    QCOMPARE(findItem(frm->TV, "root25")->childCount(), 0);
    QCOMPARE(keyOf(frm->TV->currentItem()), QStringLiteral("root1"));
    // The root lists all rooms, including room 9, which appears under none of the classes in the
    // tree.
    QCOMPARE(gridRoomIds(frm->RoomList), SampleCatalogue::allRoomIds());
    QStringList headings;
    for (int c = 0; c < frm->RoomList->model()->columnCount(); ++c)
        headings.append(frm->RoomList->model()->headerData(c, Qt::Horizontal).toString());
    QCOMPARE(headings, (QStringList{QStringLiteral("房间ID"), QStringLiteral("房间名称"),
                                    QStringLiteral("房主"), QStringLiteral("最高人数")}));
    QVERIFY(f.dialogs.shown.isEmpty());
}

void TestCatalogueWindows::gridFollowsTheChosenNode_data() {
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<QList<qlonglong>>("roomIds");
    // The rooms of all categories in the class come as one list by descending id: 7 is from
    // root312, 3 and 1 are from root310.
    QTest::newRow("class") << QStringList{"root21"} << QList<qlonglong>{7, 3, 1, 0};
    QTest::newRow("category") << QStringList{"root310"} << QList<qlonglong>{3, 1};
    // The grid starts with all rooms, so an empty result also shows that the earlier rows were
    // cleared.
    QTest::newRow("class without categories") << QStringList{"root25"} << QList<qlonglong>{};
    // Two clicks, to show that a narrower choice leaves nothing behind when a wider one follows.
    QTest::newRow("root after category") << QStringList{"root312", "root1"} << SampleCatalogue::allRoomIds();
    QTest::newRow("class after category") << QStringList{"root321", "root22"} << QList<qlonglong>{15, 2};
}

void TestCatalogueWindows::gridFollowsTheChosenNode() {
    QFETCH(QStringList, clicks);
    QFETCH(QList<qlonglong>, roomIds);
    Fixture f;
    QVERIFY(f.db);
    FrmRoom* frm = f.open();
    for (const QString& key : clicks)
        clickItem(frm->TV, key);
    QCOMPARE(keyOf(frm->TV->currentItem()), clicks.last());
    QCOMPARE(gridRoomIds(frm->RoomList), roomIds);

    // The keyboard moves the choice as well: one step down from the clicked node.
    QTreeWidgetItem* below = frm->TV->itemBelow(frm->TV->currentItem());
    // The root25 row has nothing below it, since it is the last line of the tree, and skips this
    // part. After root310 the next item is root22.
    if (below) {
        frm->TV->setFocus();
        QTest::keyClick(frm->TV, Qt::Key_Down);
        QCOMPARE(frm->TV->currentItem(), below);
        // The highlight alone would not prove that the rooms followed the key press, so the key
        // the grid was read for is compared too.
        QCOMPARE(frm->setup().shownKey(), keyOf(below));
    }
    QVERIFY(f.dialogs.shown.isEmpty());
}

void TestCatalogueWindows::clickOnTheChosenNodeReadsAgain() {
    Fixture f;
    QVERIFY(f.db);
    FrmRoom* frm = f.open();
    clickItem(frm->TV, "root310");
    QCOMPARE(gridRoomIds(frm->RoomList), (QList<qlonglong>{3, 1}));
    // Qt reports no change of current item when the current one is clicked again, so only a
    // reaction to the click itself can bring this row in. Having the highest id, 16 comes first.
    QVERIFY(f.sample.exec("insert into room values (16, '北京二号', '郑一', 6, '', 10)"));
    clickItem(frm->TV, "root310");
    QCOMPARE(gridRoomIds(frm->RoomList), (QList<qlonglong>{16, 3, 1}));
}

void TestCatalogueWindows::closingShowsTheConsoleAndReopeningKeepsTheTree() {
    Fixture f;
    QVERIFY(f.db);
    FrmRoom* frm = f.open();
    clickItem(frm->TV, "root22");
    QVERIFY(frm->close());
    QVERIFY(!frm->isVisible());
    QVERIFY(f.console.isVisible());
    // Closing empties the grid, so any rows seen after the next opening must come from a new read.
    QCOMPARE(frm->RoomList->model()->rowCount(), 0);

    QVERIFY(f.sample.exec("insert into class values (3, '新类别')"));
    QVERIFY(f.sample.exec("insert into room values (20, '新房间', '吴十', 6, '', 10)"));
    // A rebuilt tree would have new items, so the address of the root is kept for comparison.
    QTreeWidgetItem* rootBefore = frm->TV->topLevelItem(0);

    FrmRoom* again = f.open();
    QCOMPARE(again, frm);
    QVERIFY(!f.console.isVisible());
    QVERIFY(frm->isVisible());
    // Same items, no new class: the tree was not rebuilt. The grid was read again, showing all rooms.
    QCOMPARE(frm->TV->topLevelItem(0), rootBefore);
    QCOMPARE(treeLines(frm->TV), kSampleTree);
    // The choice does not survive the closing: root22 was current before, and the root is current
    // now.
    QCOMPARE(keyOf(frm->TV->currentItem()), QStringLiteral("root1"));
    QList<qlonglong> all = SampleCatalogue::allRoomIds();
    all.prepend(20);
    QCOMPARE(gridRoomIds(frm->RoomList), all);
}

void TestCatalogueWindows::closingNeverLeavesTheProgramWithoutAWindow_data() {
    QTest::addColumn<bool>("withConsole");
    QTest::newRow("console shown again") << true;
    QTest::newRow("no console (control)") << false;
}

void TestCatalogueWindows::closingNeverLeavesTheProgramWithoutAWindow() {
    QFETCH(bool, withConsole);
    Fixture f;
    QVERIFY(f.db);
    // Without a console to show, closing the setup window is closing the last one: the check can fail.
    RoomSetupController alone(*f.db, f.dialogs, nullptr);
    RoomSetupController& controller = withConsole ? *f.controller : alone;
    controller.openRoomSetup();
    FrmRoom* frm = controller.roomWindow();
    QVERIFY(frm->isVisible());

    // The program quits when its last window closes, and only inside the event loop.
    QSignalSpy lastClosed(qApp, &QGuiApplication::lastWindowClosed);
    // Both steps run inside the event loop. The exit is queued only after close() has returned, so
    // the loop also ends in the row with a console, where no last window closes.
    QTimer::singleShot(0, frm, [frm] {
        frm->close();
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
    });
    QApplication::exec();
    QCOMPARE(lastClosed.size(), withConsole ? 0 : 1);
    // Opening the setup hid the fixture's console. The controller without a console has no pointer
    // to it and so cannot bring it back.
    QCOMPARE(f.console.isVisible(), withConsole);
}

void TestCatalogueWindows::gridClickOpensRoomInformation() {
    Fixture f;
    QVERIFY(f.db);
    FrmRoom* frm = f.open();
    // The information window does not exist until the first click on a row.
    QVERIFY(!frm->roomInf());
    QTableView* grid = frm->RoomList;
    // Row 1 of all rooms is room 9.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualRect(grid->model()->index(1, 1)).center());
    FrmRoomInf* inf = frm->roomInf();
    QVERIFY(inf);
    QVERIFY(inf->isVisible());
    QCOMPARE(inf->windowTitle(), QStringLiteral("Korvel网络语音聊天系统-房间信息"));
    QCOMPARE(inf->size(), QSize(396, 260));
    QVERIFY(!(inf->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(inf->shownValue(QStringLiteral("房间ID")), QStringLiteral("9"));
    QCOMPARE(inf->shownValue(QStringLiteral("房间名称")), QStringLiteral("孤儿房间"));
    QCOMPARE(inf->shownValue(QStringLiteral("房主")), QStringLiteral("赵六"));
    QCOMPARE(inf->shownValue(QStringLiteral("最高人数")), QStringLiteral("5"));

    // Another row replaces what it shows; closing the setup window leaves it open.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                      grid->visualRect(grid->model()->index(0, 0)).center());
    QCOMPARE(frm->roomInf(), inf);
    QCOMPARE(inf->shownValue(QStringLiteral("房间名称")), QStringLiteral("古典一号"));
    frm->close();
    QVERIFY(inf->isVisible());
    QVERIFY(f.console.isVisible());
}

void TestCatalogueWindows::failingQueryIsShownAndWindowStaysUsable() {
    Fixture f;
    QVERIFY(f.db);
    FrmRoom* frm = f.open();
    QVERIFY(f.dialogs.shown.isEmpty());
    QVERIFY(f.sample.exec("drop table classfather"));

    clickItem(frm->TV, "root21");
    // The click moves the current item and is also a click on it. A count of 1 shows that the two
    // together lead to one read, not two.
    QCOMPARE(f.dialogs.shown.size(), 1);
    const auto box = f.dialogs.shown.first();
    QCOMPARE(box.kind, korvel::ui::TestDialogs::Shown::Message);
    QCOMPARE(box.title, QStringLiteral("提示"));
    // The window is kept on top: a box that is not its own would open behind it.
    QCOMPARE(box.window, static_cast<const QObject*>(frm));
    QVERIFY2(box.text.contains(QStringLiteral("classfather")), qPrintable(box.text));
    QVERIFY2(!box.text.contains(f.sample.password()), qPrintable(box.text));
    // The rows of the previous node must not stay as if they belonged to root21, but the four
    // headings do stay.
    QCOMPARE(frm->RoomList->model()->rowCount(), 0);
    QCOMPARE(frm->RoomList->model()->columnCount(), 4);
    QVERIFY(frm->isVisible());

    // The list of all rooms does not need the dropped table, so the window recovers without
    // another box.
    clickItem(frm->TV, "root1");
    QCOMPARE(gridRoomIds(frm->RoomList), SampleCatalogue::allRoomIds());
    QCOMPARE(f.dialogs.shown.size(), 1);
    QCOMPARE(treeLines(frm->TV), kSampleTree);
    frm->close();
    QVERIFY(f.console.isVisible());
}

void TestCatalogueWindows::treeCutShortIsReadAgainAtTheNextOpening() {
    Fixture f;
    QVERIFY(f.db);
    // Renamed, not dropped, so that the same rows can be put back below.
    QVERIFY(f.sample.exec("alter table classfather rename to classfather_away"));
    FrmRoom* frm = f.open();
    // Reading stops at the first failure, hence one box. The class root21 was already added when
    // its categories failed, and root22 and root25 were never reached.
    QCOMPARE(f.dialogs.shown.size(), 1);
    QCOMPARE(treeLines(frm->TV),
             (QStringList{QStringLiteral("root1 房间列表"), QStringLiteral("  root21 聊天交友")}));
    QCOMPARE(gridRoomIds(frm->RoomList), SampleCatalogue::allRoomIds());
    frm->close();

    QVERIFY(f.sample.exec("alter table classfather_away rename to classfather"));
    f.open();
    QCOMPARE(f.dialogs.shown.size(), 1);
    QCOMPARE(treeLines(frm->TV), kSampleTree);
    QCOMPARE(keyOf(frm->TV->currentItem()), QStringLiteral("root1"));
    clickItem(frm->TV, "root312");
    QCOMPARE(gridRoomIds(frm->RoomList), (QList<qlonglong>{7}));
}

void TestCatalogueWindows::aboutWindow() {
    Fixture f;
    QVERIFY(f.db);
    f.controller->showAbout();
    frmAbout* about = f.controller->aboutWindow();
    QVERIFY(about);
    QVERIFY(about->isVisible());
    QVERIFY(f.console.isVisible());
    QCOMPARE(about->size(), QSize(344, 214));
    const Qt::WindowFlags flags = about->windowFlags();
    QVERIFY(flags & Qt::FramelessWindowHint);
    QVERIFY(flags & Qt::WindowStaysOnTopHint);
    // Qt::Tool shares bits with other window types, so a plain bit test would also pass for an
    // ordinary window. The masked type has to be equal.
    QCOMPARE(flags & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY((about->geometry().center() - about->screen()->availableGeometry().center()).manhattanLength() <=
            2);

    // Its picture: many colours, not a plain fill.
    const QImage picture = about->grab().toImage();
    QSet<QRgb> colours;
    // Every fourth pixel each way is enough: at a pixel ratio of 1 the 344 by 214 window gives 86
    // by 54 samples.
    for (int y = 0; y < picture.height(); y += 4)
        for (int x = 0; x < picture.width(); x += 4)
            colours.insert(picture.pixel(x, y));
    QVERIFY2(colours.size() > 20, qPrintable(QString::number(colours.size())));
    QVERIFY(!frmAbout::titleLine().isEmpty());

    QTest::mouseClick(about, Qt::LeftButton, {}, QPoint(300, 20));
    QVERIFY(!about->isVisible());
    f.controller->showAbout();
    // The click only hid the window, and the second call shows the same object again.
    QCOMPARE(f.controller->aboutWindow(), about);
    QVERIFY(about->isVisible());
}

// Makes a QApplication, which widgets need. The class has Q_OBJECT in a .cpp file, so its
// generated .moc has to be included after it.
QTEST_MAIN(TestCatalogueWindows)
#include "tst_catalogue_windows.moc"
