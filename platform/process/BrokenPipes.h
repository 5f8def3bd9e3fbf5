// A server must outlive the reader of its output: `voice --headless | head` ends the reader, not the server.
#pragma once

namespace korvel {

// Ignores SIGPIPE for the whole process. A write to a closed pipe or socket then fails with EPIPE, which
// every writer here treats as a failed write: sockets already send with MSG_NOSIGNAL, log lines to a
// stdout or stderr whose reader is gone are lost while the server and its in-memory log go on.
void ignoreBrokenPipes();

} // namespace korvel
