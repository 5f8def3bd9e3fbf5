// Reads config.ini values through the platform's profile reader and converts port numbers.
#include "newserver/ReadINI.h"

#include "platform/ini/ProfileReader.h"
#include "platform/text/CodePage.h"

namespace korvel::roomhost {

QString ReadIniString(const QString& section, const QString& key, int length, const QString& file) {
    return text::decode(ini::getPrivateProfileString(section, key, length, file));
}

std::optional<qint16> toPortNumber(const QString& text) {
    const QString t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    // Digits only after an optional sign, so "1e3", "0x10" or "12 34" are not numbers here.
    qsizetype i = (t.front() == QLatin1Char('-') || t.front() == QLatin1Char('+')) ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (qsizetype j = i; j < t.size(); ++j)
        if (!t.at(j).isDigit() || t.at(j).unicode() > '9') return std::nullopt;
    bool ok = false;
    const qlonglong n = t.toLongLong(&ok);
    if (!ok || n < -32768 || n > 32767) return std::nullopt;
    return qint16(n);
}

} // namespace korvel::roomhost
