// The connection text a host assigns to ConnectServer: user, server host, server port and room.
#pragma once

#include <QString>

namespace korvel::serverclient {

struct ConnectionText {
    enum class Result {
        Ok,
        TooFewFields,  // an error to the host
        EmptyField,    // the user is told; nothing is sent
        PortNotNumber, // an error to the host
        PortOverflow,  // an error to the host: not a 16-bit signed number
    };
    Result result = Result::TooFewFields;
    QString userName;
    QString serverHost;
    QString serverPort;
    QString roomId;
    int port = 0; // the port as a 16-bit signed number, when result is Ok

    // Fields beyond the fourth are ignored.
    static ConnectionText parse(const QString& text);
};

// Error number and description the host receives for a rejected text (numbers as the host's script
// runtime gives them: 9 subscript out of range, 13 type mismatch, 6 overflow).
int hostErrorNumber(ConnectionText::Result result);
QString hostErrorText(ConnectionText::Result result);

} // namespace korvel::serverclient
