// What the operator sends to clients: a message to one, a broadcast to all, a kick with a reason.
#pragma once

#include <QString>

namespace korvel::ui {
class Dialogs;
}

namespace korvel::voice {

class ConnectionTable;
class Register;

class Messaging {
public:
    Messaging(ConnectionTable& table, Register& reg, ui::Dialogs& dialogs)
        : m_table(table), m_register(reg), m_dialogs(dialogs) {}

    void send_message(const QString& text, int index);
    void send_broadcast(const QString& text);
    void kick_user(const QString& reason, int index);

private:
    ConnectionTable& m_table;
    Register& m_register;
    ui::Dialogs& m_dialogs;
};

} // namespace korvel::voice
