// The end of a program that may have used the sound devices.
#include "platform/wave/EndProcess.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace korvel::wave {

void endProcess(int status) {
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check runs in the exit handlers that are skipped here.
    __lsan_do_leak_check();
#endif
    std::_Exit(status);
}

} // namespace korvel::wave
