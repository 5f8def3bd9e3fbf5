// Hides the program's top-level windows before the room setup window takes over.
#include "newserver/console/HideAllWindows.h"

#include <QApplication>
#include <QWidget>

namespace korvel::roomhost {

void HideAllWindows() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) w->hide();
}

} // namespace korvel::roomhost
