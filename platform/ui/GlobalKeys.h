// Where the push-to-talk key can be read: the whole display's keyboard, or only the program's own windows.
#pragma once

#include <QString>

namespace korvel::ui {

enum class KeyReach {
    Global,    // X11: any client may read the keyboard's state (XQueryKeymap), whichever window has the focus
    FocusOnly, // Wayland gives a program only the keys sent to its own windows; offscreen, minimal and the
               // like have no keyboard of the desktop at all
};

// The reach on a Qt platform ("xcb", "wayland", "offscreen", ...), given whether the program holds a
// connection to an X display (a build without libX11 holds none).
KeyReach keyReachFor(const QString& platformName, bool x11Connection);

// The reach of the running application (QGuiApplication).
KeyReach keyReach();

// F9 on the X display: 1 while held, 0 when not, -1 where the state cannot be read (KeyReach::FocusOnly).
int globalF9State();

} // namespace korvel::ui
