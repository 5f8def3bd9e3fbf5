// The commands of the online users window's pop-up menu, with their boxes, acting on the focused entry.
#pragma once

#include <QString>
#include <optional>

namespace korvel::ui {
class Dialogs;
}

namespace korvel::voice {

class ConnectionTable;
class Messaging;
class Register;

class OnlineCommands {
public:
    OnlineCommands(ConnectionTable& table, Register& reg, Messaging& messaging, ui::Dialogs& dialogs)
        : m_table(table), m_register(reg), m_messaging(messaging), m_dialogs(dialogs) {}

    // focused is the text of the entry with the focus; without one, a command for a user does nothing.
    void popmenukick(const std::optional<QString>& focused);
    void popmenuclose(const std::optional<QString>& focused);
    void popmenumsg(const std::optional<QString>& focused);
    // Goes to every client, so it needs no entry.
    void popmenubc();
    void popmenuclosemic(const std::optional<QString>& focused);

private:
    // The connection is still there; otherwise tells the operator so.
    bool stillConnected(int index);

    ConnectionTable& m_table;
    Register& m_register;
    Messaging& m_messaging;
    ui::Dialogs& m_dialogs;
};

} // namespace korvel::voice
