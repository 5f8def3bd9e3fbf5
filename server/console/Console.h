// The operator's windows of voice, plugged into the main window's menu "管理(&M)".
#pragma once

#include "platform/dialogs/Dialogs.h"
#include "server/Messaging.h"

#include <QObject>
#include <QPointer>
#include <memory>

class QAction;

namespace korvel::voice {

class ManagementServer;
class OnlineCommands;
class active;
class main;
class room_setup;
class user_setup;

class Console : public QObject {
    Q_OBJECT
public:
    Console(main& window, ManagementServer& server, ui::Dialogs& dialogs);
    ~Console() override;

    // Each shows its window, creating it when it is not open.
    active* showActive();
    room_setup* showRoomSetup();
    user_setup* showUserSetup();

    active* activeWindow() const;
    room_setup* roomSetupWindow() const;
    user_setup* userSetupWindow() const;
    // "房间设置" (Ctrl+R): the main window has no command for the room list of its own.
    QAction* roomSetupAction() const { return m_roomSetupAction; }
    OnlineCommands& commands() const { return *m_commands; }

private:
    void present(QWidget* window, bool maximized);

    main& m_window;
    ManagementServer& m_server;
    ui::Dialogs& m_dialogs;
    // The boxes of the online users window's commands, and what those commands send, belong to that window.
    ui::WindowDialogs m_activeBoxes;
    Messaging m_activeMessaging;
    std::unique_ptr<OnlineCommands> m_commands;
    QAction* m_roomSetupAction;
    QPointer<active> m_active;
    QPointer<room_setup> m_roomSetup;
    QPointer<user_setup> m_userSetup;
};

// Adds the console to the main window; the console lives as long as the window.
Console& installConsole(main& window, ManagementServer& server, ui::Dialogs& dialogs);

} // namespace korvel::voice
