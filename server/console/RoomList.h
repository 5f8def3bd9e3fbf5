// The room list: the rows of the room list query as the grid shows them, with the grid's current row.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <optional>

namespace korvel::voice {

class ManagementDatabase;

// One row of the query, by its aliases.
struct RoomRow {
    QVariant room_id;   // 房间号
    QVariant room_name; // 房间名
    QVariant max_num;   // 最大人数
    QVariant now_num;   // 现有人数
    QVariant room_info; // 房间信息
};

class RoomList : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit RoomList(ManagementDatabase& db, QObject* parent = nullptr);

    static QString roomListQuery();
    // The aliases of the query, in column order: the grid's captions.
    static QStringList captions();

    // Runs the query again; the first row becomes current (none when the table is empty).
    // False, with the rows emptied, when the database refused the query.
    bool refresh();

    // -1 when there is no current row (the result is at its end).
    int currentRow() const { return m_current; }
    void setCurrentRow(int row);
    std::optional<RoomRow> current() const;
    const RoomRow& row(int n) const { return m_rows.at(n); }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    void currentRowChanged(int row);

private:
    ManagementDatabase& m_db;
    QList<RoomRow> m_rows;
    int m_current = -1;
};

} // namespace korvel::voice
