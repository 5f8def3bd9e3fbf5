// Reading F9: XQueryKeymap on X11, key events of the application's windows everywhere.
#include "serverclient/widgets/HotkeyReader.h"

#include <QGuiApplication>
#include <QKeyEvent>

namespace korvel::serverclient {

namespace {
#ifdef KORVEL_HAVE_X11
// Below, after the Qt code: Xlib's macros clash with Qt's names. -1 when the state cannot be read.
int x11F9State(void* display);

void* x11Display() {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr)
        return x11->display();
    return nullptr;
}
#endif
} // namespace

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
#ifdef KORVEL_HAVE_X11
    return x11Display() != nullptr;
#else
    return false;
#endif
}

bool HotkeyReader::isKeyDown(int virtualKey) const {
    if (virtualKey != VK_F9) return false;
#ifdef KORVEL_HAVE_X11
    if (void* display = x11Display()) {
        const int down = x11F9State(display);
        if (down >= 0) return down == 1 || m_f9Down;
    }
#endif
    return m_f9Down;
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

#ifdef KORVEL_HAVE_X11
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace korvel::serverclient {
namespace {
int x11F9State(void* display) {
    auto* d = static_cast<Display*>(display);
    const KeyCode code = XKeysymToKeycode(d, XK_F9);
    char keys[32] = {};
    if (code == 0 || !XQueryKeymap(d, keys)) return -1;
    return (keys[code / 8] >> (code % 8)) & 1;
}
} // namespace
} // namespace korvel::serverclient
#endif
