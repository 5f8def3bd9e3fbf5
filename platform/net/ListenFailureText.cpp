// Chinese reasons for the listen failures an operator can fix.
#include "platform/net/ListenFailureText.h"

#include "platform/net/Connection.h"

namespace korvel::net {

// Four codes map to fixed wording and ignore description; every other code falls to the default
// branch, the one place where the system's own text reaches the operator.
QString listenFailureReason(int netError, const QString& description) {
    switch (netError) {
    case ErrAddressInUse:
        return QStringLiteral(u"端口已被其他程序占用");
    case ErrAccessDenied:
        return QStringLiteral(u"没有使用该端口的权限（1024 以下的端口需要 root 或 CAP_NET_BIND_SERVICE）");
    case ErrAddressNotAvailable:
        return QStringLiteral(u"本机没有这个地址");
    case ErrInvalidArgument:
        return QStringLiteral(u"端口或地址无效（端口须在 1 到 65535 之间）");
    default:
        // An empty description gets its own text, so the line never ends in empty brackets.
        return description.isEmpty() ? QStringLiteral(u"未知错误")
                                     : QStringLiteral(u"其他错误（%1）").arg(description);
    }
}

QString listenFailureLine(const QString& listener, int port, int netError, const QString& description) {
    // The reason goes in last: a percent sequence inside the system's description is then not
    // taken for a place marker by a later arg().
    return QStringLiteral(u"%1无法监听端口 %2：%3")
        .arg(listener)
        .arg(port)
        .arg(listenFailureReason(netError, description));
}

} // namespace korvel::net
