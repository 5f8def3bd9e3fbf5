// Reads F9 through one control's hotkey reader while F9 is held on the X display (xdotool, DISPLAY) and
// after it is let go, with no window of this program shown: only the display's keyboard can tell it.
// Prints "reach=global|focus held=0|1 released=0|1".
#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdio>
#include <functional>

#ifdef PROBE_PALCAST
#include "client/widgets/F9Watch.h"
using korvel::palcast::VK_F9;
#else
#include "serverclient/widgets/HotkeyReader.h"
using korvel::serverclient::VK_F9;
#endif

namespace {

bool xdotool(const char* action) {
    QProcess p;
    p.start(QStringLiteral("xdotool"), {QString::fromLatin1(action), QStringLiteral("F9")});
    return p.waitForFinished(5000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The key's state as the poll would see it within a short while (the X server takes the fake event
// asynchronously).
bool seen(const std::function<bool()>& down, bool wanted) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (down() == wanted) return wanted;
    }
    return down();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
#ifdef PROBE_PALCAST
    QWidget control; // never shown: it never has the focus
    korvel::palcast::F9Watch reader(&control);
#else
    korvel::serverclient::HotkeyReader reader;
#endif
    const auto down = [&reader] { return reader.isKeyDown(VK_F9); };
    if (!xdotool("keydown")) return 3;
    const bool held = seen(down, true);
    if (!xdotool("keyup")) return 3;
    const bool released = seen(down, false);
    std::printf("reach=%s held=%d released=%d\n", reader.readsGlobalState() ? "global" : "focus", int(held),
                int(released));
    return 0;
}
