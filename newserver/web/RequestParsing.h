// The portal's narrow request parsing: the requested file, one named parameter, and its decoding.
#pragma once

#include <QString>
#include <optional>

namespace korvel::roomhost {

// The requested file name, lower case, relative to the web root (full off) or prefixed with the trimmed
// web root (full on). Empty when the request holds fewer than two blanks; nullopt when the target is
// empty because the second blank follows the first directly.
std::optional<QString> GetRequestFile(const QString& request, bool full, const QString& webRoot,
                                      const QString& defaultPage);

// The value of the parameter `name` from the query part, then the body part; empty when not found or
// when decoding fails.
QString GetRequestValue(const QString& name, const QString& request);

// "+" to blank and %XX escapes (pairs of escapes as one double-byte character); nullopt on a bad escape.
std::optional<QString> UrlDecode(const QString& value);

// The characters between the first and the second blank (the request target), empty when either is missing.
QString RequestTarget(const QString& request);

// Blanks only: tabs and line breaks stay.
QString TrimBlanks(const QString& text);

} // namespace korvel::roomhost
