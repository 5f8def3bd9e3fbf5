// Giving the event loop a turn, and waiting on a condition while it runs.
#pragma once

#include <functional>

namespace korvel {

// One turn of the event loop: handles what is pending, never waits.
void doEvents();

// Runs the event loop until pred() holds, the application is quitting, or timeoutMs passes (-1 = no limit).
// Returns pred() as it stands at the end.
bool waitUntil(const std::function<bool()>& pred, int timeoutMs = -1);

// True once the application has begun to quit; every wait ends then.
bool isQuitting();

} // namespace korvel
