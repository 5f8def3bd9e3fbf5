// Hides every shown window of the program, the console included.
#include "newserver/catalogue/HideAllWindows.h"

#include <QApplication>
#include <QWidget>

namespace korvel::roomhost {

void HideAllWindows() {
    // A copy, since hiding may change the list.
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows)
        if (w->isVisible()) w->hide();
}

} // namespace korvel::roomhost
