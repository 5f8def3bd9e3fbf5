// Catalogue queries of the category and room pages.
#include "newserver/web/PortalCatalogue.h"

#include "platform/db/Database.h"

#include <QSqlQuery>
#include <QSqlRecord>

namespace korvel::roomhost {

namespace {

QVariant column(const QSqlQuery& query, const char* name) {
    const int i = query.record().indexOf(QLatin1String(name));
    return i < 0 ? QVariant() : query.value(i);
}

} // namespace

std::optional<QVariant> PortalCatalogue::categoryClassId(qint32 classfatherid) const {
    QSqlQuery query = m_catalogue.makeQuery();
    if (!m_catalogue.exec(query, QStringLiteral("select classid from classfather where classfatherid=?"),
                          {QVariant(classfatherid)}))
        return std::nullopt;
    if (!query.next()) return std::nullopt;
    return query.value(0);
}

std::optional<std::vector<PortalCatalogue::RoomEntry>>
PortalCatalogue::categoryRooms(qint32 classfatherid) const {
    QSqlQuery query = m_catalogue.makeQuery();
    if (!m_catalogue.exec(
            query,
            QStringLiteral("select roomid,roomname from room where classfatherid=? order by roomid desc"),
            {QVariant(classfatherid)}))
        return std::nullopt;
    std::vector<RoomEntry> rooms;
    while (query.next())
        rooms.push_back({query.value(0), query.value(1)});
    return rooms;
}

std::optional<PortalCatalogue::RoomRow> PortalCatalogue::room(qint32 roomid) const {
    QSqlQuery query = m_catalogue.makeQuery();
    if (!m_catalogue.exec(query, QStringLiteral("select * from room where roomid=?"), {QVariant(roomid)}))
        return std::nullopt;
    if (!query.next()) return std::nullopt;
    return RoomRow{column(query, "maxnum"), column(query, "roomname"), column(query, "roomtitle")};
}

} // namespace korvel::roomhost
