// The catalogue reads of the directory pages, each with its own result and the id bound as a number.
#pragma once

#include <QString>
#include <QVariant>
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
    db::Connection& m_catalogue;
};

} // namespace korvel::roomhost
