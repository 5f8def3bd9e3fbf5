// The X server's keyboard state through the libX11 connection Qt's xcb platform already holds.
#include "platform/ui/GlobalKeys.h"

#include <QGuiApplication>

namespace korvel::ui {

namespace {
#ifdef KORVEL_HAVE_X11
// Below, after the Qt code: Xlib's macros clash with Qt's names. -1 when the state cannot be read.
int x11F9State(void* display);
#endif

void* x11Display() {
#ifdef KORVEL_HAVE_X11
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return x11->display();
#endif
    return nullptr;
}
} // namespace

KeyReach keyReachFor(const QString& platformName, bool x11Connection) {
    // XWayland's xcb sees only the keys sent to X clients, but that is still more than the focus.
    return platformName == QLatin1String("xcb") && x11Connection ? KeyReach::Global : KeyReach::FocusOnly;
}

KeyReach keyReach() {
    return keyReachFor(qGuiApp ? QGuiApplication::platformName() : QString(), x11Display() != nullptr);
}

int globalF9State() {
#ifdef KORVEL_HAVE_X11
    if (void* display = x11Display()) return x11F9State(display);
#endif
    return -1;
}

} // namespace korvel::ui

#ifdef KORVEL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace korvel::ui {
namespace {
int x11F9State(void* display) {
    auto* d = static_cast<Display*>(display);
    const KeyCode code = XKeysymToKeycode(d, XK_F9);
    char keys[32] = {};
    if (code == 0 || !XQueryKeymap(d, keys)) return -1;
    return (keys[code / 8] >> (code % 8)) & 1;
}
} // namespace
} // namespace korvel::ui
#endif
