// Following F9 on the display's keyboard and through the application's key events.
#include "client/widgets/F9Watch.h"

#include "platform/ui/GlobalKeys.h"

#include <QApplication>
#include <QKeyEvent>

namespace korvel::palcast {

// Answers whether F9 is down from two sources: a flag kept from the application's key events, and
// the display's keyboard state asked at each query. The filter sits on the application because the
// focus may be on another widget of the control's window.
F9Watch::F9Watch(QWidget* control) : QObject(control), m_control(control) {
    if (qApp) qApp->installEventFilter(this);
}

F9Watch::~F9Watch() {
    if (qApp) qApp->removeEventFilter(this);
}

bool F9Watch::isKeyDown(int virtualKey) const {
    return virtualKey == VK_F9 && (m_down || ui::globalF9State() == 1);
}

bool F9Watch::readsGlobalState() const {
    return ui::keyReach() == ui::KeyReach::Global;
}

bool F9Watch::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        auto* target = qobject_cast<QWidget*>(watched);
        // Auto-repeat can send releases while the key is still held, which would clear the flag.
        // Key events also pass through objects that are no widgets; those are skipped.
        if (key->key() != Qt::Key_F9 || key->isAutoRepeat() || !target || !m_control) break;
        if (target->window() != m_control->window()) break;
        m_down = event->type() == QEvent::KeyPress;
        break;
    }
    case QEvent::ApplicationDeactivate:
        // The release would go to another program's window.
        m_down = false;
        break;
    case QEvent::WindowDeactivate:
        if (m_control && watched == m_control->window()) m_down = false;
        break;
    default:
        break;
    }
    // The filter only watches, so each event still reaches its target.
    return false;
}

} // namespace korvel::palcast
