// The hotkey state for the poll: F9 on the display's keyboard where it can be read (X11, whichever window
// has the focus), and F9 as pressed while the window that holds the control has the focus.
#pragma once

#include "client/KeyState.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace korvel::palcast {

// Where the display gives no keyboard state (Wayland, offscreen: platform/ui/GlobalKeys.h) only the key
// events of the control's own window count.
class F9Watch : public QObject, public KeyState {
    Q_OBJECT
public:
    explicit F9Watch(QWidget* control);
    ~F9Watch() override;
    bool isKeyDown(int virtualKey) const override;
    // True when the display's keyboard is read, false when only the focused window's keys count.
    bool readsGlobalState() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_control;
    bool m_down = false;
};

} // namespace korvel::palcast
