// The hotkey state for the poll: F9 as pressed while the window that holds the control has the focus.
#pragma once

#include "client/KeyState.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace korvel::palcast {

// X11 and Wayland give no key state of other programs' windows without new dependencies, so the key is
// followed through the application's key events for the control's own window.
class F9Watch : public QObject, public KeyState {
    Q_OBJECT
public:
    explicit F9Watch(QWidget* control);
    ~F9Watch() override;
    bool isKeyDown(int virtualKey) const override { return virtualKey == VK_F9 && m_down; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_control;
    bool m_down = false;
};

} // namespace korvel::palcast
