// Headless console: the same service, its log printed line by line.
#include "newserver/HeadlessConsole.h"

#include "newserver/RoomService.h"

#include <cstdio>

namespace korvel::roomhost {

HeadlessConsole::HeadlessConsole(RoomService& service, QObject* parent)
    : QObject(parent), m_service(service) {
    connect(&m_service.log(), &ServiceLog::lineWritten, this, [](const QString& line) {
        std::fprintf(stdout, "%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    });
}

void HeadlessConsole::open() {
    m_service.open();
}

} // namespace korvel::roomhost
