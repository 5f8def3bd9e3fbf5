// The web listener the program runs: the portal when it is built in, otherwise the placeholder.
#pragma once

#include "newserver/WebListener.h"

namespace korvel::db {
class Connection;
}

namespace korvel::roomhost {

struct Settings;
class RoomTable;

std::unique_ptr<WebListener> makeWebListener(net::Reactor& reactor, const Settings& settings,
                                             db::Connection& catalogue, const RoomTable& rooms);

} // namespace korvel::roomhost
