// The user list window.
#include "server/console/user_setup.h"

#include "server/console/Twips.h"
#include "server/console/UserList.h"

#include <QHeaderView>
#include <QTableView>

namespace korvel::voice {

// Shows a UserList model, built over the database, in a table view that fills the window. The rows
// are loaded once at the end of the constructor.
user_setup::user_setup(ManagementDatabase& db, QWidget* parent)
    : QMdiSubWindow(parent), m_list(new UserList(db, this)), m_grid(new QTableView(this)) {
    setObjectName(QStringLiteral("user_setup"));
    setWindowTitle(QStringLiteral("用户管理"));
    // Closing destroys the window together with its children, the list and the grid, so pointers
    // to them must not be kept past that.
    setAttribute(Qt::WA_DeleteOnClose);

    m_grid->setObjectName(QStringLiteral("user_gd"));
    m_grid->setModel(m_list);
    // A list only: voice never writes user_info.
    m_grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_grid->horizontalHeader()->setStretchLastSection(true);
    setWidget(m_grid);

    resize(twipsSize(6975, 4545));
    m_list->refresh();
}

} // namespace korvel::voice
