// Texts of the management protocol as the control sends and reads them.
#pragma once

#include <QString>

namespace korvel::serverclient {

struct ServerCommand {
    enum class Kind { Message, Broadcast, Talk, CloseMic, Other };
    Kind kind = Kind::Other;
    QString head; // up to and including the first "#" from the second character on; empty when none
    QString rest; // the text after the head

    static ServerCommand parse(const QString& text);
};

QString loginText(const QString& userName, const QString& localIP, const QString& localPort,
                  const QString& roomId);

inline const QString kTalkRequest = QStringLiteral("#TALKREQUEST#");
inline QString userTalkText(int digit) {
    return QStringLiteral("#USERTALK#") + QString::number(digit);
}

} // namespace korvel::serverclient
