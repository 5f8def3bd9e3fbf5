// The room list.
#include "server/console/RoomList.h"

#include "server/ManagementDatabase.h"

#include <QSqlQuery>

namespace korvel::voice {

// Keeps a copy of the room query's rows as a table model, together with the grid's current row.
// refresh reads the rows and swaps them in under a model reset, and views then fetch cells through
// data and headerData. currentRowChanged tells listeners which row current() now returns.
RoomList::RoomList(ManagementDatabase& db, QObject* parent) : QAbstractTableModel(parent), m_db(db) {}

// The column order is shared by captions, refresh and data; a change here must be made in all of
// them.
QString RoomList::roomListQuery() {
    return QStringLiteral("select room_id as 房间号,room_name as 房间名,max_num as 最大人数,now_num as "
                          "现有人数,room_info as 房间信息 from room order by room_id");
}

QStringList RoomList::captions() {
    return {QStringLiteral("房间号"), QStringLiteral("房间名"), QStringLiteral("最大人数"),
            QStringLiteral("现有人数"), QStringLiteral("房间信息")};
}

bool RoomList::refresh() {
    QList<RoomRow> rows;
    QSqlQuery query = m_db.makeQuery();
    const bool ok = m_db.select(query, roomListQuery());
    if (ok) {
        // By position: some engines hand back the aliases in another form.
        while (query.next())
            rows.append({query.value(0), query.value(1), query.value(2), query.value(3), query.value(4)});
    }
    // The rows were gathered beforehand, so views never see a half-filled list.
    beginResetModel();
    m_rows = rows;
    m_current = m_rows.isEmpty() ? -1 : 0;
    endResetModel();
    // Emitted even if the number is the same as before, since row 0 may now hold another room.
    emit currentRowChanged(m_current);
    return ok;
}

void RoomList::setCurrentRow(int row) {
    // Any number outside the rows means no current row: with 3 rows, 3 and -5 both become -1.
    const int next = (row >= 0 && row < m_rows.size()) ? row : -1;
    if (next == m_current) return;
    m_current = next;
    emit currentRowChanged(m_current);
}

std::optional<RoomRow> RoomList::current() const {
    if (m_current < 0) return std::nullopt;
    return m_rows.at(m_current);
}

// A valid parent is a cell, and cells of a flat table have no children.
int RoomList::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RoomList::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : 5;
}

QVariant RoomList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows.size() || role != Qt::DisplayRole) return {};
    const RoomRow& r = m_rows.at(index.row());
    switch (index.column()) {
    case 0:
        return r.room_id;
    case 1:
        return r.room_name;
    case 2:
        return r.max_num;
    case 3:
        return r.now_num;
    case 4:
        return r.room_info;
    default:
        return {};
    }
}

QVariant RoomList::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    // value() returns an empty string for a section beyond the captions.
    if (orientation == Qt::Horizontal) return captions().value(section);
    // Rows are numbered from 1, so section 0 shows 1.
    return section + 1;
}

} // namespace korvel::voice
