// The registration text of UpdateInterval: user name and room number joined by "%".
#pragma once

#include <QString>
#include <optional>

namespace korvel::palcast {

struct Registration {
    QString userName;
    qint16 roomId = 0;
};

// Parts are trimmed; parts after the second are ignored. No "%" or a room that is not a whole number in
// the 16-bit signed range gives nothing, with *errorText saying why.
std::optional<Registration> parseRegistration(const QString& text, QString* errorText = nullptr);

} // namespace korvel::palcast
