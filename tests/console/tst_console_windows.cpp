// The console windows over a running server with real loopback clients, on SQLite and on PostgreSQL,
// under the offscreen platform with the dialogs test double.
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Connection.h"
#include "platform/text/CodePage.h"
#include "server/ConnectionTable.h"
#include "server/ManagementServer.h"
#include "server/OperationLog.h"
#include "server/ServiceControl.h"
#include "server/console/Console.h"
#include "server/console/OnlineEntries.h"
#include "server/console/RoomEditor.h"
#include "server/console/RoomList.h"
#include "server/console/UserList.h"
#include "server/console/active.h"
#include "server/console/room_info.h"
#include "server/console/room_setup.h"
#include "server/console/user_setup.h"
#include "server/windows/log_info.h"
#include "server/windows/main_window.h"
#include "tests/support/FreePort.h"
#include "tests/support/ManagementDb.h"
#include "tests/support/Require.h"
#include "tests/support/VoiceClients.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QGlyphRun>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QRawFont>
#include <QSqlError>
#include <QSqlQuery>
#include <QTableView>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QtMath>
#include <memory>
#include <vector>

using namespace korvel::voice;
using korvel::ui::Answer;
using korvel::ui::Buttons;
using Shown = korvel::ui::TestDialogs::Shown;
using Client = korvel::testsupport::VoiceClient;

namespace {

// The console's own schema on the shared PostgreSQL server: no other suite's tables are touched.
constexpr const char* kPgSchema = "korvel_console";

// Typing as the operator does; QTest::keyClicks only knows Latin-1.
void typeText(QLineEdit* edit, const QString& text) {
    // Each QChar goes out as one click event that carries the character as its text, so the box
    // treats it as user input and its maxLength applies. In roomAdd twelve characters are typed
    // this way and ten stay.
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Selects all and deletes it, then types text.
void retype(QLineEdit* edit, const QString& text) {
    // The Delete key is needed for an empty text: selecting alone would leave the old content in
    // the box when nothing is typed over it. roomValidation depends on this for its empty names
    // and maxima.
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    typeText(edit, text);
}

// The clients' received bytes are compared raw, so expected messages with Chinese text have to
// pass through the same encoding as the logins and config.ini do.
QByteArray gbk(const QString& text) {
    return korvel::text::encode(text);
}

} // namespace

// Each test runs once per global data row, on a server, main window and client set of its own that
// init builds and cleanup takes down. A test triggers the windows' own actions and then looks at
// the effects from outside: the boxes recorded in m_dialogs, the bytes a client received, the
// server's log, and the tables as read through a separate database connection. Nothing waits for
// an operator, because answers and input texts are queued before the command that asks for them.
class TestConsoleWindows : public QObject {
    Q_OBJECT

private slots:
    void initTestCase_data();
    void initTestCase();
    void init();
    void cleanup();

    void menuOpensEachWindowOnce();
    void entriesOfConnectedClients();
    void entriesShowAllFourLines_data();
    void entriesShowAllFourLines();
    void reusedIndexShowsNoPreviousUser();
    void listFollowsTimer();
    void kick_data();
    void kick();
    void endConnection_data();
    void endConnection();
    void message_data();
    void message();
    void messageToClosedConnection();
    void broadcast_data();
    void broadcast();
    void closeMic();
    void commandsWithoutFocus();
    void staleEntryIsNotLoggedOutTwice_data();
    void staleEntryIsNotLoggedOutTwice();
    void rightButtonOpensPopmenu();

    void roomGridOrderAndCaptions();
    void roomDetailsFromCurrentRow();
    void roomDetailsBoxesFitTheirText_data();
    void roomDetailsBoxesFitTheirText();
    void roomValidation_data();
    void roomValidation();
    void roomAdd();
    void roomEditSave();
    void roomSaveTargetsLoadedRoom();
    void roomDelete();
    void roomDeleteAfterAddDeletesNothing();
    void roomSaveRefusedKeepsWindow();
    void roomExitAndCloseOfList();
    void roomEmptyTableStillAdds();

    void userListMasksPasswords();
    void logHiddenAndShownAgain();

private:
    bool pg() const { return m_pg; }
    QSqlDatabase peer() const { return QSqlDatabase::database(m_peerName); }
    // Binds are positional and fill the question marks in order. A failed statement is reported as
    // a warning and gives false, so callers that depend on it wrap the call in QVERIFY.
    bool exec(const QString& sql, const QVariantList& binds = {});
    QVariant scalar(const QString& sql, const QVariantList& binds = {});
    bool activeRowExists(const QString& name);
    void insertRoom(int id, const QString& name, int maxNum, int nowNum, const QString& info);
    QList<QVariantList> rooms();

    // The client belongs to m_clients, so the pointer is good until cleanup resets that object. A
    // test may keep using it after the socket has closed.
    Client* connectClient() { return m_clients->connect(m_port); }
    bool login(Client* c, const QString& name, const QString& room);
    bool closedByServer(Client* c) { return m_clients->waitClosed(c); }
    active* openActive();
    // Gives the focus to the entry of c's connection; false when the list has none.
    bool focusEntryOf(active* w, Client* c);
    room_setup* openRooms();
    room_info* openDetails(room_setup* rooms, int row);
    QStringList gridColumn(QTableView* grid, int column) const;

    // Lives as long as the test object, so the SQLite file and config.ini in it outlast a single
    // test. That is why init empties the tables and rewrites the file.
    QTemporaryDir m_dir;
    QString m_sqlitePath;
    // Name of the Qt database connection the test itself uses. It has to be set before exec,
    // scalar or rooms is called, since peer() looks the connection up by this name each time.
    QString m_peerName;
    // The server and the main window are both constructed with a reference to this object. It is
    // therefore created first in init and released last in cleanup.
    std::unique_ptr<korvel::ui::TestDialogs> m_dialogs;
    std::unique_ptr<ManagementServer> m_server;
    std::unique_ptr<korvel::voice::main> m_window;
    // Not owned here. It points at the object installConsole returned for the current window and
    // is cleared once that window is gone.
    Console* m_console = nullptr;
    std::unique_ptr<korvel::testsupport::VoiceClients> m_clients;
    int m_port = 0;
    bool m_pg = false;
};

// Global data: QTest runs this before initTestCase and then repeats the test functions for each
// row. The SQLite path is set here because initTestCase already needs it to open the peer
// connection, and the connection text must name the same file.
void TestConsoleWindows::initTestCase_data() {
    QTest::addColumn<QString>("connectionText");
    QTest::addColumn<bool>("postgres");
    m_sqlitePath = m_dir.filePath(QStringLiteral("voice.db"));
    QTest::newRow("sqlite") << QStringLiteral("Driver=SQLite3;Database=%1\n").arg(m_sqlitePath) << false;
    // The text can be empty when no PostgreSQL server is configured. The row is added all the
    // same, and init is where the empty text is caught.
    QTest::newRow("postgresql") << korvel::testsupport::pgConnectionText(kPgSchema) << true;
}

void TestConsoleWindows::initTestCase() {
    QVERIFY(m_dir.isValid());
    // Opens the test's own connections, one for each database, a single time for the whole run.
    // The call reports failure by returning a text, so an empty string means success.
    const QString error = korvel::testsupport::openManagementPeers(m_sqlitePath, kPgSchema);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestConsoleWindows::init() {
    QFETCH_GLOBAL(QString, connectionText);
    QFETCH_GLOBAL(bool, postgres);
    // m_pg and then m_peerName come first, because the deletes below already go through peer() and
    // would otherwise reach the database of the previous row.
    m_pg = postgres;
    KORVEL_REQUIRE(!(pg() && connectionText.isEmpty()), "KORVEL_TEST_PG is not set");
    m_peerName = pg() ? QStringLiteral("peer-pg") : QStringLiteral("peer-sqlite");
    // The databases outlive a test, so rows left by the previous one are removed here. Later
    // checks count on this, for example those that expect exactly two rooms or an empty room
    // table. A table name cannot be a bound value, hence the text substitution.
    for (const char* table : {"active", "room", "user_info", "cmd"})
        QVERIFY(exec(QStringLiteral("delete from %1").arg(QLatin1String(table))));

    // The server gets this folder as its programFolder, and the file decides which database it
    // works on. Truncate matters because both global rows share the folder. The file is closed
    // before start_up so that its bytes are on disk by then.
    QFile config(m_dir.filePath(QStringLiteral("config.ini")));
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write(gbk(connectionText));
    config.close();

    // The order follows the references: dialogs, then the server that uses them, then the clients
    // and the window that use the server, and the console last because it is installed into the
    // window.
    m_dialogs = std::make_unique<korvel::ui::TestDialogs>();
    ServerOptions options;
    options.programFolder = m_dir.path();
    options.port = korvel::testsupport::freePort();
    QVERIFY(options.port > 0);
    options.bindAddress = QStringLiteral("127.0.0.1");
    m_server = std::make_unique<ManagementServer>(options, *m_dialogs);
    m_clients = std::make_unique<korvel::testsupport::VoiceClients>(*m_server);
    m_window = std::make_unique<korvel::voice::main>(*m_server, *m_dialogs);
    m_console = &installConsole(*m_window, *m_server, *m_dialogs);
    m_window->show();
    // Zero means the server started. On failure the last box the server showed is the best
    // explanation at hand, so its text becomes the failure message.
    const int status = m_server->start_up();
    QVERIFY2(status == 0, m_dialogs->shown.isEmpty() ? "" : qPrintable(m_dialogs->shown.last().text));
    // The port is read back from the running service and not taken from the options, so clients
    // connect to what is really being listened on.
    m_port = m_server->service().listeningPort();
    QVERIFY2(m_port > 0, qPrintable(m_server->log().text()));
    // Boxes shown during start-up are dropped, so that shown.at(0) in a test is the first box of
    // the command under test and size() counts only its boxes.
    m_dialogs->shown.clear();
}

// Reverse of the construction order in init: the clients and the window refer to the server, and
// the server refers to the dialogs. Releasing the server or the dialogs earlier would leave the
// others with dangling references.
void TestConsoleWindows::cleanup() {
    m_clients.reset();
    m_window.reset();
    m_console = nullptr;
    m_server.reset();
    m_dialogs.reset();
}

bool TestConsoleWindows::exec(const QString& sql, const QVariantList& binds) {
    QSqlQuery q(peer());
    if (!q.prepare(sql)) {
        qWarning() << q.lastError().text();
        return false;
    }
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (!q.exec()) {
        qWarning() << sql << q.lastError().text();
        return false;
    }
    return true;
}

// A failed statement and a result without rows both give an invalid QVariant. Callers that convert
// it with toInt then see 0, so activeRowExists reads either case as no row.
QVariant TestConsoleWindows::scalar(const QString& sql, const QVariantList& binds) {
    QSqlQuery q(peer());
    q.prepare(sql);
    for (const QVariant& b : binds)
        q.addBindValue(b);
    if (!q.exec() || !q.next()) return {};
    return q.value(0);
}

bool TestConsoleWindows::activeRowExists(const QString& name) {
    return scalar(QStringLiteral("select count(*) from active where name=?"), {name}).toInt() > 0;
}

void TestConsoleWindows::insertRoom(int id, const QString& name, int maxNum, int nowNum,
                                    const QString& info) {
    // Rooms get chosen numbers so that tests can name them. On PostgreSQL the sequence is then
    // moved to the highest one: after rooms 30, 5 and 12 it stands at 30 and the next generated
    // number is 31. Without that step it would still count from its old position and could hand
    // out a number in use.
    QVERIFY(exec(
        QStringLiteral("insert into room (room_id,room_name,max_num,now_num,room_info) values (?,?,?,?,?)"),
        {id, name, maxNum, nowNum, info}));
    // Rows given their own numbers leave the serial behind; the next added room must not collide.
    if (pg())
        QVERIFY(exec(QStringLiteral(
            "select setval(pg_get_serial_sequence('room','room_id'), (select max(room_id) from room))")));
}

// Ordering by room_id gives each room a predictable position. Every value is converted to int or
// QString, since the two drivers may deliver different types and the lists are compared with
// QCOMPARE. A failed query gives an empty list.
QList<QVariantList> TestConsoleWindows::rooms() {
    QList<QVariantList> rows;
    QSqlQuery q(peer());
    if (!q.exec(
            QStringLiteral("select room_id,room_name,max_num,now_num,room_info from room order by room_id")))
        return rows;
    while (q.next())
        rows.append({q.value(0).toInt(), q.value(1).toString(), q.value(2).toInt(), q.value(3).toInt(),
                     q.value(4).toString()});
    return rows;
}

bool TestConsoleWindows::login(Client* c, const QString& name, const QString& room) {
    // A client whose index is negative has no entry in the connection table, so there is no record
    // to wait for below.
    if (c->index < 0) return false;
    const QString text = QStringLiteral("#USERLOGIN#%1#10.0.0.%2#%3#%4")
                             .arg(name)
                             .arg(c->index + 1)
                             .arg(4000 + c->index)
                             .arg(room);
    c->socket->write(gbk(text));
    c->socket->flush();
    // The login is handled in one turn: once the record holds the name, its row is written too.
    return QTest::qWaitFor([&] { return m_server->table().record(c->index).name == name; });
}

// Goes through the menu action as the operator does, so it covers both making the window and
// bringing back one that is already open.
active* TestConsoleWindows::openActive() {
    m_window->onlineAction()->trigger();
    return m_console->activeWindow();
}

bool TestConsoleWindows::focusEntryOf(active* w, Client* c) {
    // Builds the text the entry should have from the record as it is now and looks for an exact
    // match. The list must therefore have been filled after the login, and this has to be called
    // before the client leaves. The text contains the index, so two clients with equal names still
    // differ.
    const QString text = onlineEntryText(m_server->table().record(c->index), c->index);
    for (int row = 0; row < w->List1()->count(); ++row)
        if (w->List1()->item(row)->text() == text) {
            // The per-user commands work on the list's current item, so making the row current is
            // all a test has to do to choose their target.
            w->List1()->setCurrentRow(row);
            return true;
        }
    return false;
}

room_setup* TestConsoleWindows::openRooms() {
    m_console->roomSetupAction()->trigger();
    return m_console->roomSetupWindow();
}

// Reaches the window by mouse events on a real cell, so the row must exist and be laid out inside
// the viewport. With an empty table there is no such cell, which is why roomEmptyTableStillAdds
// clicks at a fixed point.
room_info* TestConsoleWindows::openDetails(room_setup* rooms, int row) {
    QTableView* grid = rooms->room_gd();
    const QRect cell = grid->visualRect(grid->model()->index(row, 1));
    // A double-click in a cell first makes its row current, as the grid's click would.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, cell.center());
    // This may be a window that was open before the double-click and still shows another room.
    // roomDetailsFromCurrentRow relies on getting the same pointer back.
    return rooms->details();
}

QStringList TestConsoleWindows::gridColumn(QTableView* grid, int column) const {
    QStringList values;
    for (int row = 0; row < grid->model()->rowCount(); ++row)
        values << grid->model()->index(row, column).data().toString();
    return values;
}

// ---- menu ----

void TestConsoleWindows::menuOpensEachWindowOnce() {
    const QList<QAction*> manage = m_window->manageMenu()->actions();
    QStringList texts;
    for (QAction* a : manage)
        texts << a->text();
    // The comparison covers the order of the entries as well as their texts, so inserting or
    // moving a menu item has to be reflected here.
    QCOMPARE(texts, (QStringList{"用户管理", "在线管理", "房间设置", "操作日志"}));
    QCOMPARE(m_console->roomSetupAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_R));

    active* online = openActive();
    QVERIFY(online);
    QCOMPARE(online->windowTitle(), QStringLiteral("在线名单"));
    // Restored, each window has its size in twips at 96 dpi (4680 by 3195 twips).
    online->showNormal();
    // At 96 dpi a pixel is 15 twips, so 4680 / 15 = 312 and 3195 / 15 = 213. showNormal comes
    // first because the size of a maximized window would be that of the MDI area.
    QCOMPARE(online->size(), QSize(312, 213));
    QCOMPARE(online->mdiArea(), m_window->mdiArea());
    QVERIFY(online->isVisible());
    room_setup* roomsWindow = openRooms();
    QVERIFY(roomsWindow);
    QCOMPARE(roomsWindow->windowTitle(), QStringLiteral("房间设置"));
    roomsWindow->showNormal();
    QCOMPARE(roomsWindow->size(), QSize(514, 348));
    // The grid follows its window's size.
    const QSize grid = roomsWindow->room_gd()->size();
    // Growing the window by 60 by 40 must grow the grid by exactly as much. Comparing the
    // differences keeps the check independent of the frame and margins around the grid.
    roomsWindow->resize(roomsWindow->size() + QSize(60, 40));
    QCOMPARE(roomsWindow->room_gd()->size(), grid + QSize(60, 40));
    m_window->userManagementAction()->trigger();
    user_setup* users = m_console->userSetupWindow();
    QVERIFY(users);
    QCOMPARE(users->windowTitle(), QStringLiteral("用户管理"));
    QVERIFY(users->isMaximized());

    // A later choice shows the same window again; after closing, a new one is made.
    QCOMPARE(openActive(), online);
    QCOMPARE(openRooms(), roomsWindow);
    // The QPointer turns null when the window object is destroyed, which tells destruction from
    // mere hiding. Deletion after close may wait for the event loop, so the check is repeated
    // until it holds.
    QPointer<active> gone(online);
    online->close();
    QTRY_VERIFY(!gone);
    active* again = openActive();
    QVERIFY(again);
    // The window made after the close must have a running timer of its own, otherwise its list
    // would stay at the first state it showed.
    QVERIFY(again->Timer1()->isActive());
    QCOMPARE(again->Timer1()->interval(), 5000);
}

// ---- online users ----

void TestConsoleWindows::entriesOfConnectedClients() {
    Client* a = connectClient();
    QVERIFY(login(a, QStringLiteral("张三"), QStringLiteral("5")));
    Client* b = connectClient();
    QVERIFY(login(b, QStringLiteral("李四"), QStringLiteral("7")));
    // A connection without a login still takes an index and an entry. The entry shows empty
    // fields, and the index is the only thing that identifies it.
    Client* quiet = connectClient(); // connected, never logged in
    QVERIFY(quiet->index >= 0);
    // The list is expected in index order, so this makes sure that rows 0, 1 and 2 below belong to
    // a, b and quiet.
    QVERIFY(a->index < b->index && b->index < quiet->index);

    active* w = openActive();
    QListWidget* list = w->List1();
    QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    QCOMPARE(list->count(), 3);
    // Filling the first four places in one call keeps a value from being taken for a placeholder,
    // and the index then goes into the remaining %5. It is appended without padding: index 0 gives
    // KV-00000 and index 12 would give KV-000012. The colon after IP is the full-width one and the
    // others are ASCII, which matters because the comparison is exact.
    const auto expected = [](const QString& name, const QString& ip, const QString& port, const QString& room,
                             int index) {
        return QStringLiteral("用户名:%1\nIP：%2:%3\n所在房间:%4\nSOCKET:KV-0000%5")
            .arg(name, ip, port, room)
            .arg(index);
    };
    QCOMPARE(list->item(0)->text(),
             expected(QStringLiteral("张三"), QStringLiteral("10.0.0.%1").arg(a->index + 1),
                      QString::number(4000 + a->index), QStringLiteral("5"), a->index));
    QCOMPARE(list->item(1)->text(),
             expected(QStringLiteral("李四"), QStringLiteral("10.0.0.%1").arg(b->index + 1),
                      QString::number(4000 + b->index), QStringLiteral("7"), b->index));
    QCOMPARE(list->item(2)->text(), expected({}, {}, {}, {}, quiet->index));
    // entryIndex is the way back from an entry's text to the connection. It has to work for the
    // entry without a name too, since only the last line is filled there.
    for (int row = 0; row < 3; ++row)
        QCOMPARE(entryIndex(list->item(row)->text()),
                 std::optional<int>((QList<int>{a->index, b->index, quiet->index}).at(row)));
}

namespace {

// The desktop's font for one test: 12 pixels is 9 points at 96 dpi, 18 pixels 9 points at 144 dpi.
class DesktopFont {
public:
    // Sets the application-wide font, which also reaches widgets that already exist, such as the
    // main window from init. The size 0 leaves the font alone, and the destructor may then restore
    // the saved one without effect.
    explicit DesktopFont(int pixels) : m_saved(QApplication::font()) {
        if (pixels == 0) return;
        QFont f = m_saved;
        f.setPixelSize(pixels);
        QApplication::setFont(f);
    }
    // Restoring in the destructor also covers a test that returns early, as a failing QVERIFY
    // makes it do. Otherwise the large font would carry over into the next test.
    ~DesktopFont() { QApplication::setFont(m_saved); }

private:
    QFont m_saved;
};

// How high the lines are as drawn: a line takes the height of the tallest font its glyphs come from, and
// Chinese glyphs often come from a fallback font taller than the list's own.
int drawnHeight(const QStringList& lines, const QFont& font) {
    // Each line is laid out by itself, and its height is the larger of the font's own height and
    // the tallest font among its glyph runs, rounded up. If the font is 14 high and a fallback
    // font for Chinese needs 17.2, a line counts 18 and four such lines need 72. Font metrics of
    // the list's font alone would give only 56.
    int height = 0;
    for (const QString& line : lines) {
        QTextLayout layout(line, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        qreal tallest = QFontMetricsF(font).height();
        for (const QGlyphRun& run : layout.glyphRuns())
            tallest = qMax(tallest, run.rawFont().ascent() + run.rawFont().descent());
        height += qCeil(tallest);
    }
    return height;
}

// From the first to the last row with dark text in `area` of the picture; 0 when there is none.
int inkSpan(const QImage& picture, const QRect& area) {
    // Scans the rows of the area, clipped to the picture. A row counts as text once one pixel is
    // darker than gray 110 of 255, which leaves out a light background. Gaps between lines are
    // included in the result: text from row 10 to row 40 spans 31.
    int first = -1, last = -1;
    for (int y = area.top(); y <= area.bottom() && y < picture.height(); ++y)
        for (int x = area.left(); x <= area.right() && x < picture.width(); ++x)
            if (qGray(picture.pixel(x, y)) < 110) {
                if (first < 0) first = y;
                last = y;
                // One dark pixel settles the row. The break leaves only the inner loop, so the
                // scan goes on with the next row.
                break;
            }
    return first < 0 ? 0 : last - first + 1;
}

// Shared by both tests that depend on the font, so they cover the same sizes. Each reads the
// column by the name "pixels" and hands the value to DesktopFont.
void fontSizes() {
    QTest::addColumn<int>("pixels"); // 0: the platform's own font
    QTest::newRow("platform font") << 0;
    QTest::newRow("9 pt at 96 dpi") << 12;
    QTest::newRow("9 pt at 144 dpi") << 18;
    QTest::newRow("large desktop font") << 26;
}

} // namespace

void TestConsoleWindows::entriesShowAllFourLines_data() {
    fontSizes();
}

// The fourth line is the connection index the operator's queued commands need.
void TestConsoleWindows::entriesShowAllFourLines() {
    QFETCH(int, pixels);
    // Declared before the list window is opened, so the entries are measured with this font from
    // the start, and kept until the test returns.
    DesktopFont font(pixels);
    Client* a = connectClient();
    QVERIFY(login(a, QStringLiteral("张三"), QStringLiteral("5")));
    Client* b = connectClient();
    QVERIFY(login(b, QStringLiteral("李四"), QStringLiteral("7")));
    active* w = openActive();
    QListWidget* list = w->List1();
    QCOMPARE(list->count(), 2);
    const QFontMetrics fm(list->font());
    for (int row = 0; row < list->count(); ++row) {
        const QRect r = list->visualItemRect(list->item(row));
        const QStringList lines = list->item(row)->text().split(u'\n');
        QCOMPARE(lines.size(), 4);
        // The needed height comes from the text as it is laid out, not from a fixed number, so the
        // check holds for whatever fonts the machine offers.
        const int needed = drawnHeight(lines, list->font());
        QVERIFY2(r.height() >= needed,
                 qPrintable(QStringLiteral("entry %1 is %2 high, its four lines need %3")
                                .arg(row)
                                .arg(r.height())
                                .arg(needed)));
        for (const QString& line : lines)
            QVERIFY(r.width() >= fm.horizontalAdvance(line));
    }
    // What is drawn: four lines of text in every entry, none cut off.
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Four lines span three line pitches and a glyph; three lines, the last one cut to "...", about one
    // pitch less.
    const QImage picture = list->viewport()->grab().toImage();
    // The loop below skips entries that are not fully in sight. Requiring the first one to be
    // visible makes sure that at least one entry is really examined.
    QVERIFY(list->viewport()->rect().contains(list->visualItemRect(list->item(0))));
    for (int row = 0; row < list->count(); ++row) {
        const QRect r = list->visualItemRect(list->item(row));
        if (!list->viewport()->rect().contains(r)) continue; // scrolled out of sight with a large font
        // The average line height of this entry serves as the distance between its lines, which
        // lets one threshold work for all font sizes.
        const qreal pitch = drawnHeight(list->item(row)->text().split(u'\n'), list->font()) / 4.0;
        const int span = inkSpan(picture, r);
        QVERIFY2(span > 3.2 * pitch,
                 qPrintable(QStringLiteral("text of entry %1 spans %2 pixels, lines are %3 apart")
                                .arg(row)
                                .arg(span)
                                .arg(pitch)));
    }
    // The second entry starts below the whole first one.
    QVERIFY(list->visualItemRect(list->item(1)).top() >= list->visualItemRect(list->item(0)).bottom());
    // A refresh keeps the size.
    w->refresh_list();
    // Refreshing replaces the content of the list, so the entry is looked up again here and its
    // height is measured afresh.
    QVERIFY(list->visualItemRect(list->item(0)).height() >=
            drawnHeight(list->item(0)->text().split(u'\n'), list->font()));
}

void TestConsoleWindows::reusedIndexShowsNoPreviousUser() {
    Client* a = connectClient();
    QVERIFY(login(a, QStringLiteral("王五"), QStringLiteral("9")));
    const int index = a->index;
    a->socket->disconnectFromHost();
    // The index becomes free only after the server has handled the disconnect. Connecting the next
    // client sooner could give it another index, and the test would prove nothing.
    QTRY_VERIFY(!m_server->table().isConnected(index));
    Client* next = connectClient();
    QCOMPARE(next->index, index);

    // The newcomer has not logged in: the operator must not see the previous user on its entry.
    active* w = openActive();
    QCOMPARE(w->List1()->count(), 1);
    const QString entry = w->List1()->item(0)->text();
    // A line break directly after the label means the name is empty. Together with the end of the
    // text this shows that neither the name nor the room of the earlier user is left in the
    // record.
    QVERIFY2(entry.startsWith(QStringLiteral("用户名:\n")), qPrintable(entry));
    QVERIFY2(entry.endsWith(QStringLiteral("所在房间:\nSOCKET:KV-0000%1").arg(index)), qPrintable(entry));
}

void TestConsoleWindows::listFollowsTimer() {
    Client* a = connectClient();
    QVERIFY(login(a, QStringLiteral("张三"), QStringLiteral("5")));
    active* w = openActive();
    QCOMPARE(w->List1()->count(), 1);
    w->List1()->setCurrentRow(0);

    Client* b = connectClient();
    QVERIFY(login(b, QStringLiteral("李四"), QStringLiteral("5")));
    a->socket->disconnectFromHost();
    // The server's table has to have changed before the list is examined, otherwise an unchanged
    // list would say nothing about whether it waits for the timer.
    QTRY_VERIFY(!m_server->table().isConnected(a->index));
    // Until the tick the list still shows what it showed.
    QCOMPARE(w->List1()->count(), 1);
    // One user left and one came, so the count is 1 before and after the refresh. Only the name
    // tells the old state from the new one.
    QVERIFY(w->List1()->item(0)->text().startsWith(QStringLiteral("用户名:张三")));
    // Driven from here instead of waiting five seconds.
    w->Timer1()->setInterval(1);
    QTRY_VERIFY(w->List1()->count() == 1 &&
                w->List1()->item(0)->text().startsWith(QStringLiteral("用户名:李四")));
    // The refresh drops the operator's selection.
    QVERIFY(!w->List1()->currentItem());
}

void TestConsoleWindows::kick_data() {
    QTest::addColumn<Answer>("confirm");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<bool>("kicked");
    // A reason is queued even though the kick is cancelled. It must stay unused, which kick checks
    // by expecting a single box.
    QTest::newRow("cancel") << Answer::Cancel << QStringLiteral("不用") << false;
    // The reason contains the separator character of the protocol, so this row also shows that a #
    // within the text reaches the client unchanged.
    QTest::newRow("with reason") << Answer::Ok << QStringLiteral("请文明发言 #1") << true;
    QTest::newRow("without reason") << Answer::Ok << QString() << true;
}

void TestConsoleWindows::kick() {
    QFETCH(Answer, confirm);
    QFETCH(QString, reason);
    QFETCH(bool, kicked);
    Client* c = connectClient();
    QVERIFY(login(c, QStringLiteral("张三"), QStringLiteral("5")));
    QVERIFY(activeRowExists(QStringLiteral("张三")));
    active* w = openActive();
    QVERIFY(focusEntryOf(w, c));
    // Taken after the login, which may have added log entries of its own. Later checks look only
    // at the difference.
    const int entries = m_server->log().count();

    // Answers and inputs are queued before the trigger because the command asks for them while it
    // runs. By the time trigger() returns, the boxes are already recorded.
    m_dialogs->queueAnswer(confirm);
    m_dialogs->queueInput(reason);
    w->popmenukick()->trigger();

    QCOMPARE(m_dialogs->shown.at(0).kind, Shown::Message);
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("确实提出该用户吗？"));
    QCOMPARE(m_dialogs->shown.at(0).title, QStringLiteral("提示"));
    QCOMPARE(m_dialogs->shown.at(0).buttons, Buttons::OkCancel);
    if (!kicked) {
        QCOMPARE(m_dialogs->shown.size(), 1);
        // Nothing should arrive or close, and that cannot be waited for as a condition. A short
        // spell of the event loop gives an unwanted message or disconnect the chance to show
        // itself.
        QTest::qWait(50);
        QCOMPARE(c->socket->state(), QAbstractSocket::ConnectedState);
        QVERIFY(c->received.isEmpty());
        QCOMPARE(m_server->log().count(), entries);
        QVERIFY(activeRowExists(QStringLiteral("张三")));
        return;
    }
    QCOMPARE(m_dialogs->shown.size(), 2);
    QCOMPARE(m_dialogs->shown.at(1).kind, Shown::Input);
    QCOMPARE(m_dialogs->shown.at(1).text, QStringLiteral("请输入踢人理由："));
    QCOMPARE(m_dialogs->shown.at(1).title, QStringLiteral("提示"));
    // The remaining checks rely on the connection having ended: by then the bytes sent ahead of
    // the close have been received and can be compared in full.
    QVERIFY(closedByServer(c));
    // An empty reason does not stop the kick; the connection is then closed without any message.
    // With a reason the text must arrive before the close, so it may not be lost with the socket.
    QCOMPARE(c->received, reason.isEmpty() ? QByteArray() : gbk(QStringLiteral("#MSG#") + reason));
    QCOMPARE(m_server->log().count(), entries + 1);
    // Entry 0 is the newest one. Together with the count going up by one, this shows that the kick
    // logged one logout and that it names the right user.
    QVERIFY(m_server->log().entry(0).startsWith(QStringLiteral("用户：张三\n")));
    QVERIFY(m_server->log().entry(0).contains(QStringLiteral("\n退出聊天室(")));
    QVERIFY(!activeRowExists(QStringLiteral("张三")));
}

void TestConsoleWindows::endConnection_data() {
    QTest::addColumn<Answer>("confirm");
    QTest::newRow("ok") << Answer::Ok;
    QTest::newRow("cancel") << Answer::Cancel;
}

void TestConsoleWindows::endConnection() {
    QFETCH(Answer, confirm);
    Client* c = connectClient();
    QVERIFY(login(c, QStringLiteral("李四"), QStringLiteral("7")));
    active* w = openActive();
    QVERIFY(focusEntryOf(w, c));
    const int entries = m_server->log().count();

    m_dialogs->queueAnswer(confirm);
    w->popmenuclose()->trigger();
    // Unlike the kick, this command asks no reason, so there is one box in both rows and the
    // client gets no bytes before the close.
    QCOMPARE(m_dialogs->shown.size(), 1);
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("确实强制端开此连接吗？"));
    QCOMPARE(m_dialogs->shown.at(0).title, QStringLiteral("提示"));
    QCOMPARE(m_dialogs->shown.at(0).buttons, Buttons::OkCancel);
    if (confirm == Answer::Ok) {
        QVERIFY(closedByServer(c));
        QVERIFY(c->received.isEmpty());
        QCOMPARE(m_server->log().count(), entries + 1);
        QVERIFY(m_server->log().entry(0).contains(QStringLiteral("退出聊天室")));
        QVERIFY(!activeRowExists(QStringLiteral("李四")));
    } else {
        QTest::qWait(50);
        QCOMPARE(c->socket->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(m_server->log().count(), entries);
        QVERIFY(activeRowExists(QStringLiteral("李四")));
    }
}

void TestConsoleWindows::message_data() {
    QTest::addColumn<QString>("text"); // empty: the operator cancelled the box
    QTest::newRow("text") << QStringLiteral("五分钟后维护 #提示#");
    QTest::newRow("cancel") << QString();
}

void TestConsoleWindows::message() {
    QFETCH(QString, text);
    Client* c = connectClient();
    QVERIFY(login(c, QStringLiteral("张三"), QStringLiteral("5")));
    // The second client is in the same room as the first, so a message sent to the room instead of
    // the chosen connection would reach it and be noticed.
    Client* other = connectClient();
    QVERIFY(login(other, QStringLiteral("李四"), QStringLiteral("5")));
    active* w = openActive();
    QVERIFY(focusEntryOf(w, c));

    m_dialogs->queueInput(text);
    w->popmenumsg()->trigger();
    QCOMPARE(m_dialogs->shown.size(), 1);
    QCOMPARE(m_dialogs->shown.at(0).kind, Shown::Input);
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("请输入广播内容："));
    QCOMPARE(m_dialogs->shown.at(0).title, QStringLiteral("广播"));
    if (text.isEmpty()) {
        QTest::qWait(50);
        QVERIFY(c->received.isEmpty());
    } else {
        const QByteArray wire = gbk(QStringLiteral("#MSG#") + text);
        QTRY_COMPARE(c->received, wire);
    }
    // Leaves time for a stray copy to reach the other client before its buffer is declared empty.
    QTest::qWait(20);
    QVERIFY(other->received.isEmpty());
    QCOMPARE(c->socket->state(), QAbstractSocket::ConnectedState);
}

void TestConsoleWindows::messageToClosedConnection() {
    Client* c = connectClient();
    QVERIFY(login(c, QStringLiteral("张三"), QStringLiteral("5")));
    active* w = openActive();
    QVERIFY(focusEntryOf(w, c));
    const int index = c->index;
    c->socket->disconnectFromHost();
    // The list is not refreshed after this, so its current entry now names a connection that has
    // ended. That is the state an operator can meet between two timer ticks.
    QTRY_VERIFY(!m_server->table().isConnected(index));

    m_dialogs->queueInput(QStringLiteral("你好"));
    w->popmenumsg()->trigger();
    // The text is still asked for, and the failure is reported in a second box afterwards. The
    // expected order is therefore input first, then message.
    QCOMPARE(m_dialogs->shown.size(), 2);
    QCOMPARE(m_dialogs->shown.at(1).kind, Shown::Message);
    QCOMPARE(m_dialogs->shown.at(1).text, QStringLiteral("对方并未连接，请重试！"));
    QCOMPARE(m_dialogs->shown.at(1).title, QStringLiteral("提示"));
    QCOMPARE(m_dialogs->shown.at(1).buttons, Buttons::Ok);
    // Both boxes belong to the window whose command showed them.
    QCOMPARE(m_dialogs->shown.at(0).window, static_cast<const QObject*>(w));
    QCOMPARE(m_dialogs->shown.at(1).window, static_cast<const QObject*>(w));
    QVERIFY(c->received.isEmpty());
}

void TestConsoleWindows::broadcast_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("text") << QStringLiteral("全体注意");
    QTest::newRow("empty") << QString();
}

void TestConsoleWindows::broadcast() {
    QFETCH(QString, text);
    // Two users in different rooms and a connection without a login: receiving the text must
    // depend on neither the room nor the login.
    Client* a = connectClient();
    QVERIFY(login(a, QStringLiteral("张三"), QStringLiteral("5")));
    Client* b = connectClient();
    QVERIFY(login(b, QStringLiteral("李四"), QStringLiteral("9")));
    Client* quiet = connectClient();
    QVERIFY(quiet->index >= 0);
    active* w = openActive();
    // No entry needed: a broadcast goes to everybody.
    w->refresh_list();
    QVERIFY(!w->List1()->currentItem());

    m_dialogs->queueInput(text);
    w->popmenubc()->trigger();
    QCOMPARE(m_dialogs->shown.at(0).kind, Shown::Input);
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("请输入广播内容："));
    QCOMPARE(m_dialogs->shown.at(0).title, QStringLiteral("广播"));
    // An empty input counts as a cancel: there is no success box and nothing is sent, not even the
    // bare #BC# prefix.
    if (text.isEmpty()) {
        QCOMPARE(m_dialogs->shown.size(), 1);
        QTest::qWait(50);
        for (Client* c : {a, b, quiet})
            QVERIFY(c->received.isEmpty());
        return;
    }
    QCOMPARE(m_dialogs->shown.size(), 2);
    QCOMPARE(m_dialogs->shown.at(1).text, QStringLiteral("发送广播信号成功！"));
    QCOMPARE(m_dialogs->shown.at(1).title, QStringLiteral("提示"));
    QCOMPARE(m_dialogs->shown.at(1).window, static_cast<const QObject*>(w));
    // Broadcasts carry #BC# where a message to a single user carries #MSG#, so a client can tell
    // the two apart.
    const QByteArray wire = gbk(QStringLiteral("#BC#") + text);
    for (Client* c : {a, b, quiet})
        QTRY_COMPARE(c->received, wire);
}

void TestConsoleWindows::closeMic() {
    Client* c = connectClient();
    QVERIFY(login(c, QStringLiteral("张三"), QStringLiteral("5")));
    Client* other = connectClient();
    QVERIFY(login(other, QStringLiteral("李四"), QStringLiteral("5")));
    active* w = openActive();
    QVERIFY(focusEntryOf(w, c));
    w->popmenuclosemic()->trigger();
    // The whole buffer must equal this one command, which carries no text. The operator is not
    // asked anything either, so no box may have appeared.
    QTRY_COMPARE(c->received, QByteArray("#CLOSEMIC#"));
    QVERIFY(m_dialogs->shown.isEmpty());
    QTest::qWait(20);
    QVERIFY(other->received.isEmpty());
}

void TestConsoleWindows::commandsWithoutFocus() {
    Client* c = connectClient();
    QVERIFY(login(c, QStringLiteral("张三"), QStringLiteral("5")));
    active* w = openActive();
    QCOMPARE(w->List1()->count(), 1);
    w->List1()->setCurrentRow(0);
    // The refresh drops the focus, as it does every five seconds.
    w->refresh_list();
    QVERIFY(!w->List1()->currentItem());
    const int entries = m_server->log().count();
    // The broadcast is left out of this list because it needs no entry. The other four must stop
    // before they ask anything, since no answer is queued and there is no user to apply one to.
    for (QAction* command : {w->popmenukick(), w->popmenuclose(), w->popmenumsg(), w->popmenuclosemic()})
        command->trigger();
    QVERIFY(m_dialogs->shown.isEmpty());
    QTest::qWait(50);
    QVERIFY(c->received.isEmpty());
    QCOMPARE(c->socket->state(), QAbstractSocket::ConnectedState);
    QCOMPARE(m_server->log().count(), entries);
}

void TestConsoleWindows::staleEntryIsNotLoggedOutTwice_data() {
    QTest::addColumn<bool>("kick"); // else "结 束"
    QTest::newRow("kick") << true;
    QTest::newRow("end connection") << false;
}

void TestConsoleWindows::staleEntryIsNotLoggedOutTwice() {
    QFETCH(bool, kick);
    // The first client exists to hold the lower index. If it has 0, the user under test gets 1,
    // and once both have left, the next connection gets 0 again.
    Client* first = connectClient();
    QVERIFY(login(first, QStringLiteral("甲"), QStringLiteral("5")));
    Client* zhao = connectClient();
    QVERIFY(login(zhao, QStringLiteral("赵六"), QStringLiteral("5")));
    active* w = openActive();
    QVERIFY(focusEntryOf(w, zhao));
    const int staleIndex = zhao->index;

    // Both leave; 赵六 comes back at once on the lower index, before the list is refreshed.
    first->socket->disconnectFromHost();
    zhao->socket->disconnectFromHost();
    // Both indexes have to be free before the user reconnects. If only the higher one were free,
    // the user would return to the very index the old entry names, and the entry would no longer
    // be stale.
    QTRY_VERIFY(!m_server->table().isConnected(first->index) && !m_server->table().isConnected(staleIndex));
    Client* back = connectClient();
    QCOMPARE(back->index, first->index);
    QVERIFY(login(back, QStringLiteral("赵六"), QStringLiteral("5")));
    // The same name now has a row again, written by the second login. A logout carried out for the
    // old entry by name would remove exactly this row.
    QVERIFY(activeRowExists(QStringLiteral("赵六")));
    const int entries = m_server->log().count();

    m_dialogs->queueAnswer(Answer::Ok);
    if (kick) {
        m_dialogs->queueInput(QStringLiteral("理由"));
        w->popmenukick()->trigger();
    } else {
        w->popmenuclose()->trigger();
    }
    // The last box is examined because the two rows show different numbers of them: a kick asks
    // for confirmation and a reason, ending a connection only for confirmation.
    QCOMPARE(m_dialogs->shown.last().text, QStringLiteral("对方并未连接，请重试！"));
    QCOMPARE(m_dialogs->shown.last().title, QStringLiteral("提示"));
    // No second logout: the returning user keeps the row, the log gets no entry.
    QVERIFY(activeRowExists(QStringLiteral("赵六")));
    QCOMPARE(m_server->log().count(), entries);
    QTest::qWait(50);
    QCOMPARE(back->socket->state(), QAbstractSocket::ConnectedState);
    QVERIFY(back->received.isEmpty());
}

void TestConsoleWindows::rightButtonOpensPopmenu() {
    Client* a = connectClient();
    QVERIFY(login(a, QStringLiteral("张三"), QStringLiteral("5")));
    Client* b = connectClient();
    QVERIFY(login(b, QStringLiteral("李四"), QStringLiteral("5")));
    active* w = openActive();
    // Maximized, the list has room for both entries, so the click points computed below lie inside
    // the viewport.
    w->showMaximized();
    QStringList entries;
    for (QAction* a : w->popmenu()->actions())
        entries << a->text();
    QCOMPARE(entries, (QStringList{"踢 出", "结 束", "消 息", "广 播", "断 麦"}));

    QListWidget* list = w->List1();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // The left click makes row 0 current. Only then does finding row 1 current after the right
    // click prove that the right button moved it.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    QVERIFY(!w->popmenu()->isVisible());
    QTest::mouseClick(list->viewport(), Qt::RightButton, {}, list->visualItemRect(list->item(1)).center());
    QTRY_VERIFY(w->popmenu()->isVisible());
    // The command acts on the entry under the pointer.
    QCOMPARE(list->currentRow(), 1);
    // Closes the popup, which would otherwise still be open when cleanup destroys the window.
    w->popmenu()->hide();
}

// ---- room editor ----

void TestConsoleWindows::roomGridOrderAndCaptions() {
    // The rooms are inserted out of order on purpose. Sorting by number gives 5, 12, 30, while
    // insertion order would give 30, 5, 12 and a text sort 12, 30, 5.
    insertRoom(30, QStringLiteral("三十号"), 50, 2, QStringLiteral("c"));
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    insertRoom(12, QStringLiteral("十二号"), 20, 1, QStringLiteral("b"));
    room_setup* w = openRooms();
    QTableView* grid = w->room_gd();
    QStringList captions;
    for (int c = 0; c < grid->model()->columnCount(); ++c)
        captions << grid->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(captions, (QStringList{"房间号", "房间名", "最大人数", "现有人数", "房间信息"}));
    QCOMPARE(gridColumn(grid, 0), (QStringList{"5", "12", "30"}));
    QCOMPARE(gridColumn(grid, 1), (QStringList{"五号", "十二号", "三十号"}));
    QCOMPARE(gridColumn(grid, 3), (QStringList{"0", "1", "2"}));
    QCOMPARE(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
    // The first row is current when the list opens.
    QCOMPARE(w->list().currentRow(), 0);
    QCOMPARE(grid->currentIndex().row(), 0);
}

void TestConsoleWindows::roomDetailsFromCurrentRow() {
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    insertRoom(12, QStringLiteral("  聊天室  "), 20, 3, QStringLiteral("  说明  "));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 1);
    QVERIFY(info);
    QCOMPARE(info->windowTitle(), QStringLiteral("房间信息"));
    QVERIFY(!info->isMaximized());
    // The name loses the blanks around it but the description keeps them, as the last check of
    // this group shows. Code that compares or saves these texts has to expect that difference.
    QCOMPARE(info->room_name()->text(), QStringLiteral("聊天室"));
    QCOMPARE(info->room_id()->text(), QStringLiteral("12"));
    QCOMPARE(info->max_num()->text(), QStringLiteral("20"));
    QCOMPARE(info->now_num()->text(), QStringLiteral("3"));
    QCOMPARE(info->room_info_box()->text(), QStringLiteral("  说明  "));
    QVERIFY(info->room_id()->isReadOnly() && info->now_num()->isReadOnly());
    QCOMPARE(info->room_name()->maxLength(), 10);
    QCOMPARE(info->max_num()->maxLength(), 3);
    QCOMPARE(info->room_info_box()->maxLength(), 100);
    QVERIFY(info->addnew()->isEnabled());
    QVERIFY(!(info->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
    // Equal minimum and maximum sizes mean the window cannot be resized, which fits the missing
    // minimize and maximize buttons checked above.
    QCOMPARE(info->minimumSize(), info->maximumSize());
    // It stays where it was opened.
    const QPoint place = info->pos();
    info->move(place + QPoint(40, 30));
    QCOMPARE(info->pos(), place);

    // A second double-click only brings it to the front: what was typed stays.
    typeText(info->room_name(), QStringLiteral("X"));
    // The double-click goes to the first row, yet the window keeps room 12 with the typed X. The
    // grid's current row and the room being edited can therefore differ, which
    // roomSaveTargetsLoadedRoom takes up.
    QCOMPARE(openDetails(rooms, 0), info);
    QCOMPARE(info->room_name()->text(), QStringLiteral("聊天室X"));
    QCOMPARE(info->room_id()->text(), QStringLiteral("12"));
}

void TestConsoleWindows::roomDetailsBoxesFitTheirText_data() {
    fontSizes();
}

// Chinese text has tall glyphs: a box lower than its text needs cuts them at the top and the bottom.
void TestConsoleWindows::roomDetailsBoxesFitTheirText() {
    QFETCH(int, pixels);
    DesktopFont font(pixels);
    insertRoom(5, QStringLiteral("五号房间"), 10, 4, QStringLiteral("说明文字"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // Pending layout and resize events are handled first, so that the sizes read below are final.
    QCoreApplication::processEvents();
    const QRect inside = info->contentsRect();
    for (QLineEdit* box :
         {info->room_name(), info->max_num(), info->room_info_box(), info->room_id(), info->now_num()}) {
        // sizeHint follows the font the box uses, so the required height grows with the desktop
        // font. A fixed height that suits 12 pixels would fail here at 26.
        QVERIFY2(box->height() >= box->sizeHint().height(),
                 qPrintable(QStringLiteral("%1 is %2 high, its text needs %3")
                                .arg(box->objectName())
                                .arg(box->height())
                                .arg(box->sizeHint().height())));
        // The text area inside the frame holds Chinese glyphs whole.
        const int text = drawnHeight({QStringLiteral("房间信息")}, box->font());
        QVERIFY2(box->contentsRect().height() >= text,
                 qPrintable(QStringLiteral("%1 holds %2 pixels of text, Chinese glyphs need %3")
                                .arg(box->objectName())
                                .arg(box->contentsRect().height())
                                .arg(text)));
        // Positions are translated into the window's coordinates, so the check also holds for a
        // box that sits inside another container widget.
        const QRect r(box->mapTo(info, QPoint(0, 0)), box->size());
        QVERIFY2(inside.contains(r), qPrintable(box->objectName()));
    }
    // No box covers another.
    const QList<QWidget*> boxes{info->room_name(), info->max_num(), info->room_info_box(), info->room_id(),
                                info->now_num(),   info->addnew(),  info->save(),          info->exit()};
    // Compares the boxes pair by pair in window coordinates. Boxes that merely touch are accepted:
    // one covering x 0 to 9 and another starting at 10 share no pixel, so their rectangles do not
    // intersect.
    for (QWidget* a : boxes)
        for (QWidget* b : boxes)
            if (a != b)
                QVERIFY2(!QRect(a->mapTo(info, QPoint(0, 0)), a->size())
                              .intersects(QRect(b->mapTo(info, QPoint(0, 0)), b->size())),
                         qPrintable(a->objectName() + QStringLiteral(" covers ") + b->objectName()));
    for (QPushButton* b : {info->addnew(), info->save(), info->deleteButton(), info->exit()}) {
        QVERIFY(b->height() >= b->sizeHint().height());
        QVERIFY(inside.contains(QRect(b->mapTo(info, QPoint(0, 0)), b->size())));
    }
}

void TestConsoleWindows::roomValidation_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("maxNum");
    QTest::addColumn<QString>("message");
    const QString noName = QStringLiteral("请输入房间名称");
    const QString badMax = QStringLiteral("请正确输入房间最大人数");
    // With both fields wrong, the message about the name is expected, which fixes the order of the
    // checks: name first, then maximum.
    QTest::newRow("empty name, bad maximum") << QString() << QStringLiteral("ab") << noName;
    QTest::newRow("empty name") << QString() << QStringLiteral("10") << noName;
    QTest::newRow("empty maximum") << QStringLiteral("新房") << QString() << badMax;
    // The bad maxima are at most three characters long, so they fit the box's limit and reach the
    // check as written instead of being cut to something else.
    QTest::newRow("letters") << QStringLiteral("新房") << QStringLiteral("abc") << badMax;
    QTest::newRow("negative") << QStringLiteral("新房") << QStringLiteral("-5") << badMax;
    QTest::newRow("fraction") << QStringLiteral("新房") << QStringLiteral("1.5") << badMax;
}

void TestConsoleWindows::roomValidation() {
    QFETCH(QString, name);
    QFETCH(QString, maxNum);
    QFETCH(QString, message);
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    const QList<QVariantList> before = this->rooms();
    // The same input is tried first while editing room 5 and then, after the add button, for a new
    // room. Both ways of saving must refuse it with the same message and leave the table and the
    // window as they were.
    for (bool adding : {false, true}) {
        if (adding) info->addnew()->click();
        retype(info->room_name(), name);
        retype(info->max_num(), maxNum);
        m_dialogs->shown.clear();
        info->save()->click();
        QCOMPARE(m_dialogs->shown.size(), 1);
        QCOMPARE(m_dialogs->shown.at(0).text, message);
        QCOMPARE(m_dialogs->shown.at(0).title, QStringLiteral("提示"));
        QCOMPARE(m_dialogs->shown.at(0).buttons, Buttons::Ok);
        QCOMPARE(this->rooms(), before);
        QCOMPARE(rooms->details(), info);
        QVERIFY(info->isVisible());
    }
}

void TestConsoleWindows::roomAdd() {
    insertRoom(5, QStringLiteral("五号"), 10, 4, QStringLiteral("a"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    info->addnew()->click();
    QVERIFY(!info->addnew()->isEnabled());
    QCOMPARE(info->room_id()->text(), QString());
    QCOMPARE(info->room_name()->text(), QString());
    QCOMPARE(info->room_info_box()->text(), QString());
    // Adding clears the number, name and description but leaves the maximum as a suggestion. The 4
    // present users of room 5 also stay on display, although the new room is stored with 0, as the
    // check of the table below shows.
    QCOMPARE(info->max_num()->text(), QStringLiteral("10"));
    QCOMPARE(info->now_num()->text(), QStringLiteral("4"));

    typeText(info->room_name(), QStringLiteral("新的房间名字超过十个字符"));
    QCOMPARE(info->room_name()->text(), QStringLiteral("新的房间名字超过十个"));
    typeText(info->room_info_box(), QStringLiteral("欢迎"));
    QPointer<room_info> alive(info);
    info->save()->click();
    QCOMPARE(m_dialogs->shown.size(), 1);
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("增加房间成功，请退出"));
    QCOMPARE(m_dialogs->shown.at(0).title, QStringLiteral("提示"));
    // A successful save closes the window. Its deletion may come later through the event loop, so
    // info must not be used beyond this point.
    QTRY_VERIFY(!alive);

    const QList<QVariantList> all = this->rooms();
    QCOMPARE(all.size(), 2);
    // mid(1) leaves out the number, which the database assigns. The maximum of 10 was never typed;
    // it is the value kept from room 5.
    QCOMPARE(all.at(1).mid(1),
             (QVariantList{QStringLiteral("新的房间名字超过十个"), 10, 0, QStringLiteral("欢迎")}));
    QVERIFY(all.at(1).at(0).toInt() > 5);
    // The grid was read again and lists the new room in room_id order.
    QCOMPARE(gridColumn(rooms->room_gd(), 0), (QStringList{QStringLiteral("5"), all.at(1).at(0).toString()}));

    // The next double-click makes a new details window in editing mode.
    room_info* next = openDetails(rooms, 1);
    QVERIFY(next);
    QVERIFY(next->addnew()->isEnabled());
    QCOMPARE(next->room_name()->text(), QStringLiteral("新的房间名字超过十个"));
}

void TestConsoleWindows::roomEditSave() {
    insertRoom(5, QStringLiteral("五号"), 10, 4, QStringLiteral("a"));
    insertRoom(6, QStringLiteral("六号"), 10, 0, QStringLiteral("b"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    retype(info->room_name(), QStringLiteral("改名"));
    // 999 is the largest number the three-character box can take.
    retype(info->max_num(), QStringLiteral("999"));
    retype(info->room_info_box(), QStringLiteral("新说明"));
    QPointer<room_info> alive(info);
    info->save()->click();
    QCOMPARE(m_dialogs->shown.size(), 1);
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("修改信息完成，请退出"));
    QCOMPARE(m_dialogs->shown.at(0).window, static_cast<const QObject*>(info));
    QTRY_VERIFY(!alive);
    // Comparing the whole table checks two more things at once: the number of present users keeps
    // its 4, and room 6 is not touched by the update.
    QCOMPARE(this->rooms(),
             (QList<QVariantList>{{5, QStringLiteral("改名"), 999, 4, QStringLiteral("新说明")},
                                  {6, QStringLiteral("六号"), 10, 0, QStringLiteral("b")}}));
    QCOMPARE(gridColumn(rooms->room_gd(), 1), (QStringList{"改名", "六号"}));

    // The operator goes on with the refreshed room list, not with the log window that the MDI area would
    // otherwise bring up; new log entries leave it where it is too.
    QMdiArea* area = m_window->mdiArea();
    QTRY_COMPARE(area->activeSubWindow(), static_cast<QMdiSubWindow*>(rooms));
    QCOMPARE(area->subWindowList(QMdiArea::StackingOrder).last(), static_cast<QMdiSubWindow*>(rooms));
    // Pausing and starting add entries to the log, which is the event that might pull the log
    // window forward.
    m_window->pauseAction()->trigger();
    m_window->startAction()->trigger();
    QCoreApplication::processEvents();
    QCOMPARE(area->activeSubWindow(), static_cast<QMdiSubWindow*>(rooms));
    QCOMPARE(area->subWindowList(QMdiArea::StackingOrder).last(), static_cast<QMdiSubWindow*>(rooms));
}

void TestConsoleWindows::roomSaveTargetsLoadedRoom() {
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    insertRoom(6, QStringLiteral("六号"), 10, 0, QStringLiteral("b"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    // The operator moves on in the grid while the details of room 5 are open.
    rooms->room_gd()->selectRow(1);
    QCOMPARE(rooms->list().currentRow(), 1);
    retype(info->room_name(), QStringLiteral("改五号"));
    info->save()->click();
    QCOMPARE(m_dialogs->shown.last().text, QStringLiteral("修改信息完成，请退出"));
    const QList<QVariantList> all = this->rooms();
    QCOMPARE(all.at(0).at(1).toString(), QStringLiteral("改五号"));
    QCOMPARE(all.at(1).at(1).toString(), QStringLiteral("六号"));
}

void TestConsoleWindows::roomDelete() {
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    insertRoom(12, QStringLiteral("十二号"), 20, 0, QStringLiteral("b"));
    insertRoom(30, QStringLiteral("三十号"), 30, 0, QStringLiteral("c"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 1);
    QVERIFY(info);
    QCOMPARE(info->room_id()->text(), QStringLiteral("12"));
    info->deleteButton()->click();
    // No question asked; the window stays with its texts and the grid is read again.
    QVERIFY(m_dialogs->shown.isEmpty());
    QCOMPARE(rooms->details(), info);
    QCOMPARE(info->room_name()->text(), QStringLiteral("十二号"));
    // The grid was read again after the delete, so another room has moved into row 1, where room
    // 12 was.
    QCOMPARE(gridColumn(rooms->room_gd(), 0), (QStringList{"5", "30"}));
    QCOMPARE(this->rooms().size(), 2);

    // Saving the deleted room does not write its texts into whatever row is current now.
    info->save()->click();
    QCOMPARE(m_dialogs->shown.size(), 1);
    // The window still holds number 12, which no longer matches a row. The save must report that
    // instead of succeeding, and room 5 keeps its name.
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("保存房间信息失败：该房间已不存在"));
    QCOMPARE(this->rooms().at(0).at(1).toString(), QStringLiteral("五号"));
    QVERIFY(info->isVisible());
}

void TestConsoleWindows::roomDeleteAfterAddDeletesNothing() {
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    insertRoom(6, QStringLiteral("六号"), 10, 0, QStringLiteral("b"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    // Starting to add empties the room number, so the delete button has no target. Room 5 is still
    // the current row of the grid and must not be taken in its place.
    info->addnew()->click();
    QCOMPARE(info->room_id()->text(), QString());
    info->deleteButton()->click();
    QCOMPARE(this->rooms().size(), 2);
    QVERIFY(m_dialogs->shown.isEmpty());
    QCOMPARE(gridColumn(rooms->room_gd(), 0), (QStringList{"5", "6"}));
}

void TestConsoleWindows::roomSaveRefusedKeepsWindow() {
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    if (pg()) {
        // One PostgreSQL trigger covers both insert and update, but it needs a function to call. A
        // SQLite trigger handles a single kind of statement, hence two of them in the other
        // branch.
        QVERIFY(exec(QStringLiteral("create function refuse_room() returns trigger language plpgsql as "
                                    "$$ begin raise exception 'room refused'; end $$")));
        QVERIFY(exec(QStringLiteral("create trigger refuse_room before insert or update on room "
                                    "for each row execute function refuse_room()")));
    } else {
        QVERIFY(exec(QStringLiteral("create trigger refuse_room before update on room "
                                    "begin select raise(abort, 'room refused'); end")));
        QVERIFY(exec(QStringLiteral("create trigger refuse_room_add before insert on room "
                                    "begin select raise(abort, 'room refused'); end")));
    }
    const auto dropTriggers = [this] {
        if (pg()) {
            // The trigger goes first, because PostgreSQL refuses to drop a function that a trigger
            // still uses.
            exec(QStringLiteral("drop trigger if exists refuse_room on room"));
            exec(QStringLiteral("drop function if exists refuse_room()"));
        } else {
            exec(QStringLiteral("drop trigger if exists refuse_room"));
            exec(QStringLiteral("drop trigger if exists refuse_room_add"));
        }
    };
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    retype(info->room_name(), QStringLiteral("改名"));
    info->save()->click();
    // The results are collected in variables and checked only after dropTriggers. A failing
    // QVERIFY leaves the test at once, and the triggers would then stay on the table and refuse
    // the rooms of later tests.
    const bool refusedEdit = m_dialogs->shown.size() == 1 &&
                             m_dialogs->shown.at(0).text.startsWith(QStringLiteral("保存房间信息失败："));
    const bool stillOpen =
        rooms->details() == info && info->isVisible() && info->room_name()->text() == QStringLiteral("改名");

    // The window that survived the refused edit is switched to adding, so the second refusal
    // covers the insert as well.
    info->addnew()->click();
    typeText(info->room_name(), QStringLiteral("新房"));
    m_dialogs->shown.clear();
    info->save()->click();
    const bool refusedAdd = m_dialogs->shown.size() == 1 &&
                            m_dialogs->shown.at(0).text.startsWith(QStringLiteral("保存房间信息失败："));
    dropTriggers();
    QVERIFY(refusedEdit);
    QVERIFY(stillOpen);
    QVERIFY(refusedAdd);
    QCOMPARE(this->rooms().size(), 1);
    QCOMPARE(this->rooms().at(0).at(1).toString(), QStringLiteral("五号"));

    // Once the database takes it again, the same window saves.
    QPointer<room_info> alive(info);
    m_dialogs->shown.clear();
    info->save()->click();
    QCOMPARE(m_dialogs->shown.size(), 1);
    QCOMPARE(m_dialogs->shown.at(0).text, QStringLiteral("增加房间成功，请退出"));
    QTRY_VERIFY(!alive);
    QCOMPARE(this->rooms().size(), 2);
}

void TestConsoleWindows::roomExitAndCloseOfList() {
    insertRoom(5, QStringLiteral("五号"), 10, 0, QStringLiteral("a"));
    room_setup* rooms = openRooms();
    room_info* info = openDetails(rooms, 0);
    QVERIFY(info);
    typeText(info->room_name(), QStringLiteral("不存"));
    QPointer<room_info> alive(info);
    info->exit()->click();
    // Leaving with the exit button discards what was typed and asks nothing. The next double-click
    // makes a new window that reads the stored name again.
    QTRY_VERIFY(!alive);
    QCOMPARE(this->rooms().at(0).at(1).toString(), QStringLiteral("五号"));

    info = openDetails(rooms, 0);
    QVERIFY(info);
    QCOMPARE(info->room_name()->text(), QStringLiteral("五号"));
    alive = info;
    QPointer<room_setup> list(rooms);
    // Closing the list has to take the open details window with it. Both are watched, since a
    // details window left behind would outlive the list it came from.
    rooms->close();
    QTRY_VERIFY(!alive && !list);
    QVERIFY(m_dialogs->shown.isEmpty());
}

void TestConsoleWindows::roomEmptyTableStillAdds() {
    room_setup* rooms = openRooms();
    // With no rooms there is no current row, and -1 stands for that. The details window must cope
    // with it and open with empty fields.
    QCOMPARE(rooms->list().currentRow(), -1);
    QTableView* grid = rooms->room_gd();
    // A point in the empty area of the grid, since there is no cell to aim at.
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
    room_info* info = rooms->details();
    QVERIFY(info);
    QCOMPARE(info->room_name()->text(), QString());
    QCOMPARE(info->room_id()->text(), QString());
    // Editing mode without a row: nothing to change.
    typeText(info->room_name(), QStringLiteral("第一"));
    typeText(info->max_num(), QStringLiteral("5"));
    info->save()->click();
    QCOMPARE(m_dialogs->shown.last().text, QStringLiteral("保存房间信息失败：没有可修改的房间"));
    // Switching to adding clears the name but keeps the maximum of 5 typed before, so only the
    // name is entered again.
    info->addnew()->click();
    typeText(info->room_name(), QStringLiteral("第一"));
    info->save()->click();
    QCOMPARE(m_dialogs->shown.last().text, QStringLiteral("增加房间成功，请退出"));
    QCOMPARE(this->rooms().size(), 1);
    QCOMPARE(gridColumn(grid, 1), (QStringList{"第一"}));
}

// ---- user list and log ----

void TestConsoleWindows::userListMasksPasswords() {
    // The users are inserted as 7, 3, 9 and expected as 3, 7, 9. The third has no password at all,
    // to see that a missing one is shown differently from a set one.
    QVERIFY(exec(
        QStringLiteral("insert into user_info (user_id,user_name,user_passwd,user_level) values (?,?,?,?)"),
        {7, QStringLiteral("李四"), QStringLiteral("s3cret-pw"), 2}));
    QVERIFY(exec(
        QStringLiteral("insert into user_info (user_id,user_name,user_passwd,user_level) values (?,?,?,?)"),
        {3, QStringLiteral("张三"), QStringLiteral("another"), 1}));
    QVERIFY(exec(QStringLiteral("insert into user_info (user_id,user_name,user_level) values (?,?,?)"),
                 {9, QStringLiteral("王五"), 0}));
    m_window->userManagementAction()->trigger();
    user_setup* w = m_console->userSetupWindow();
    QVERIFY(w);
    QTableView* grid = w->user_gd();
    QStringList captions;
    for (int c = 0; c < grid->model()->columnCount(); ++c)
        captions << grid->model()->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(captions, (QStringList{"序号", "用户名", "用户密码", "用户等级"}));
    QCOMPARE(gridColumn(grid, 0), (QStringList{"3", "7", "9"}));
    QCOMPARE(gridColumn(grid, 1), (QStringList{"张三", "李四", "王五"}));
    // The passwords have nine and seven characters and both appear as six stars, so the display
    // does not reveal their length. A user without a password gets an empty cell.
    QCOMPARE(gridColumn(grid, 2), (QStringList{"******", "******", ""}));
    QCOMPARE(gridColumn(grid, 3), (QStringList{"1", "2", "0"}));
    // No role of any cell gives the password away.
    for (int row = 0; row < grid->model()->rowCount(); ++row)
        for (int column = 0; column < grid->model()->columnCount(); ++column)
            for (int role = 0; role <= Qt::UserRole; ++role) {
                // The roles from 0 up to Qt::UserRole take in tooltips, edit values and the first
                // custom role. A model that masks only the displayed text would fail here.
                const QString value = grid->model()->index(row, column).data(role).toString();
                QVERIFY(!value.contains(QStringLiteral("s3cret")) &&
                        !value.contains(QStringLiteral("another")));
            }
    QCOMPARE(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
}

void TestConsoleWindows::logHiddenAndShownAgain() {
    log_info* log = m_window->logWindow();
    QVERIFY(log->isVisible());
    // Opening the console windows leaves the log in place.
    openActive();
    openRooms();
    QVERIFY(log->isVisible());

    m_dialogs->queueAnswer(Answer::Cancel);
    log->close();
    // Cancelling the question keeps the log open. Only the second close, answered with Ok, hides
    // it, and the window object stays in use afterwards.
    QVERIFY(log->isVisible());
    m_dialogs->queueAnswer(Answer::Ok);
    log->close();
    QCOMPARE(m_dialogs->shown.size(), 2);
    QCOMPARE(m_dialogs->shown.at(1).text, QStringLiteral("确实关闭日志文件吗？"));
    QVERIFY(!log->isVisible());

    // Entries reach the hidden log and are there when it comes back.
    m_window->pauseAction()->trigger();
    m_window->stopAction()->trigger();
    m_window->startAction()->trigger();
    Client* c = connectClient();
    QVERIFY(login(c, QStringLiteral("张三"), QStringLiteral("5")));
    QCOMPARE(m_window->showLogAction()->text(), QStringLiteral("操作日志"));
    QCOMPARE(m_window->showLogAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
    m_window->showLogAction()->trigger();
    QVERIFY(log->isVisible());
    QCOMPARE(m_window->mdiArea()->activeSubWindow(), log);
    const QString text = log->db_log()->toPlainText();
    QVERIFY(text.startsWith(QStringLiteral("用户：张三\n")));
    // The newest entry stands at the top, so later events have smaller positions: login, started,
    // stopped, paused. indexOf finds the topmost match, which is the restart and not the start in
    // init. A missing text gives -1, and the chain of comparisons fails for it too.
    const int started = text.indexOf(QStringLiteral("服务已启动("));
    const int stopped = text.indexOf(QStringLiteral("服务已关闭("));
    const int paused = text.indexOf(QStringLiteral("服务已暂停("));
    QVERIFY(started > 0 && started < stopped && stopped < paused);
}

// Supplies a main function with a QApplication, which the widgets need. The moc output is included
// below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestConsoleWindows)
#include "tst_console_windows.moc"
