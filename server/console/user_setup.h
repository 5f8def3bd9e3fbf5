// The user list window `user_setup`: the users in a grid, passwords masked.
#pragma once

#include <QMdiSubWindow>

class QTableView;

namespace korvel::voice {

class ManagementDatabase;
class UserList;

class user_setup : public QMdiSubWindow {
    Q_OBJECT
public:
    explicit user_setup(ManagementDatabase& db, QWidget* parent = nullptr);

    QTableView* user_gd() const { return m_grid; }
    UserList& list() const { return *m_list; }

private:
    UserList* m_list;
    QTableView* m_grid;
};

} // namespace korvel::voice
