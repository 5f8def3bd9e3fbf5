// The user list: the rows of the user list query, with every set password replaced by a mask.
#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace korvel::voice {

class ManagementDatabase;

// Shown in place of a password; an empty cell means none is set.
inline constexpr char16_t kPasswordMask[] = u"******";

class UserList : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit UserList(ManagementDatabase& db, QObject* parent = nullptr);

    static QString userListQuery();
    static QStringList captions();

    // False, with the rows emptied, when the database refused the query.
    bool refresh();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        QVariant user_id;
        QVariant user_name;
        bool passwordSet = false; // the password itself is never kept
        QVariant user_level;
    };
    ManagementDatabase& m_db;
    QList<Row> m_rows;
};

} // namespace korvel::voice
