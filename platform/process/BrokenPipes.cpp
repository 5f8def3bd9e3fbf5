// SIGPIPE ignored once for the process.
#include "platform/process/BrokenPipes.h"

#include <csignal>

namespace korvel {

void ignoreBrokenPipes() {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
}

} // namespace korvel
