// The console's "房间设置" and "关 于" entries: the catalogue windows they open and their life cycle.
#include "newserver/catalogue/RoomSetupController.h"

#include "newserver/catalogue/FrmRoom.h"
#include "newserver/catalogue/HideAllWindows.h"
#include "newserver/catalogue/frmAbout.h"

namespace korvel::roomhost {

// Makes the room setup and about windows on first request and keeps them, so later requests reuse
// the same objects.
RoomSetupController::RoomSetupController(const db::Connection& catalogue, ui::Dialogs& dialogs,
                                         QWidget* console)
    : m_catalogue(catalogue), m_dialogs(dialogs), m_console(console) {}

RoomSetupController::~RoomSetupController() = default;

void RoomSetupController::openRoomSetup() {
    // Hiding comes first, since it takes in every visible top-level window and would hide FrmRoom
    // again after open().
    HideAllWindows();
    if (!m_room) {
        m_room = std::make_unique<FrmRoom>(m_catalogue, m_dialogs);
        // Connected only when the window is made, so reopening it adds no second connection.
        if (m_console) QObject::connect(m_room.get(), &FrmRoom::closed, m_console, &QWidget::show);
    }
    m_room->open();
}

void RoomSetupController::showAbout() {
    if (!m_about) m_about = std::make_unique<frmAbout>();
    m_about->show();
    m_about->raise();
}

} // namespace korvel::roomhost
