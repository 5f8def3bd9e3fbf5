// Reading a whole number out of operator or list text without letting anything else through.
#pragma once

#include <QString>
#include <optional>

namespace korvel::voice {

// Decimal digits only (no sign, blanks or fraction), small enough for a 64-bit number; otherwise nothing.
std::optional<qint64> wholeNumber(const QString& text);

} // namespace korvel::voice
