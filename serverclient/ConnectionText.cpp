// Splitting and checking the connection text.
#include "serverclient/ConnectionText.h"

#include <QStringList>

namespace korvel::serverclient {

// Splits the text at "#" and checks it in a fixed order: field count, empty fields, form of the
// port, range of the port. The first check that fails sets the result and ends the parse. The four
// strings are filled from the second check on, so a rejected text still shows what was entered,
// while port is set only with Ok. The two functions below turn a result into the error the host
// receives.
ConnectionText ConnectionText::parse(const QString& text) {
    ConnectionText c;
    const QStringList fields = text.split(QLatin1Char('#'));
    if (fields.size() < 4) {
        c.result = Result::TooFewFields;
        return c;
    }
    c.userName = fields[0];
    c.serverHost = fields[1];
    c.serverPort = fields[2];
    c.roomId = fields[3];
    if (c.userName.isEmpty() || c.serverHost.isEmpty() || c.serverPort.isEmpty() || c.roomId.isEmpty()) {
        c.result = Result::EmptyField;
        return c;
    }
    // Blanks around the number and a sign are accepted, as a numeric conversion does; nothing else.
    const QString number = c.serverPort.trimmed();
    bool digits = !number.isEmpty();
    for (int i = 0; i < number.size() && digits; ++i) {
        const QChar ch = number.at(i);
        // "+80" and "-5" pass; a lone "+" fails on the size test, and "8-0" fails at index 1.
        digits = (ch >= QLatin1Char('0') && ch <= QLatin1Char('9')) ||
                 (i == 0 && number.size() > 1 && (ch == QLatin1Char('+') || ch == QLatin1Char('-')));
    }
    if (!digits) {
        c.result = Result::PortNotNumber;
        return c;
    }
    bool ok = false;
    const qlonglong value = number.toLongLong(&ok);
    // The characters are already checked, so a failed conversion here means too many digits for 64
    // bits; it counts as overflow, just like "70000".
    if (!ok || value > 32767 || value < -32768) {
        c.result = Result::PortOverflow;
        return c;
    }
    c.port = int(value);
    c.result = Result::Ok;
    return c;
}

int hostErrorNumber(ConnectionText::Result result) {
    switch (result) {
    case ConnectionText::Result::TooFewFields:
        return 9;
    case ConnectionText::Result::PortNotNumber:
        return 13;
    case ConnectionText::Result::PortOverflow:
        return 6;
    // Ok and EmptyField raise no host error, hence 0.
    default:
        return 0;
    }
}

QString hostErrorText(ConnectionText::Result result) {
    switch (result) {
    case ConnectionText::Result::TooFewFields:
        return QStringLiteral("Subscript out of range");
    case ConnectionText::Result::PortNotNumber:
        return QStringLiteral("Type mismatch");
    case ConnectionText::Result::PortOverflow:
        return QStringLiteral("Overflow");
    default:
        return {};
    }
}

} // namespace korvel::serverclient
