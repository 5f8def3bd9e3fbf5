// Splitting a server command into its word and its text.
#include "serverclient/ServerCommand.h"

namespace korvel::serverclient {

// Cuts a received command into head and rest and derives the kind from an exact, case-sensitive
// match of the head; loginText builds the login in the same "#" notation. The search starts at
// index 1 to skip the leading "#": "#MSG#hi" gives p = 4, head "#MSG#" and rest "hi". Without a
// second "#" the whole text becomes rest and the kind stays Other.
ServerCommand ServerCommand::parse(const QString& text) {
    ServerCommand c;
    const qsizetype p = text.size() > 1 ? text.indexOf(QLatin1Char('#'), 1) : -1;
    if (p >= 0) {
        c.head = text.left(p + 1);
        c.rest = text.mid(p + 1);
    } else {
        c.rest = text;
    }
    if (c.head == QLatin1String("#MSG#"))
        c.kind = Kind::Message;
    else if (c.head == QLatin1String("#BC#"))
        c.kind = Kind::Broadcast;
    else if (c.head == QLatin1String("#TALK#"))
        c.kind = Kind::Talk;
    else if (c.head == QLatin1String("#CLOSEMIC#"))
        c.kind = Kind::CloseMic;
    return c;
}

QString loginText(const QString& userName, const QString& localIP, const QString& localPort,
                  const QString& roomId) {
    return QStringLiteral("#USERLOGIN#") + userName + QLatin1Char('#') + localIP + QLatin1Char('#') +
           localPort + QLatin1Char('#') + roomId;
}

} // namespace korvel::serverclient
