// The console window FrmMain under the offscreen platform: layout, menus, log, check box, exit confirmation.
#include "SocketHelpers.h"
#include "newserver/RoomService.h"
#include "newserver/RoomTable.h"
#include "newserver/Settings.h"
#include "newserver/console/FrmMain.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Reactor.h"
#include "platform/ui/QtDialogs.h"
#include "tests/support/ModalBox.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QWindow>
#include <memory>

using namespace korvel;
using namespace korvel::roomhost;

// Runs the real console window over a real service on loopback ports and compares what the window
// shows with what the service does. QTest calls init before and cleanup after each test slot,
// while the slot calls makeWindow itself, so it can choose the ports, occupy one beforehand or
// pass other dialogs. The reactor, service and window are built in that order, each from the ones
// before it. Network replies arrive only while the event loop runs, so they are awaited with
// QTRY_COMPARE.
class TestConsole : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void layoutAndCaption();
    void menusFollowTheService();
    void startFailureLeavesMenus();
    void userNumShowsNewestIndex();
    void onTopClicks();
    void exitConfirmation();
    void exitBoxAboveTopmostConsole();
    void hooksAndLink();

private:
    void makeWindow(int webPort, int voicePort, ui::Dialogs* dialogs = nullptr);

    // Members are destroyed from the last to the first, so the window goes before the service, the
    // service before the reactor, and all three before the table, settings and dialogs they were
    // given.
    RoomTable m_rooms;
    Settings m_settings;
    ui::TestDialogs m_dialogs;
    std::unique_ptr<net::Reactor> m_reactor;
    std::unique_ptr<RoomService> m_service;
    std::unique_ptr<FrmMain> m_window;
};

// reset takes the highest index, so 3 gives slots 0 to 3. Room 2 gets a limit of 5 so that the
// "#room2" request in exitConfirmation has a room to enter.
void TestConsole::init() {
    m_rooms.reset(3);
    m_rooms.slot(2).RoomID = 2;
    m_rooms.slot(2).MaxNum = 5;
    // A fresh object drops answers still queued and boxes already recorded, so the checks on
    // shown.size() count from zero in each slot.
    m_dialogs = ui::TestDialogs();
    m_reactor = std::make_unique<net::Reactor>();
}

// Runs even when a check has ended the slot early. The order is the reverse of construction: the
// service was given the reactor, and the window was given the service.
void TestConsole::cleanup() {
    m_window.reset();
    m_service.reset();
    m_reactor.reset();
}

// Without a dialogs argument the scripted m_dialogs answers the boxes. Both ports must fit in a
// signed 16-bit number because of the casts below; freePort picks from 20000 to 31999.
void TestConsole::makeWindow(int webPort, int voicePort, ui::Dialogs* dialogs) {
    m_settings.webPort = qint16(webPort);
    m_settings.voicePort = qint16(voicePort);
    m_settings.productAddress = QStringLiteral("https://korvel.example.com/");
    m_service = std::make_unique<RoomService>(*m_reactor, m_settings, m_rooms,
                                              makePlaceholderWebListener(*m_reactor, webPort));
    m_window = std::make_unique<FrmMain>(*m_service, dialogs ? *dialogs : m_dialogs, m_settings);
    m_window->show();
    // The first service start has been tried by the time this returns, since callers read the
    // menus and the log straight afterwards without waiting.
    m_window->load();
}

void TestConsole::layoutAndCaption() {
    makeWindow(test::freePort(), test::freePort());
    FrmMain& w = *m_window;
    QCOMPARE(w.windowTitle(), QStringLiteral("Korvel网络语音聊天系统1.0"));
    // Both divisions are exact and give 578 by 340 pixels.
    QCOMPARE(w.centralWidget()->size(), QSize(8670 / 15, 5100 / 15));
    // geometry() is relative to the label's parent, so it is shifted by the parent's position
    // before it is compared with the central widget's rectangle.
    QVERIFY(w.centralWidget()->rect().contains(
        w.Label7()->geometry().translated(w.Label7()->parentWidget()->pos())));
    QVERIFY(!w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(w.TxtLog()->geometry(), QRect(2, 32, 389, 154));
    QVERIFY(w.TxtLog()->isReadOnly());
    QCOMPARE(w.ChkOnTop()->text(), QStringLiteral("窗口总在最前面"));
    QCOMPARE(w.ChkOnTop()->geometry(), QRect(24, 40, 129, 17));
    QCOMPARE(w.LabUserNum()->text(), QStringLiteral("在线0人"));
    QVERIFY(w.LabStartTime()->text().startsWith(QStringLiteral("启动时间：")));
    // The caption alone is 5 characters long, so a longer text means that a time follows it.
    QVERIFY(w.LabStartTime()->text().size() > 5);
    QCOMPARE(w.Label7()->text(), m_settings.productAddress);

    QCOMPARE(w.MenuWebServiceStart()->text(), QStringLiteral("启动服务"));
    QCOMPARE(w.MenuWebServiceStart()->shortcut(), QKeySequence(QStringLiteral("Ctrl+W")));
    QCOMPARE(w.MenuWebServicePause()->shortcut(), QKeySequence(QStringLiteral("Ctrl+U")));
    QCOMPARE(w.MenuWebServiceStop()->shortcut(), QKeySequence(QStringLiteral("Ctrl+S")));
    QCOMPARE(w.MenuRoomSetup()->shortcut(), QKeySequence(QStringLiteral("Ctrl+R")));
    QCOMPARE(w.MenuOtherSetup()->shortcut(), QKeySequence(QStringLiteral("Ctrl+O")));
    QCOMPARE(w.MenuAbouts()->shortcut(), QKeySequence(QStringLiteral("Ctrl+A")));
    QCOMPARE(w.MenuHelp()->shortcut(), QKeySequence(QStringLiteral("Ctrl+H")));
    QCOMPARE(w.MenuExit()->text(), QStringLiteral("退  出"));
    QVERIFY(!w.MenuSetup()->menuAction()->isVisible());
    QCOMPARE(w.MenuSetup()->title(), QStringLiteral("系统设置(&S)"));
}

void TestConsole::menusFollowTheService() {
    makeWindow(test::freePort(), test::freePort());
    FrmMain& w = *m_window;
    // After opening: one log line, the start entry disabled.
    const QString log = w.TxtLog()->toPlainText();
    // The anchors allow one entry only, so a second log line would fail here. Month, day and hour
    // may have one digit, but minutes and seconds have two: 2024/3/5 9:07:02 matches.
    QVERIFY2(
        QRegularExpression(QStringLiteral("^服务已启动\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}:\\d{2}\\n?$"))
            .match(log)
            .hasMatch(),
        qPrintable(log));
    QVERIFY(!w.MenuWebServiceStart()->isEnabled());
    QVERIFY(w.MenuWebServicePause()->isEnabled());
    QVERIFY(w.MenuWebServiceStop()->isEnabled());

    // Pausing leaves Stop enabled, so a paused service can be either resumed or stopped; after a
    // stop only Start remains.
    w.MenuWebServicePause()->trigger();
    QVERIFY(w.MenuWebServiceStart()->isEnabled());
    QVERIFY(!w.MenuWebServicePause()->isEnabled());
    QVERIFY(w.MenuWebServiceStop()->isEnabled());
    QVERIFY(w.TxtLog()->toPlainText().contains(QStringLiteral("服务已暂停")));

    w.MenuWebServiceStop()->trigger();
    QVERIFY(w.MenuWebServiceStart()->isEnabled());
    QVERIFY(!w.MenuWebServicePause()->isEnabled());
    QVERIFY(!w.MenuWebServiceStop()->isEnabled());

    w.MenuWebServiceStart()->trigger();
    QVERIFY(!w.MenuWebServiceStart()->isEnabled());
    // Opening, pausing, stopping and starting again each add one message with this common
    // beginning, hence 4.
    QCOMPARE(w.TxtLog()->toPlainText().count(QStringLiteral("服务已")), 4);
}

void TestConsole::startFailureLeavesMenus() {
    QTcpServer squatter;
    const int webPort = test::freePort();
    // The port must be taken before makeWindow, because the start happens while the window is
    // being set up.
    QVERIFY(squatter.listen(QHostAddress::Any, quint16(webPort)));
    makeWindow(webPort, test::freePort());
    FrmMain& w = *m_window;
    QVERIFY(w.MenuWebServiceStart()->isEnabled());
    QVERIFY(!w.MenuWebServicePause()->isEnabled());
    QVERIFY(!w.MenuWebServiceStop()->isEnabled());
    const QString log = w.TxtLog()->toPlainText();
    // The failure has to leave some text in the log, but not the message of a successful start.
    QVERIFY2(!log.contains(QStringLiteral("服务已启动")) && !log.trimmed().isEmpty(), qPrintable(log));
    // Once the port is free, the same window and service must be able to start from the menu,
    // without being rebuilt.
    squatter.close();
    w.MenuWebServiceStart()->trigger();
    QVERIFY(!w.MenuWebServiceStart()->isEnabled());
    QVERIFY(w.TxtLog()->toPlainText().contains(QStringLiteral("服务已启动")));
}

void TestConsole::userNumShowsNewestIndex() {
    const int voicePort = test::freePort();
    makeWindow(test::freePort(), voicePort);
    test::Client a, b;
    QVERIFY(a.connectTo(voicePort));
    QTRY_COMPARE(m_window->LabUserNum()->text(), QStringLiteral("在线1人"));
    QVERIFY(b.connectTo(voicePort));
    QTRY_COMPARE(m_window->LabUserNum()->text(), QStringLiteral("在线2人"));
    a.socket->disconnectFromHost();
    // A fixed wait is needed because the expected result is no change: QTRY_COMPARE would pass at
    // once, before the disconnect had been handled.
    QTest::qWait(100);
    QCOMPARE(m_window->LabUserNum()->text(), QStringLiteral("在线2人")); // not a count of clients
}

void TestConsole::onTopClicks() {
    makeWindow(test::freePort(), test::freePort());
    FrmMain& w = *m_window;
    // The box starts checked although the window is not topmost. The first click therefore only
    // clears it, and it takes a second click to raise the window.
    QVERIFY(w.ChkOnTop()->isChecked());
    QVERIFY(!w.isTopmost());
    const QSize size = w.size();
    QTest::mouseClick(w.ChkOnTop(), Qt::LeftButton);
    QVERIFY(!w.ChkOnTop()->isChecked());
    QVERIFY(!w.isTopmost());
    QTest::mouseClick(w.ChkOnTop(), Qt::LeftButton);
    QVERIFY(w.ChkOnTop()->isChecked());
    QVERIFY(w.isTopmost());
    // Qt hides a widget when its window flags are changed, so the window must be shown again
    // afterwards and keep its size.
    QVERIFY(w.isVisible());
    QCOMPARE(w.size(), size);
}

void TestConsole::exitConfirmation() {
    const int voicePort = test::freePort();
    makeWindow(test::freePort(), voicePort);
    test::Client a;
    QVERIFY(a.connectTo(voicePort));
    a.send("#room2");
    QTRY_COMPARE(a.received, QByteArray("#user1\r\n"));

    // The answer is queued first because close() asks the question before it returns.
    m_dialogs.queueAnswer(ui::Answer::Cancel);
    // close() returns false when the window refuses the close event, which is how Cancel shows up
    // here.
    QVERIFY(!m_window->close());
    QVERIFY(m_window->isVisible());
    QCOMPARE(m_dialogs.shown.size(), 1);
    QCOMPARE(m_dialogs.shown.first().text, QStringLiteral("确认退出系统？"));
    QCOMPARE(m_dialogs.shown.first().title, QStringLiteral("提示"));
    QCOMPARE(m_dialogs.shown.first().buttons, ui::Buttons::OkCancel);
    // The earlier "#user1" reply is removed so that the comparison below sees only the answer to
    // "#user".
    a.take();
    a.send("#user");
    QTRY_COMPARE(a.received, QByteArray("#line0|1\r\n")); // still served

    m_dialogs.queueAnswer(ui::Answer::Ok);
    // The menu entry must ask the same question as closing the window, and ask it once: the number
    // of recorded boxes goes from 1 to 2.
    m_window->MenuExit()->trigger();
    QVERIFY(!m_window->isVisible());
    QCOMPARE(m_dialogs.shown.size(), 2);
}

// The program's boxes have no window of their own (they are made before the console); the exit box must
// still belong to the console, or it opens behind a console kept on top and the program looks hung.
void TestConsole::exitBoxAboveTopmostConsole() {
    ui::QtDialogs dialogs;
    makeWindow(test::freePort(), test::freePort(), &dialogs);
    FrmMain& w = *m_window;
    // Two clicks are needed, as in onTopClicks: the first clears the box and the second makes the
    // window topmost.
    QTest::mouseClick(w.ChkOnTop(), Qt::LeftButton);
    QTest::mouseClick(w.ChkOnTop(), Qt::LeftButton);
    QVERIFY(w.isTopmost());
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    QPointer<QWidget> parent;
    QWindow* transientParent = nullptr;
    QString text;
    // The callback is set up before the trigger, because the modal box blocks until a button is
    // pressed. It only copies values out, since a failed QCOMPARE inside the lambda would leave
    // the lambda and not the test.
    testsupport::whenModal([&](QWidget* box) {
        parent = box->parentWidget();
        transientParent = box->windowHandle()->transientParent();
        text = qobject_cast<QMessageBox*>(box)->text();
        qobject_cast<QMessageBox*>(box)->button(QMessageBox::Cancel)->click();
    });
    w.MenuExit()->trigger();
    QCOMPARE(text, QStringLiteral("确认退出系统？"));
    QCOMPARE(parent.data(), &w);
    QCOMPARE(transientParent, w.windowHandle());
    QVERIFY(w.isVisible()); // Cancel
}

void TestConsole::hooksAndLink() {
    makeWindow(test::freePort(), test::freePort());
    FrmMain& w = *m_window;
    // Without the catalogue windows the entries do nothing, and the console stays.
    w.MenuRoomSetup()->trigger();
    w.MenuAbouts()->trigger();
    QVERIFY(w.isVisible());
    int roomSetup = 0, about = 0;
    w.setRoomSetupHook([&] { ++roomSetup; });
    w.setAboutHook([&] { ++about; });
    // Ctrl+R reaches the hidden menu's entry.
    w.activateWindow();
    // Qt delivers shortcuts only to the active window, so the key press must wait for activation.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
    w.MenuAbouts()->trigger();
    // Exactly 1 also shows that the triggers made before the hooks were set are not delivered
    // later.
    QCOMPARE(roomSetup, 1);
    QCOMPARE(about, 1);

    QList<QUrl> opened;
    // Collecting the address in a list lets the click be checked without a browser.
    w.setUrlOpener([&](const QUrl& url) { opened.append(url); });
    QTest::mouseClick(w.Label7(), Qt::LeftButton);
    QCOMPARE(opened, QList<QUrl>{QUrl(m_settings.productAddress)});
}

// Widgets need a QApplication, which this macro creates before it runs the slots.
QTEST_MAIN(TestConsole)
#include "tst_console.moc"
