// The main window `main`.
#include "server/windows/main_window.h"

#include "platform/dialogs/Dialogs.h"
#include "server/ManagementServer.h"
#include "server/ServiceControl.h"
#include "server/windows/ToolbarIcons.h"
#include "server/windows/log_info.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMdiArea>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>
#include <QToolBar>

namespace korvel::voice {

// Builds the menus, toolbar, status bar and MDI area around the server and keeps no service state
// of its own. Toolbar clicks go to ServiceControl, whose stateChanged signal comes back to
// showServiceState() to set which buttons can be pressed. Clock text from the server goes straight
// into the status label. A confirmed close emits exitConfirmed(), and ending the event loop is
// left to the receiver of that signal.
main::main(ManagementServer& server, ui::Dialogs& dialogs, QWidget* parent)
    : QMainWindow(parent), m_server(server), m_dialogs(dialogs), m_mdi(new QMdiArea(this)),
      Toolbar(new QToolBar(this)), StatusBar1(new QLabel(this)), m_log(nullptr) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("语音聊天室管理系统"));
    setCentralWidget(m_mdi);

    QMenu* system = menuBar()->addMenu(QStringLiteral("系统(&S)"));
    QAction* exit = system->addAction(QStringLiteral(" 退  出 "));
    exit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_X));
    // Goes through close(), so the menu entry asks the same question as the title bar button.
    connect(exit, &QAction::triggered, this, &QWidget::close);

    m_manageMenu = menuBar()->addMenu(QStringLiteral("管理(&M)"));
    m_users = m_manageMenu->addAction(QStringLiteral("用户管理"));
    m_users->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_U));
    m_online = m_manageMenu->addAction(QStringLiteral("在线管理"));
    m_online->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_A));
    // A hidden log window needs a way back.
    m_showLog = m_manageMenu->addAction(QStringLiteral("操作日志"));
    m_showLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));

    QMenu* about = menuBar()->addMenu(QStringLiteral("关于(&A)"));
    about->addAction(QStringLiteral("关于"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_B));
    about->addAction(QStringLiteral("帮助"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));

    Toolbar->setObjectName(QStringLiteral("Toolbar"));
    Toolbar->setMovable(false);
    Toolbar->setIconSize(QSize(16, 16));
    Toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    Toolbar->addSeparator();
    m_start = Toolbar->addAction(startIcon(), QStringLiteral("开始服务"));
    m_pause = Toolbar->addAction(pauseIcon(), QStringLiteral("暂停服务"));
    m_stop = Toolbar->addAction(stopIcon(), QStringLiteral("关闭服务"));
    addToolBar(Qt::TopToolBarArea, Toolbar);
    ServiceControl& service = server.service();
    connect(m_start, &QAction::triggered, &service, &ServiceControl::start_service);
    connect(m_pause, &QAction::triggered, &service, &ServiceControl::pause_service);
    connect(m_stop, &QAction::triggered, &service, &ServiceControl::stop_service);
    connect(&service, &ServiceControl::stateChanged, this, &main::showServiceState);
    // The connection reports later changes only; without this call all three buttons would start
    // enabled.
    showServiceState(service.state());

    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    statusBar()->addWidget(StatusBar1, 1);
    connect(&server, &ManagementServer::clockChanged, StatusBar1, &QLabel::setText);

    // Made without a parent, because addSubWindow() places it in the MDI area, which then owns it.
    m_log = new log_info(server.log(), dialogs);
    m_mdi->addSubWindow(m_log);
    m_log->showMaximized();
    // m_log is still valid after the operator closes the log, since that window ignores the close
    // event and hides itself.
    connect(m_showLog, &QAction::triggered, this, [this] {
        m_log->showMaximized();
        m_mdi->setActiveSubWindow(m_log);
    });

    // 7800 by 5700 twips, centred.
    resize(520, 380);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

QString main::statusText() const {
    return StatusBar1->text();
}

// Started allows pause and stop, Stopped allows only start, and any other state allows start and
// stop.
void main::showServiceState(ServiceState state) {
    m_start->setEnabled(state != ServiceState::Started);
    m_pause->setEnabled(state == ServiceState::Started);
    m_stop->setEnabled(state != ServiceState::Stopped);
}

void main::closeEvent(QCloseEvent* event) {
    const ui::Answer answer =
        m_dialogs.messageBoxFor(this, QStringLiteral("确认退出系统吗？"), QStringLiteral("提示"),
                                ui::Buttons::OkCancel, ui::Icon::Question);
    if (answer != ui::Answer::Ok) {
        // A close event counts as accepted unless ignored, so any answer but Ok must refuse it
        // here or the window would close.
        event->ignore();
        return;
    }
    event->accept();
    emit exitConfirmed();
}

} // namespace korvel::voice
