// Running the event loop in tests until a condition holds.
#pragma once

#include <functional>

namespace korvel::testsupport {

// Runs the event loop until pred holds or timeoutMs passes; wakes at least every few milliseconds.
bool pump(const std::function<bool()>& pred, int timeoutMs = 5000);

} // namespace korvel::testsupport
