// The console's log text, kept in memory only.
#include "newserver/ServiceLog.h"

namespace korvel::roomhost {

QString generalDate(const QDateTime& when) {
    return when.toString(QStringLiteral("yyyy/M/d H:mm:ss"));
}

ServiceLog::ServiceLog(QObject* parent)
    : QObject(parent), m_clock([] { return QDateTime::currentDateTime(); }) {}

void ServiceLog::WriteLog(const QString& message) {
    const QString line = message + generalDate(m_clock());
    m_text += line + QStringLiteral("\r\n");
    emit lineWritten(line);
}

} // namespace korvel::roomhost
