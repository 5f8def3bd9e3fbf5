// F9 for the control's hotkey poll: the X server's global key state when the program runs on X11, and
// otherwise key presses seen while a window of the host program has the focus.
#pragma once

#include "serverclient/KeyState.h"

#include <QObject>

namespace korvel::serverclient {

class HotkeyReader : public QObject, public KeyState {
    Q_OBJECT
public:
    explicit HotkeyReader(QObject* parent = nullptr);
    ~HotkeyReader() override;
    bool isKeyDown(int virtualKey) const override;
    // True when the global state of the window system is read (X11), false when only focused keys count.
    bool readsGlobalState() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool m_f9Down = false; // from key events of the host's windows
};

} // namespace korvel::serverclient
