// The operator's windows of voice.
#include "server/console/Console.h"

#include "server/ManagementServer.h"
#include "server/console/OnlineCommands.h"
#include "server/console/active.h"
#include "server/console/room_setup.h"
#include "server/console/user_setup.h"
#include "server/windows/main_window.h"

#include <QAction>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>

namespace korvel::voice {

// Puts the room list's action into the main window's menu and opens three operator windows on
// demand, at most one of each at a time. Each show method creates its window when the guarded
// pointer is null, adds it to the MDI area and passes it to present. A QPointer turns null when
// its window is destroyed, so the next command builds a fresh one.
Console::Console(main& window, ManagementServer& server, ui::Dialogs& dialogs)
    : QObject(&window), m_window(window), m_server(server), m_dialogs(dialogs),
      m_activeBoxes(dialogs, &window), m_activeMessaging(server.table(), server.reg(), m_activeBoxes),
      m_commands(
          std::make_unique<OnlineCommands>(server.table(), server.reg(), m_activeMessaging, m_activeBoxes)),
      m_roomSetupAction(new QAction(QStringLiteral("房间设置"), &window)) {
    m_roomSetupAction->setObjectName(QStringLiteral("room_setup_menu"));
    m_roomSetupAction->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    // Beside the other windows of the menu, before the log entry.
    window.manageMenu()->insertAction(window.showLogAction(), m_roomSetupAction);

    connect(window.userManagementAction(), &QAction::triggered, this, &Console::showUserSetup);
    connect(window.onlineAction(), &QAction::triggered, this, &Console::showActive);
    connect(m_roomSetupAction, &QAction::triggered, this, &Console::showRoomSetup);
}

// Defined here because the header only forward-declares OnlineCommands, and the unique_ptr needs
// the complete type to delete it.
Console::~Console() = default;

// Null while the window is not open, so callers must check.
active* Console::activeWindow() const {
    return m_active;
}

room_setup* Console::roomSetupWindow() const {
    return m_roomSetup;
}

user_setup* Console::userSetupWindow() const {
    return m_userSetup;
}

void Console::present(QWidget* w, bool maximized) {
    if (maximized)
        w->showMaximized();
    else
        w->show();
    w->raise();
    // Showing and raising do not make a subwindow the active one of the MDI area, so that is done
    // separately.
    if (auto* sub = qobject_cast<QMdiSubWindow*>(w)) m_window.mdiArea()->setActiveSubWindow(sub);
}

active* Console::showActive() {
    if (!m_active) {
        m_active = new active(m_server.table(), *m_commands);
        m_window.mdiArea()->addSubWindow(m_active);
        // Needed for each new window: m_activeBoxes lives as long as the console and outlasts the
        // window it was last given.
        m_activeBoxes.setWindow(m_active);
    }
    present(m_active, false);
    return m_active;
}

room_setup* Console::showRoomSetup() {
    if (!m_roomSetup) {
        m_roomSetup = new room_setup(m_server.database(), m_dialogs);
        m_window.mdiArea()->addSubWindow(m_roomSetup);
    }
    present(m_roomSetup, false);
    return m_roomSetup;
}

user_setup* Console::showUserSetup() {
    if (!m_userSetup) {
        m_userSetup = new user_setup(m_server.database());
        m_window.mdiArea()->addSubWindow(m_userSetup);
    }
    present(m_userSetup, true);
    return m_userSetup;
}

// The constructor makes the window the parent, which deletes the console; callers must not delete
// it.
Console& installConsole(main& window, ManagementServer& server, ui::Dialogs& dialogs) {
    return *new Console(window, server, dialogs);
}

} // namespace korvel::voice
