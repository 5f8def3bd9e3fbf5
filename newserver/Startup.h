// The start-up steps after the single-copy test: settings, catalogue connection and room table.
#pragma once

#include "newserver/RoomTable.h"
#include "newserver/Settings.h"

#include <QString>
#include <memory>

namespace korvel::db {
class Connection;
}
namespace korvel::ui {
class Dialogs;
}

namespace korvel::roomhost {

// What start-up hands to the service; it lives until the program ends.
struct StartupState {
    Settings settings;
    std::unique_ptr<db::Connection> catalogue;
    RoomTable rooms;

    StartupState();
    ~StartupState();
};

// "DBQ=<path>;Driver={Microsoft Access Driver (*.mdb)};pwd=<password>".
QString catalogueConnectionText(const QString& databasePath, const QString& password);

// Takes every occurrence of the password (and any pwd= value) out of a text that will be shown.
QString withoutPassword(QString text, const QString& password);

// Reads config.ini in programFolder, opens the catalogue and loads the room table, in that order. A failure
// shows its box through `dialogs` ("Error" with the description, or "Err" for too many rooms) and gives
// nullptr; the caller then ends the program with status 1.
std::unique_ptr<StartupState> runStartup(const QString& programFolder, ui::Dialogs& dialogs);

} // namespace korvel::roomhost
