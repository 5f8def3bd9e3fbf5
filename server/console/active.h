// The online users window `active`: the connected clients, refreshed every 5 s, and the pop-up commands.
#pragma once

#include <QMdiSubWindow>
#include <optional>

// Ties a list, a refresh timer and a pop-up menu to a connection table and a set of commands. Both
// of these are held by reference, so they must outlive the window. The accessors hand out the
// window's own widgets and actions, which callers use without owning.
class QAction;
class QListWidget;
class QMenu;
class QTimer;

namespace korvel::voice {

class ConnectionTable;
class OnlineCommands;

class active : public QMdiSubWindow {
    Q_OBJECT
public:
    active(ConnectionTable& table, OnlineCommands& commands, QWidget* parent = nullptr);

    void refresh_list();

    QListWidget* List1() const { return m_list; }
    QTimer* Timer1() const { return m_timer; }
    QMenu* popmenu() const { return m_popmenu; }
    QAction* popmenukick() const { return m_kick; }
    QAction* popmenuclose() const { return m_close; }
    QAction* popmenumsg() const { return m_msg; }
    QAction* popmenubc() const { return m_bc; }
    QAction* popmenuclosemic() const { return m_closemic; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // An empty result means there is no entry to act on, so callers must test it first.
    std::optional<QString> focusedEntry() const;

    ConnectionTable& m_table;
    OnlineCommands& m_commands;
    QListWidget* m_list;
    QTimer* m_timer;
    QMenu* m_popmenu;
    QAction* m_kick;
    QAction* m_close;
    QAction* m_msg;
    QAction* m_bc;
    QAction* m_closemic;
};

} // namespace korvel::voice
