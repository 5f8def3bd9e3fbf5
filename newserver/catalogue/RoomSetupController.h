// The console's "房间设置" and "关 于" entries: the catalogue windows they open and their life cycle.
//
// Wiring: the console (FrmMain) owns one RoomSetupController, made after the catalogue connection and the
// dialogs and destroyed before them, e.g. a member
// `std::unique_ptr<RoomSetupController> m_roomSetup = std::make_unique<RoomSetupController>(catalogue,
// dialogs, this);`. Connect `MenuRoomSetup` with
// `connect(MenuRoomSetup, &QAction::triggered, this, [this] { m_roomSetup->openRoomSetup(); });` and
// `MenuAbouts` likewise to `showAbout()`. openRoomSetup() hides every window of the program (the console
// included) and shows FrmRoom; closing FrmRoom shows the console again, so the program always has a window.
// The windows are made on first use; FrmRoom keeps its tree for the rest of the run. Qt ignores the shortcuts
// of a hidden menu, so Ctrl+R reaches "房间设置" only if its action is also added to the console window
// (`addAction(MenuRoomSetup)`), which is the only way to reach FrmRoom while "系统设置(&S)" stays hidden.
#pragma once

#include <memory>

class QWidget;

namespace korvel::db {
class Connection;
}
namespace korvel::ui {
class Dialogs;
}

namespace korvel::roomhost {

class FrmRoom;
class frmAbout;

class RoomSetupController {
public:
    // catalogue, dialogs and console must outlive the controller.
    RoomSetupController(const db::Connection& catalogue, ui::Dialogs& dialogs, QWidget* console);
    ~RoomSetupController();
    RoomSetupController(const RoomSetupController&) = delete;
    RoomSetupController& operator=(const RoomSetupController&) = delete;

    // "房间设置": HideAllWindows, then show the room setup window.
    void openRoomSetup();
    // "关 于": show the about window.
    void showAbout();

    FrmRoom* roomWindow() const { return m_room.get(); }
    frmAbout* aboutWindow() const { return m_about.get(); }

private:
    const db::Connection& m_catalogue;
    ui::Dialogs& m_dialogs;
    QWidget* m_console;
    std::unique_ptr<FrmRoom> m_room;
    std::unique_ptr<frmAbout> m_about;
};

} // namespace korvel::roomhost
