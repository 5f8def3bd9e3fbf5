// Texts of the control's connection state.
#include "serverclient/LinkStatus.h"

namespace korvel::serverclient {

// Builds the status line and the window caption from the stored state and fields, changing
// nothing. A state that matches no case gives an empty text.
QString LinkStatus::text() const {
    const QString server = host + u':' + port;
    switch (state) {
    case State::NotConnected:
        return QStringLiteral("未连接");
    case State::Connecting:
        return QStringLiteral("正在连接服务器 %1 ……").arg(server);
    case State::LoggedIn:
        // The values go in with one arg() call, so a "%3" inside a user name is not taken for a
        // placeholder.
        return QStringLiteral("已登录：%1，房间 %2（服务器 %3）").arg(user, room, server);
    case State::ConnectFailed:
        return reason.isEmpty() ? QStringLiteral("无法连接服务器 %1").arg(server)
                                : QStringLiteral("无法连接服务器 %1：%2").arg(server, reason);
    case State::Disconnected:
        // The server's message wins over the connection's reason; with neither, it reads as a
        // plain close.
        if (!serverMessage.isEmpty()) return QStringLiteral("连接已断开，服务器消息：%1").arg(serverMessage);
        if (!reason.isEmpty()) return QStringLiteral("连接已断开：%1").arg(reason);
        return QStringLiteral("连接已断开：服务器关闭了连接");
    }
    return {};
}

QString LinkStatus::caption(const QString& product) const {
    if (user.isEmpty() || state == State::NotConnected) return product;
    return QStringLiteral("%1 - %2（房间 %3）").arg(product, user, room);
}

} // namespace korvel::serverclient
