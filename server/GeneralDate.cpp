// Dates and times as the operator sees them.
#include "server/GeneralDate.h"

namespace korvel::voice {

QString generalDate(const QDateTime& when) {
    return when.toString(QStringLiteral("yyyy/M/d H:mm:ss"));
}

QString generalDateNow() {
    return generalDate(QDateTime::currentDateTime());
}

} // namespace korvel::voice
