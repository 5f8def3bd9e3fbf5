// ReadIniString and the conversions applied to what it returns at start-up.
#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

namespace korvel::roomhost {

// One value of `key` in [section] of `file`, as the profile reader delivers it (at most length - 1 bytes
// of the system code page), decoded. Anything missing gives empty text.
QString ReadIniString(const QString& section, const QString& key, int length, const QString& file);

// A decimal whole number with optional blanks around it, within -32768..32767.
std::optional<qint16> toPortNumber(const QString& text);

} // namespace korvel::roomhost
