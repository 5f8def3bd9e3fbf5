// One grid query result, read whole, as a read-only table for the room setup grid.
#include "newserver/catalogue/RoomGridModel.h"

#include "newserver/catalogue/RoomGridQuery.h"
#include "platform/db/Database.h"

#include <QSqlError>
#include <QSqlRecord>

namespace korvel::roomhost {

RoomGridModel::RoomGridModel(QObject* parent) : QAbstractTableModel(parent), m_captions(roomGridCaptions()) {}

bool RoomGridModel::load(const db::Connection& catalogue, const RoomGridQuery& query, QString* errorText) {
    beginResetModel();
    m_rows.clear();

    // Read to the end and let the result go: a cursor held open on a shared catalogue file would keep
    // whoever maintains the catalogue from writing to it while the window is open.
    QSqlQuery result = catalogue.makeQuery();
    QString error;
    bool ok = catalogue.exec(result, query.sql, query.binds, &error);
    if (ok) {
        // Headings are the fixed captions, not the driver's field names: engines such as PostgreSQL fold
        // the unquoted alias 房间ID to 房间id.
        const int columns = result.record().count();
        while (result.next()) {
            QVariantList row;
            row.reserve(columns);
            for (int i = 0; i < columns; ++i)
                row.append(result.value(i));
            m_rows.append(row);
        }
        if (result.lastError().isValid()) {
            error = catalogue.describe(result.lastError());
            m_rows.clear();
            ok = false;
        }
    }
    endResetModel();
    if (!ok && errorText) *errorText = error;
    return ok;
}

void RoomGridModel::close() {
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

QVariantList RoomGridModel::rowValues(int row) const {
    return row >= 0 && row < m_rows.size() ? m_rows.at(row) : QVariantList{};
}

int RoomGridModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RoomGridModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_captions.size());
}

QVariant RoomGridModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::EditRole)) return {};
    const QVariantList& row = m_rows.at(index.row());
    return index.column() < row.size() ? row.at(index.column()) : QVariant{};
}

QVariant RoomGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) return {};
    if (orientation == Qt::Horizontal)
        return section < m_captions.size() ? m_captions.at(section) : QVariant{};
    return section + 1;
}

} // namespace korvel::roomhost
