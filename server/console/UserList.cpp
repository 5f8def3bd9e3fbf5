// The user list.
#include "server/console/UserList.h"

#include "server/ManagementDatabase.h"

#include <QSqlQuery>

namespace korvel::voice {

// Offers the rows of the user query as a read-only table model. refresh gathers them into a local
// list, reducing each password to whether one is set, and swaps them in under a model reset. data
// then shows the mask or an empty cell from that flag.
UserList::UserList(ManagementDatabase& db, QObject* parent) : QAbstractTableModel(parent), m_db(db) {}

// refresh, captions and data rely on this column order, with the password third.
QString UserList::userListQuery() {
    return QStringLiteral("select user_id as 序号,user_name as 用户名,user_passwd as 用户密码,user_level as "
                          "用户等级 from user_info order by user_id");
}

QStringList UserList::captions() {
    return {QStringLiteral("序号"), QStringLiteral("用户名"), QStringLiteral("用户密码"),
            QStringLiteral("用户等级")};
}

bool UserList::refresh() {
    QList<Row> rows;
    QSqlQuery query = m_db.makeQuery();
    const bool ok = m_db.select(query, userListQuery());
    if (ok) {
        while (query.next()) {
            const QVariant password = query.value(2);
            // A null and an empty password both count as not set; the text itself goes no further
            // than this loop.
            rows.append({query.value(0), query.value(1), !password.isNull() && !password.toString().isEmpty(),
                         query.value(3)});
        }
    }
    // Runs after a refused query as well, so views drop the old rows instead of showing stale
    // ones.
    beginResetModel();
    m_rows = rows;
    endResetModel();
    return ok;
}

int UserList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int UserList::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 4;
}

QVariant UserList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size() || role != Qt::DisplayRole) return {};
    const Row& r = m_rows.at(index.row());
    switch (index.column()) {
    case 0:
        return r.user_id;
    case 1:
        return r.user_name;
    case 2:
        // The mask has a fixed length, so it does not reveal how long the password is.
        return r.passwordSet ? QString::fromUtf16(kPasswordMask) : QString();
    case 3:
        return r.user_level;
    default:
        return {};
    }
}

QVariant UserList::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal) return captions().value(section);
    // Numbers the rows on screen from 1, independently of user_id.
    return section + 1;
}

} // namespace korvel::voice
