// Splitting and checking the registration text.
#include "client/Registration.h"

#include <QStringList>

namespace korvel::palcast {

// Splits the text at '%' and checks the room: "bob % 12" gives "bob" and 12, while an empty room
// fails. An empty user name is accepted.
std::optional<Registration> parseRegistration(const QString& text, QString* errorText) {
    auto fail = [&](const QString& why) -> std::optional<Registration> {
        if (errorText) *errorText = why;
        return std::nullopt;
    };
    const QStringList parts = text.split(u'%');
    if (parts.size() < 2) return fail(QStringLiteral("registration text has no \"%\""));
    const QString room = parts[1].trimmed();
    bool ok = false;
    const int value = room.toInt(&ok, 10);
    // Checked before narrowing, since 40000 would otherwise become -25536 as a qint16.
    if (!ok || value < -32768 || value > 32767)
        return fail(QStringLiteral("room \"%1\" is not a 16-bit number").arg(room));
    return Registration{parts[0].trimmed(), qint16(value)};
}

} // namespace korvel::palcast
