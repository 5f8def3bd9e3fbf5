// Placing the catalogue windows: centred on the screen they open on.
#include "newserver/catalogue/WindowPlacement.h"

#include <QScreen>
#include <QWidget>

namespace korvel::roomhost {

void centreOnScreen(QWidget* window) {
    QScreen* screen = window->screen();
    if (!screen) return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

} // namespace korvel::roomhost
