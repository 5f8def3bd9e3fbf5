// What the operator sends to clients.
#include "server/Messaging.h"

#include "platform/dialogs/Dialogs.h"
#include "platform/net/EventLoop.h"
#include "server/ConnectionTable.h"
#include "server/Register.h"

namespace korvel::voice {

// Sends the operator's words to clients as text commands, #MSG# to one connection and #BC# to each
// connected one; empty text sends nothing.
void Messaging::send_message(const QString& text, int index) {
    if (text.isEmpty()) return;
    if (m_table.isConnected(index))
        m_table.sendText(index, QStringLiteral("#MSG#") + text);
    else
        m_dialogs.messageBox(QStringLiteral("对方并未连接，请重试！"), QStringLiteral("提示"),
                             ui::Buttons::Ok);
}

void Messaging::send_broadcast(const QString& text) {
    if (text.isEmpty()) return;
    const int size = m_table.poolSize();
    for (int index = 0; index < size; ++index) {
        // Asked anew for each index, since doEvents below can let connections change during the
        // loop.
        if (!m_table.isConnected(index)) continue;
        m_table.sendText(index, QStringLiteral("#BC#") + text);
        korvel::doEvents();
    }
    m_dialogs.messageBox(QStringLiteral("发送广播信号成功！"), QStringLiteral("提示"), ui::Buttons::Ok);
}

void Messaging::kick_user(const QString& reason, int index) {
    // The reason goes first, while the connection is still there; an empty reason or an
    // unconnected index does not stop the logout.
    send_message(reason, index);
    m_register.user_logout(index);
}

} // namespace korvel::voice
