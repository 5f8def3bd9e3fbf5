// Running the event loop in tests until a condition holds.
#include "tests/support/EventPump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace korvel::testsupport {

bool pump(const std::function<bool()>& pred, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    QTimer wake;
    wake.start(2);
    while (!pred()) {
        if (clock.elapsed() > timeoutMs) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace korvel::testsupport
