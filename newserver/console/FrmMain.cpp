// The console's widgets, laid out in twips as the original form was; every rule stays in RoomService.
#include "newserver/console/FrmMain.h"

#include "newserver/Settings.h"
#include "newserver/console/Twips.h"
#include "platform/dialogs/Dialogs.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>

namespace korvel::roomhost {

namespace {

// Builds the operator's window and ties it to RoomService in both directions. Menu entries pass a
// state word to SetServiceState(), and the service's signals set which of them are enabled, the
// online count, the log text and the start time, so the window decides none of these itself. The
// constructor creates menus and frames before connecting, since the handlers use those widgets.
// load() comes afterwards, to centre the window and open the service. Leaving the program goes
// through closeEvent(), which asks first.
QFrame* frame(QWidget* parent, const QRect& r) {
    auto* f = new QFrame(parent);
    f->setFrameShape(QFrame::StyledPanel);
    f->setGeometry(r);
    return f;
}

// x and y are twips relative to the parent, e.g. 5160, 240 becomes pixel 344, 16. The label
// shrinks to its text, and setRightAligned() relies on that when it takes x plus width as the
// right edge.
QLabel* label(QWidget* parent, const QString& text, int x, int y, bool grey = false) {
    auto* l = new QLabel(text, parent);
    if (grey) l->setStyleSheet(QStringLiteral("color: grey;"));
    l->move(twips(x), twips(y));
    l->adjustSize();
    return l;
}

// Sized to its text, a right-aligned label keeps its right edge where it was.
void setRightAligned(QLabel* l, const QString& text) {
    // The right edge is read before the new text changes the width: at x 344 and 40 wide it is
    // 384, so a new width of 47 moves the label to x 337.
    const int right = l->x() + l->width();
    l->setText(text);
    l->adjustSize();
    l->move(right - l->width(), l->y());
}

} // namespace

// service and dialogs are kept as references and must outlive the window; from settings only the
// product address is taken, as a copy.
FrmMain::FrmMain(RoomService& service, ui::Dialogs& dialogs, const Settings& settings, QWidget* parent)
    : QMainWindow(parent), m_service(service), m_dialogs(dialogs),
      m_openUrl([](const QUrl& url) { QDesktopServices::openUrl(url); }),
      m_productAddress(settings.productAddress) {
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QStringLiteral("Korvel网络语音聊天系统1.0"));
    // Cannot be maximised; the size is fixed.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
    buildMenus();
    buildFrames();
    // The form's 8670 x 5100 twips are its client area here; the menu bar comes on top of it.
    centralWidget()->setFixedSize(twips(8670), twips(5100));
    // Computed after buildMenus(), since the menu bar's size hint depends on its entries. The
    // client area is 578 by 340 pixels, so the window is 340 plus the bar's height.
    setFixedSize(twips(8670), twips(5100) + menuBar()->sizeHint().height());

    connect(&m_service, &RoomService::menuFlagsChanged, this, &FrmMain::applyFlags);
    connect(&m_service, &RoomService::userNumChanged, this, &FrmMain::showUserNum);
    connect(&m_service.log(), &ServiceLog::lineWritten, this, [this](const QString& line) {
        // insertPlainText() writes at the cursor and replaces a selection, so the cursor goes to
        // the end first in case the operator clicked or selected something in the log.
        m_log->moveCursor(QTextCursor::End);
        m_log->insertPlainText(line + QStringLiteral("\n"));
    });
    connect(&m_service, &RoomService::startTimeChanged, this, [this](const QDateTime& when) {
        setRightAligned(m_startTime, QStringLiteral("启动时间：") + generalDate(when));
    });
    // The signal reports later changes only, so the present flags are applied once here.
    applyFlags(m_service.menuFlags());
}

// The widgets and actions are Qt children of the window and go with it; the member pointers own
// nothing.
FrmMain::~FrmMain() = default;

void FrmMain::buildMenus() {
    QMenu* control = menuBar()->addMenu(QStringLiteral("系统控制(&C)"));
    control->setObjectName(QStringLiteral("MenuControl"));
    m_start = control->addAction(QStringLiteral("启动服务"));
    m_start->setObjectName(QStringLiteral("MenuWebServiceStart"));
    m_start->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_W));
    m_pause = control->addAction(QStringLiteral("暂停服务"));
    m_pause->setObjectName(QStringLiteral("MenuWebServicePause"));
    m_pause->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
    m_stop = control->addAction(QStringLiteral("停止服务"));
    m_stop->setObjectName(QStringLiteral("MenuWebServiceStop"));
    m_stop->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_S));
    control->addSeparator();
    m_exit = control->addAction(QStringLiteral("退  出"));
    m_exit->setObjectName(QStringLiteral("MenuExit"));

    m_setupMenu = menuBar()->addMenu(QStringLiteral("系统设置(&S)"));
    m_setupMenu->setObjectName(QStringLiteral("MenuSetup"));
    m_roomSetupAction = m_setupMenu->addAction(QStringLiteral("房间设置"));
    m_roomSetupAction->setObjectName(QStringLiteral("MenuRoomSetup"));
    m_roomSetupAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    m_setupMenu->addSeparator();
    m_otherSetup = m_setupMenu->addAction(QStringLiteral("其它设置"));
    m_otherSetup->setObjectName(QStringLiteral("MenuOtherSetup"));
    m_otherSetup->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    m_setupMenu->menuAction()->setVisible(false);
    // The hidden menu's shortcuts still reach their entries: the window carries the actions too.
    addAction(m_roomSetupAction);
    addAction(m_otherSetup);

    QMenu* about = menuBar()->addMenu(QStringLiteral("关 于(&A)"));
    about->setObjectName(QStringLiteral("MenuAbout"));
    m_abouts = about->addAction(QStringLiteral("关 于"));
    m_abouts->setObjectName(QStringLiteral("MenuAbouts"));
    m_abouts->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    about->addSeparator();
    m_help = about->addAction(QStringLiteral("帮 助"));
    m_help->setObjectName(QStringLiteral("MenuHelp"));
    m_help->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));

    // The entries do not change their own enabled state; that follows when the service emits
    // menuFlagsChanged and applyFlags() runs.
    connect(m_start, &QAction::triggered, this,
            [this] { m_service.SetServiceState(QStringLiteral("start")); });
    connect(m_pause, &QAction::triggered, this,
            [this] { m_service.SetServiceState(QStringLiteral("pause")); });
    connect(m_stop, &QAction::triggered, this, [this] { m_service.SetServiceState(QStringLiteral("stop")); });
    // Closing the window instead of quitting directly sends this entry through the same question
    // as the title bar's close button.
    connect(m_exit, &QAction::triggered, this, &QWidget::close);
    // The catalogue windows hide the console and bring it back; without them the entry does nothing.
    connect(m_roomSetupAction, &QAction::triggered, this, [this] {
        // The hook is looked up at each trigger, so it may be set after construction, as Main
        // does.
        if (m_roomSetup) m_roomSetup();
    });
    connect(m_abouts, &QAction::triggered, this, [this] {
        if (m_about) m_about();
    });
}

void FrmMain::buildFrames() {
    auto* client = new QWidget(this);
    setCentralWidget(client);

    // Child positions count from the frame's corner. Here -80 twips truncates to -5 pixels, so the
    // frame's top edge is clipped by the client area and the label at 240 twips (16 pixels) shows
    // at 11. With a height of 145 pixels the frame ends where LogFrame begins, at 140.
    QFrame* status = frame(client, twipsRect(0, -80, 5895, 2175));
    status->setObjectName(QStringLiteral("StatusFrame"));
    label(status, QStringLiteral("系统状态"), 120, 240, true);
    m_userNum = label(status, QStringLiteral("在线0人"), 5160, 240, true);
    m_userNum->setObjectName(QStringLiteral("LabUserNum"));
    m_userNum->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_list1 = new QListWidget(status);
    m_list1->setObjectName(QStringLiteral("List1"));
    m_list1->setGeometry(twipsRect(120, 480, 5655, 1500));

    QFrame* logFrame = frame(client, twipsRect(0, 2100, 5895, 2835));
    logFrame->setObjectName(QStringLiteral("LogFrame"));
    label(logFrame, QStringLiteral("系统日志"), 120, 240);
    m_startTime = label(logFrame, QStringLiteral("启动时间："), 4920, 240);
    m_startTime->setObjectName(QStringLiteral("LabStartTime"));
    m_startTime->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_log = new QPlainTextEdit(logFrame);
    m_log->setObjectName(QStringLiteral("TxtLog"));
    // Stays inside the frame's border: 2 + 389 pixels across is 391 of 393, and 32 + 154 down is
    // 186 of 189.
    m_log->setGeometry(twipsRect(30, 480, 5840, 2320));
    m_log->setReadOnly(true);
    m_log->setFrameShape(QFrame::NoFrame);

    QFrame* controlFrame = frame(client, twipsRect(5920, -80, 2560, 5010));
    controlFrame->setObjectName(QStringLiteral("ControlFrame"));
    label(controlFrame, QStringLiteral("控制面板"), 120, 240);
    auto* dark = new QFrame(controlFrame);
    dark->setGeometry(twips(45), twips(480), twips(2520) - twips(45), 1);
    dark->setStyleSheet(QStringLiteral("background: #808080;"));
    auto* light = new QFrame(controlFrame);
    light->setGeometry(twips(45), twips(490), twips(2520) - twips(45), 1);
    light->setStyleSheet(QStringLiteral("background: #ffffff;"));
    m_onTop = new QCheckBox(QStringLiteral("窗口总在最前面"), controlFrame);
    m_onTop->setObjectName(QStringLiteral("ChkOnTop"));
    m_onTop->setGeometry(twipsRect(360, 600, 1935, 255));
    m_onTop->setChecked(true);
    connect(m_onTop, &QCheckBox::clicked, this, &FrmMain::onTopClicked);
    m_label7 = label(controlFrame, m_productAddress, 120, 4680);
    m_label7->setObjectName(QStringLiteral("Label7"));
    m_label7->setStyleSheet(QStringLiteral("color: blue;"));
    m_label7->setCursor(Qt::PointingHandCursor);
    // QLabel has no signal for a plain click, so eventFilter() watches the label for mouse
    // releases.
    m_label7->installEventFilter(this);
}

void FrmMain::load() {
    if (QScreen* screen = this->screen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width() / 2, height() / 2));
    }
    // Opened last, with the constructor's connections in place, so what the service reports while
    // opening reaches the log and the labels.
    m_service.open();
}

void FrmMain::applyFlags(const MenuFlags& flags) {
    m_start->setEnabled(flags.start);
    m_pause->setEnabled(flags.pause);
    m_stop->setEnabled(flags.stop);
}

void FrmMain::showUserNum(int number) {
    setRightAligned(m_userNum, QStringLiteral("在线%1人").arg(number));
}

void FrmMain::onTopClicked(bool checked) {
    // Changing the flags of a shown window hides it and may move it, so position and visibility
    // are noted beforehand.
    const QRect geometry = this->geometry();
    const bool visible = isVisible();
    setWindowFlag(Qt::WindowStaysOnTopHint, checked);
    setGeometry(geometry);
    // A window that was hidden before the change stays hidden.
    if (visible) show();
}

bool FrmMain::eventFilter(QObject* watched, QEvent* event) {
    // The release of any mouse button counts. The event is consumed even when an empty opener was
    // set and nothing opens.
    if (watched == m_label7 && event->type() == QEvent::MouseButtonRelease) {
        if (m_openUrl) m_openUrl(QUrl(m_productAddress));
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void FrmMain::closeEvent(QCloseEvent* event) {
    const ui::Answer a =
        m_dialogs.messageBoxFor(this, QStringLiteral("确认退出系统？"), QStringLiteral("提示"),
                                ui::Buttons::OkCancel, ui::Icon::Question);
    if (a != ui::Answer::Ok) {
        // An ignored close event leaves the window open and the program running.
        event->ignore();
        return;
    }
    event->accept();
    // Main turns off quitting on the last closed window, so accepting the event alone would leave
    // the program running without a console. quit() ends exec(), after which Main closes the
    // connections.
    QCoreApplication::quit();
}

} // namespace korvel::roomhost
