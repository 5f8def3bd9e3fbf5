// What one browser connection may do: sizes, rates and how much may wait for it.
#pragma once

#include <QtGlobal>

namespace korvel::webvoice {

struct SessionLimits {
    // Incoming WebSocket messages (and frames) above this are refused by the socket (close code 1009).
    int maxMessageBytes = 4096;
    // Any message: the steady rate and the burst. A page sends five audio messages a second and a few
    // others; beyond the budget the connection is closed (1008).
    double messagesPerSecond = 25;
    double messageBurst = 50;
    // Audio: the real pace of 8000 samples a second, with two seconds of slack; audio beyond it is dropped.
    double audioBytesPerSecond = 8000;
    double audioBurst = 16000;
    // Chat texts; beyond the budget they are dropped with an error message to the page.
    double chatsPerSecond = 1;
    double chatBurst = 5;
    int maxChatChars = 500;
    // Malformed messages tolerated before the connection is closed.
    int maxBadMessages = 5;
    // Bytes that may wait in the socket for a slow reader; beyond it audio and chat for it are dropped.
    qint64 maxQueuedBytes = 48 * 1024;
    // After this many frames dropped in a row for a reader that does not read, it is cut off (about 5 s).
    int maxDroppedInRow = 25;
    // The kernel's send buffer of a page's socket, fixed (Linux doubles it for its bookkeeping). Left to
    // itself Linux grows it towards tcp_wmem's maximum, megabytes, for a page that does not read, long
    // before the cap above sees anything; 32 KB is four seconds of audio, far beyond what the link needs.
    int socketSendBufferBytes = 32 * 1024;
    // Units waiting to go to the voice port; audio beyond it is dropped.
    int maxUpstreamUnits = 6;
    // A page must name its room this soon after connecting.
    int joinTimeoutMs = 10000;
    // Room state refresh ("#user"): idle, and while this visitor talks.
    int stateRefreshMs = 3000;
    int talkingStateRefreshMs = 1000;
};

} // namespace korvel::webvoice
