// The pop-up commands of the online users window.
#include "server/console/OnlineCommands.h"

#include "platform/dialogs/Dialogs.h"
#include "server/ConnectionTable.h"
#include "server/Messaging.h"
#include "server/Register.h"
#include "server/console/OnlineEntries.h"

namespace korvel::voice {

namespace {

std::optional<int> target(const std::optional<QString>& focused) {
    if (!focused) return std::nullopt;
    return entryIndex(*focused);
}

const QString& tip() {
    static const QString text = QStringLiteral("提示");
    return text;
}

QString askBroadcastText(ui::Dialogs& dialogs) {
    return dialogs.inputBox(QStringLiteral("请输入广播内容："), QStringLiteral("广播"));
}

} // namespace

bool OnlineCommands::stillConnected(int index) {
    if (m_table.isConnected(index)) return true;
    m_dialogs.messageBox(QStringLiteral("对方并未连接，请重试！"), tip(), ui::Buttons::Ok);
    return false;
}

void OnlineCommands::popmenukick(const std::optional<QString>& focused) {
    if (!target(focused)) return;
    if (m_dialogs.messageBox(QStringLiteral("确实提出该用户吗？"), tip(), ui::Buttons::OkCancel,
                             ui::Icon::Question) != ui::Answer::Ok)
        return;
    const QString reason = m_dialogs.inputBox(QStringLiteral("请输入踢人理由："), tip());
    // The boxes ran the event loop: the entry may name a connection that has gone meanwhile, and logging
    // it out again would delete the row of a user who is online elsewhere by now.
    const int index = *target(focused);
    if (!stillConnected(index)) return;
    m_messaging.kick_user(reason, index);
}

void OnlineCommands::popmenuclose(const std::optional<QString>& focused) {
    if (!target(focused)) return;
    if (m_dialogs.messageBox(QStringLiteral("确实强制端开此连接吗？"), tip(), ui::Buttons::OkCancel,
                             ui::Icon::Question) != ui::Answer::Ok)
        return;
    const int index = *target(focused);
    if (!stillConnected(index)) return;
    m_register.user_logout(index);
}

void OnlineCommands::popmenumsg(const std::optional<QString>& focused) {
    if (!target(focused)) return;
    const QString text = askBroadcastText(m_dialogs);
    m_messaging.send_message(text, *target(focused));
}

void OnlineCommands::popmenubc() {
    m_messaging.send_broadcast(askBroadcastText(m_dialogs));
}

void OnlineCommands::popmenuclosemic(const std::optional<QString>& focused) {
    if (const auto index = target(focused)) m_register.close_mic(*index);
}

} // namespace korvel::voice
