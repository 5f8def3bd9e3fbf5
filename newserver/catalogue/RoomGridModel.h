// One grid query result, read whole, as a read-only table for the room setup grid.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>
#include <QVariant>

namespace korvel::db {
class Connection;
}

namespace korvel::roomhost {

struct RoomGridQuery;

class RoomGridModel : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit RoomGridModel(QObject* parent = nullptr);

    // Replaces the shown result with the query's rows. On failure the grid is left empty (never showing
    // another node's rooms) and the description, without secrets, is returned.
    bool load(const db::Connection& catalogue, const RoomGridQuery& query, QString* errorText);
    // Drops the shown result; the headings stay.
    void close();

    QVariantList rowValues(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QStringList m_captions;
    QList<QVariantList> m_rows;
};

} // namespace korvel::roomhost
