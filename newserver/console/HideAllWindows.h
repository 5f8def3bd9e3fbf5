// Hides every loaded window of the program, the console included.
#pragma once

namespace korvel::roomhost {

void HideAllWindows();

} // namespace korvel::roomhost
