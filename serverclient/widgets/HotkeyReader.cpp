// Reading F9: the display's keyboard where it can be read, key events of the application's windows always.
#include "serverclient/widgets/HotkeyReader.h"

#include "platform/ui/GlobalKeys.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace korvel::serverclient {

HotkeyReader::HotkeyReader(QObject* parent) : QObject(parent) {
    if (qGuiApp) {
        qGuiApp->installEventFilter(this);
        // A release that happens while another program has the focus is never seen.
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState s) {
            if (s != Qt::ApplicationActive) m_f9Down = false;
        });
    }
}

HotkeyReader::~HotkeyReader() {
    if (qGuiApp) qGuiApp->removeEventFilter(this);
}

bool HotkeyReader::readsGlobalState() const {
    return ui::keyReach() == ui::KeyReach::Global;
}

bool HotkeyReader::isKeyDown(int virtualKey) const {
    if (virtualKey != VK_F9) return false;
    return ui::globalF9State() == 1 || m_f9Down;
}

bool HotkeyReader::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        // Auto-repeat sends releases while the key is still held.
        if (key->key() == Qt::Key_F9 && !key->isAutoRepeat()) m_f9Down = event->type() == QEvent::KeyPress;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace korvel::serverclient
