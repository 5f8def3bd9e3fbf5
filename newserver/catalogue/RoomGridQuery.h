// The grid query that belongs to each node of the setup tree.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <optional>

namespace korvel::roomhost {

struct RoomGridQuery {
    QString sql;
    QVariantList binds; // identifiers, always as numbers
};

// The grid's column headings, which are also the aliases of every grid query.
QStringList roomGridCaptions();

RoomGridQuery allRoomsQuery();
RoomGridQuery classRoomsQuery(qlonglong classId);
RoomGridQuery categoryRoomsQuery(qlonglong classFatherId);

// "root1" all rooms, "root2"+classid the rooms of a class, "root3"+classfatherid the rooms of a category.
// A key of another level or with an identifier that is not a whole number has no query.
std::optional<RoomGridQuery> roomGridQueryForKey(const QString& key);

} // namespace korvel::roomhost
