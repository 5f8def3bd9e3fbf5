// Headless console: the same service, its log printed line by line.
#include "newserver/HeadlessConsole.h"

#include "newserver/RoomService.h"

#include <cstdio>

namespace korvel::roomhost {

HeadlessConsole::HeadlessConsole(RoomService& service, ListenRetry::Policy policy, QObject* parent)
    : QObject(parent), m_service(service), m_retry(
                                               policy,
                                               [this] {
                                                   m_service.SetServiceState(QStringLiteral("start"));
                                                   return m_service.isStarted();
                                               },
                                               this) {
    connect(&m_service.log(), &ServiceLog::lineWritten, this, [](const QString& line) {
        // A reader that went away only loses the lines (SIGPIPE is ignored); the service goes on.
        std::fprintf(stdout, "%s\n", line.toUtf8().constData());
        std::fflush(stdout);
        std::clearerr(stdout);
    });
}

void HeadlessConsole::open() {
    // The console's load records the start time; the first attempt is its "start".
    m_service.openWithoutStart();
    m_retry.start();
}

} // namespace korvel::roomhost
