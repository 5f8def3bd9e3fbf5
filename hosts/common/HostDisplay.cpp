// Whether a host program's windows can open.
#include "hosts/common/HostDisplay.h"

#include <QApplication>
#include <cstdio>

#ifdef KORVEL_HAVE_X11
#include <X11/Xlib.h>
#endif

namespace korvel::hosts {

bool displayReachable() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return true;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) return false;
#ifdef KORVEL_HAVE_X11
    // A DISPLAY that names no running server (a closed session, a stale variable) counts as none.
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XCloseDisplay(d);
#endif
    return true;
}

std::unique_ptr<QCoreApplication> makeHostApplication(int& argc, char** argv, bool display) {
    if (display) return std::make_unique<QApplication>(argc, argv);
    return std::make_unique<QCoreApplication>(argc, argv);
}

int noDisplay(const char* program) {
    std::fprintf(stderr,
                 "%s: needs a display (none at DISPLAY=\"%s\"); without one run it under a virtual display: "
                 "xvfb-run -a %s ...\n",
                 program, qgetenv("DISPLAY").constData(), program);
    return 2;
}

} // namespace korvel::hosts
