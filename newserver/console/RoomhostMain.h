// The program's Main: single-copy test, start-up, then the console (a window, or headless).
#pragma once

namespace korvel::roomhost {

int Main(int argc, char** argv);

} // namespace korvel::roomhost
