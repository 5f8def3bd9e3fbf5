// Turns a chat text into the units the client writes, so that roomhost reads each as a text message.
#pragma once

#include <QByteArray>
#include <QList>

namespace korvel::roomvoice {

// roomhost takes a read of 324 or 325 bytes for audio and drops one above 601 bytes. A text is cut into
// pieces of at most 601 bytes on character boundaries, and a piece that the server, or a receiver seeing
// it relayed with CR LF, would take for a frame (322 to 325 bytes) is padded with blanks to 326. A piece
// that begins like one of the server's commands ("#room", "#user", "#micc") would be obeyed instead of
// relayed: it gets a leading blank.
QList<QByteArray> chatUnits(const QByteArray& encoded);

} // namespace korvel::roomvoice
