// Reads INI files with the Windows private-profile semantics.
#pragma once

#include <QByteArray>
#include <QString>

namespace korvel::ini {

// The value of key in [section] of file, as bytes of the system code page: sections and keys match
// case-insensitively, the first match wins, blanks around the value are removed and one pair of
// enclosing quotes is taken off. A missing file, section or key gives empty bytes. The result holds at
// most bufferBytes - 1 bytes and never ends in half a double-byte character.
QByteArray getPrivateProfileString(const QString& section, const QString& key, int bufferBytes,
                                   const QString& file);

} // namespace korvel::ini
