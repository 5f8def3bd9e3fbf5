// Whether a host program's windows can open, and the application object that fits.
#pragma once

#include <QCoreApplication>
#include <memory>

namespace korvel::hosts {

// A platform was named (QT_QPA_PLATFORM), a Wayland display is set, or the X display answers. Qt itself
// would abort the program when no display answers.
bool displayReachable();

// A QApplication when there is a display, otherwise a QCoreApplication that is enough for --help and
// usage errors.
std::unique_ptr<QCoreApplication> makeHostApplication(int& argc, char** argv, bool display);

// Says in one line on stderr that the program needs a display and how to run it without one; the
// status the program then ends with.
int noDisplay(const char* program);

} // namespace korvel::hosts
