// Dates and times as the operator sees them: the general date format of a Simplified Chinese system.
#pragma once

#include <QDateTime>
#include <QString>

namespace korvel::voice {

// "2024/1/5 9:07:03": year, month and day without leading zeros, 24-hour time.
QString generalDate(const QDateTime& when);
QString generalDateNow();

} // namespace korvel::voice
