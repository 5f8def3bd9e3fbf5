// The main window and the log window under the offscreen platform, through the dialogs test double.
#include "tests/support/FreePort.h"
#include "tests/support/ManagementDb.h"

#include "platform/dialogs/Dialogs.h"
#include "server/ManagementServer.h"
#include "server/OperationLog.h"
#include "server/ServiceControl.h"
#include "server/windows/log_info.h"
#include "server/windows/main_window.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMdiArea>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <memory>

using namespace korvel::voice;

// Drives a real ManagementServer and its main window by triggering actions and closing windows,
// then reads back the action states, the log and the recorded dialogs. Qt Test calls init before
// and cleanup after each test function, so a test begins with a running service and an empty
// dialog record. Only the temporary folder is carried from one test to the next. Answers must be
// queued in m_dialogs before the close that asks for them.
class TestVoiceWindows : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void chrome();
    void toolbarFollowsService();
    void listenFailureOffersStart();
    void logNewestFirstAndHiddenOnClose();
    void logWindowKeepsNewestEntries();
    void exitConfirmation();
    void statusBarClock();

private:
    // Lives as long as the test object, so the database made by the first init serves the later
    // tests too.
    QTemporaryDir m_dir;
    std::unique_ptr<korvel::ui::TestDialogs> m_dialogs;
    std::unique_ptr<ManagementServer> m_server;
    std::unique_ptr<korvel::voice::main> m_window;
};

// Builds the fixture bottom up: database, config file, dialogs, server, window, and starts the
// service last. The window is therefore already in place for the state changes and log entries of
// start-up.
void TestVoiceWindows::init() {
    const QString path = m_dir.filePath(QStringLiteral("voice.db"));
    // The schema is set up once; later tests find the file and open the same database through
    // config.ini.
    if (!QFile::exists(path)) {
        const QString error = korvel::testsupport::openManagementSqlite(QStringLiteral("setup"), path);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QFile config(m_dir.filePath(QStringLiteral("config.ini")));
    QVERIFY(config.open(QIODevice::WriteOnly | QIODevice::Truncate));
    config.write("Driver=SQLite3;Database=" + path.toUtf8() + "\n");
    config.close();
    m_dialogs = std::make_unique<korvel::ui::TestDialogs>();
    ServerOptions options;
    options.programFolder = m_dir.path();
    options.port = korvel::testsupport::freePort();
    options.bindAddress = QStringLiteral("127.0.0.1");
    m_server = std::make_unique<ManagementServer>(options, *m_dialogs);
    m_window = std::make_unique<korvel::voice::main>(*m_server, *m_dialogs);
    m_window->show();
    QCOMPARE(m_server->start_up(), 0);
}

// Tears down in the reverse order of init. The window was built on the server, and both on the
// dialogs, so releasing the dialogs or the server first would leave a live object on a destroyed
// one.
void TestVoiceWindows::cleanup() {
    m_window.reset();
    m_server.reset();
    m_dialogs.reset();
}

void TestVoiceWindows::chrome() {
    // A maximised child adds " - [LOG]" to the caption, as MDI containers do.
    QVERIFY(m_window->windowTitle().startsWith(QStringLiteral("语音聊天室管理系统")));
    QStringList menus;
    for (QAction* a : m_window->menuBar()->actions())
        menus << a->text();
    QCOMPARE(menus, (QStringList{"系统(&S)", "管理(&M)", "关于(&A)"}));
    const QList<QAction*> system = m_window->menuBar()->actions().at(0)->menu()->actions();
    QCOMPARE(system.at(0)->text(), QStringLiteral(" 退  出 "));
    QCOMPARE(system.at(0)->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_X));
    QCOMPARE(m_window->userManagementAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_U));
    QCOMPARE(m_window->onlineAction()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_A));

    // The separator counts as an action, so the three service buttons sit at indexes 1 to 3 of
    // four.
    const QList<QAction*> buttons = m_window->toolbar()->actions();
    QCOMPARE(buttons.size(), 4);
    QVERIFY(buttons.at(0)->isSeparator());
    QCOMPARE(buttons.at(1)->text(), QStringLiteral("开始服务"));
    QCOMPARE(buttons.at(2)->text(), QStringLiteral("暂停服务"));
    QCOMPARE(buttons.at(3)->text(), QStringLiteral("关闭服务"));
    for (int i = 1; i < 4; ++i) {
        // QIcon::pixmap may return less than the size asked for, so the size is checked as well.
        // allGray is also true for a blank picture, which makes its negation a test for a real,
        // coloured icon.
        const QPixmap pixmap = buttons.at(i)->icon().pixmap(16, 16);
        QCOMPARE(pixmap.size(), QSize(16, 16));
        QVERIFY(!pixmap.toImage().allGray());
    }
    QCOMPARE(m_window->toolbar()->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    QVERIFY(m_window->logWindow()->isVisible());
    QVERIFY(m_window->logWindow()->isMaximized());
    QCOMPARE(m_window->logWindow()->windowTitle(), QStringLiteral("LOG"));
}

// Walks the service from Started through Paused and Stopped back to Started, checking after each
// step that the three actions offer just the moves that make sense there.
void TestVoiceWindows::toolbarFollowsService() {
    // Reads the actions anew at each call, in the order start, pause, stop; {false, true, true} is
    // the running service.
    auto states = [this] {
        return QList<bool>{m_window->startAction()->isEnabled(), m_window->pauseAction()->isEnabled(),
                           m_window->stopAction()->isEnabled()};
    };
    QCOMPARE(states(), (QList<bool>{false, true, true}));
    m_window->pauseAction()->trigger();
    QCOMPARE(m_server->service().state(), ServiceState::Paused);
    // Paused leaves two ways on, resuming or stopping, while Stopped below leaves start alone.
    QCOMPARE(states(), (QList<bool>{true, false, true}));
    m_window->stopAction()->trigger();
    QCOMPARE(m_server->service().state(), ServiceState::Stopped);
    QCOMPARE(states(), (QList<bool>{true, false, false}));
    m_window->startAction()->trigger();
    QCOMPARE(m_server->service().state(), ServiceState::Started);
    QVERIFY(m_server->service().isListening());
    QCOMPARE(states(), (QList<bool>{false, true, true}));
}

// Occupies the service's own port while it is paused, so the next start fails to listen, then
// frees the port and starts again through the same action.
void TestVoiceWindows::listenFailureOffersStart() {
    auto states = [this] {
        return QList<bool>{m_window->startAction()->isEnabled(), m_window->pauseAction()->isEnabled(),
                           m_window->stopAction()->isEnabled()};
    };
    // Read while the service still listens, since the port is needed for the competing server
    // below.
    const int port = m_server->service().listeningPort();
    QVERIFY(port > 0);
    m_window->pauseAction()->trigger();
    auto holder = std::make_unique<QTcpServer>();
    // This can succeed only if pausing has really given up the listening port.
    QVERIFY(holder->listen(QHostAddress(QStringLiteral("127.0.0.1")), quint16(port)));

    // The port is taken: the service is not started, and starting again is offered.
    m_window->startAction()->trigger();
    QVERIFY(!m_server->service().isListening());
    QCOMPARE(m_server->service().state(), ServiceState::NotListening);
    QCOMPARE(states(), (QList<bool>{true, false, true}));
    const QString failure = QStringLiteral("管理服务无法监听端口 %1：端口已被其他程序占用(").arg(port);
    // Index 0 is the newest entry. The failure comes after a start entry at index 1, which belongs
    // to this same attempt: the pause in between wrote an entry of its own, so the start entry
    // from init lies further down.
    QVERIFY(m_server->log().entry(0).startsWith(failure));
    QVERIFY(m_server->log().entry(1).startsWith(QStringLiteral("服务已启动(")));
    QVERIFY(m_window->logWindow()->db_log()->toPlainText().startsWith(failure));

    // Destroying the holder closes its socket and releases the port for the second attempt.
    holder.reset();
    m_window->startAction()->trigger();
    QVERIFY(m_server->service().isListening());
    QCOMPARE(m_server->service().state(), ServiceState::Started);
    QCOMPARE(states(), (QList<bool>{false, true, true}));
}

void TestVoiceWindows::logNewestFirstAndHiddenOnClose() {
    log_info* log = m_window->logWindow();
    // Turns null if the window is deleted, which tells a window that was merely hidden from one
    // destroyed on close; the raw pointer could not show that.
    QPointer<log_info> alive(log);
    QPlainTextEdit* box = log->db_log();
    QVERIFY(box->isReadOnly());
    QVERIFY(box->toPlainText().startsWith(QStringLiteral("服务已启动(")));
    // The closing bracket ends the newer start entry and the database entry follows on the next
    // line, so the order is newest on top.
    QVERIFY(box->toPlainText().contains(QStringLiteral(")\n成功接驳数据库！(")));

    // Queued first because the question is asked inside close(); Cancel has to leave the window
    // open.
    m_dialogs->queueAnswer(korvel::ui::Answer::Cancel);
    log->close();
    QVERIFY(log->isVisible());
    QCOMPARE(m_dialogs->shown.last().text, QStringLiteral("确实关闭日志文件吗？"));
    QCOMPARE(m_dialogs->shown.last().window, static_cast<const QObject*>(log));
    QCOMPARE(m_dialogs->shown.last().title, QStringLiteral("提示"));
    QCOMPARE(m_dialogs->shown.last().buttons, korvel::ui::Buttons::OkCancel);

    m_dialogs->queueAnswer(korvel::ui::Answer::Ok);
    log->close();
    // Pending events get their turn before the window is checked for being alive and hidden.
    QCoreApplication::processEvents();
    QVERIFY(alive);
    QVERIFY(!log->isVisible());

    // Entries reach the hidden window and are there when it is shown again.
    m_window->pauseAction()->trigger();
    QVERIFY(box->toPlainText().startsWith(QStringLiteral("服务已暂停(")));
    m_window->showLogAction()->trigger();
    QVERIFY(log->isVisible());
}

void TestVoiceWindows::logWindowKeepsNewestEntries() {
    // Entries of several lines each: the window drops whole entries from the bottom, oldest first.
    const int written = m_server->log().count();
    const int extra = 30;
    for (int i = 0; i < kLogKeptEntries + extra; ++i)
        m_server->log().write_log(QStringLiteral("用户：u%1\n进入聊天室").arg(i));
    QString shown = m_window->logWindow()->db_log()->toPlainText();
    // A trailing line break would otherwise yield an empty last element and upset the line count.
    if (shown.endsWith(u'\n')) shown.chop(1);
    const QStringList lines = shown.split(u'\n');
    QCOMPARE(lines.size(), 2 * kLogKeptEntries);
    QCOMPARE(lines.first(), QStringLiteral("用户：u%1").arg(kLogKeptEntries + extra - 1));
    // Two lines per entry, so the second line from the end opens the oldest entry kept. With 100
    // kept entries, 130 would be written, u0 to u129; u0 to u29 and the start-up entries drop out,
    // leaving u129 on top and u30 at the bottom.
    QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("用户：u%1").arg(extra));
    QVERIFY(lines.last().startsWith(QStringLiteral("进入聊天室(")));
    QVERIFY(!shown.contains(QStringLiteral("服务已启动")));
    // Trimming concerns the window's text only; the log goes on counting what the window has
    // dropped.
    QCOMPARE(m_server->log().count(), written + kLogKeptEntries + extra);
}

void TestVoiceWindows::exitConfirmation() {
    QSignalSpy exit(m_window.get(), &korvel::voice::main::exitConfirmed);
    const int entries = m_server->log().count();
    m_dialogs->queueAnswer(korvel::ui::Answer::Cancel);
    // QWidget::close returns false when the close event is refused, here after the Cancel answer.
    QVERIFY(!m_window->close());
    QVERIFY(m_window->isVisible());
    QCOMPARE(exit.size(), 0);
    QCOMPARE(m_dialogs->shown.last().text, QStringLiteral("确认退出系统吗？"));
    QCOMPARE(m_dialogs->shown.last().window, static_cast<const QObject*>(m_window.get()));
    QCOMPARE(m_dialogs->shown.last().title, QStringLiteral("提示"));

    m_dialogs->queueAnswer(korvel::ui::Answer::Ok);
    QVERIFY(m_window->close());
    QCOMPARE(exit.size(), 1);
    // Ending at once: no entry, the service was not stopped.
    QCOMPARE(m_server->log().count(), entries);
    QCOMPARE(m_server->service().state(), ServiceState::Started);
}

void TestVoiceWindows::statusBarClock() {
    QVERIFY(m_window->statusText().isEmpty());
    QVERIFY(m_server->refresh_time().isActive());
    QCOMPARE(m_server->refresh_time().interval(), 60000);
    // Called directly, as waiting for the timer would take a minute.
    m_server->minute_tick();
    // Month, day and hour may have one digit, minutes and seconds need two: 9:05:00 passes, 9:5:00
    // does not.
    QVERIFY(QRegularExpression(QStringLiteral("^\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}:\\d{2}$"))
                .match(m_window->statusText())
                .hasMatch());
}

QTEST_MAIN(TestVoiceWindows)
#include "tst_voice_windows.moc"
