// The catalogue reads of the directory pages, each with its own result and the id bound as a number.
#pragma once

#include <QSqlQuery>
#include <QString>
#include <QVariant>
#include <array>
#include <optional>
#include <vector>

namespace korvel::db {
class Connection;
}

namespace korvel::roomhost {

class PortalCatalogue {
public:
    explicit PortalCatalogue(db::Connection& catalogue) : m_catalogue(catalogue) {}

    // `classid` of the category (possibly null); nullopt when there is no such row or the query failed.
    std::optional<QVariant> categoryClassId(qint32 classfatherid) const;

    struct RoomEntry {
        QVariant roomid;
        QVariant roomname;
    };
    // Rooms of the category by roomid descending; nullopt when the query failed.
    std::optional<std::vector<RoomEntry>> categoryRooms(qint32 classfatherid) const;

    struct RoomRow {
        QVariant maxnum;
        QVariant roomname;
        QVariant roomtitle;
    };
    // The whole room row; nullopt when there is no such row or the query failed.
    std::optional<RoomRow> room(qint32 roomid) const;

private:
    enum Statement { ClassOfCategory, RoomsOfCategory, RoomRowById, StatementCount };
    // Runs one of the statements with its id bound; each is prepared once and reused, since preparing
    // costs more than running it. The caller finishes the query when it has read what it needs.
    QSqlQuery* run(Statement which, const QString& sql, qint32 id) const;

    db::Connection& m_catalogue;
    mutable std::array<std::optional<QSqlQuery>, StatementCount> m_prepared;
};

} // namespace korvel::roomhost
