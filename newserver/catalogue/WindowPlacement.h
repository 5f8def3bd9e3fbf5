// Placing the catalogue windows: centred on the screen they open on.
#pragma once

class QWidget;

namespace korvel::roomhost {

void centreOnScreen(QWidget* window);

} // namespace korvel::roomhost
