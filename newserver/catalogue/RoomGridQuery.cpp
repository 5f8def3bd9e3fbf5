// The grid query that belongs to each node of the setup tree.
#include "newserver/catalogue/RoomGridQuery.h"

#include "newserver/catalogue/CatalogueTree.h"

namespace korvel::roomhost {

namespace {

// Turns a tree node's key into the SQL and bound identifier that fill the grid:
// roomGridQueryForKey splits the key, parseId checks its number, and one of three builders appends
// its from clause to this shared select list. The column order must match roomGridCaptions, since
// the grid pairs headings and values by position.
const QString kColumns =
    QStringLiteral("select roomid as 房间ID,roomname as 房间名称,roommaster as 房主,maxnum as 最高人数 ");

// Keys carry identifiers as QString::number wrote them: an optional minus and ASCII digits, nothing else.
std::optional<qlonglong> parseId(QStringView text) {
    // The sign is set aside only for the digit check, so a lone "-" is rejected; toLongLong alone
    // would also accept surrounding blanks.
    const QStringView digits = text.startsWith(u'-') ? text.mid(1) : text;
    if (digits.isEmpty()) return std::nullopt;
    for (QChar c : digits)
        if (c < u'0' || c > u'9') return std::nullopt;
    // Digits alone can still overflow: 9223372036854775808 passes the loop but fails here.
    bool ok = false;
    const qlonglong id = text.toLongLong(&ok);
    return ok ? std::optional(id) : std::nullopt;
}

} // namespace

QStringList roomGridCaptions() {
    return {QStringLiteral("房间ID"), QStringLiteral("房间名称"), QStringLiteral("房主"),
            QStringLiteral("最高人数")};
}

RoomGridQuery allRoomsQuery() {
    return {kColumns + QStringLiteral("from room order by roomid desc"), {}};
}

// The inner joins leave out rooms whose category or class row is missing.
RoomGridQuery classRoomsQuery(qlonglong classId) {
    return {kColumns +
                QStringLiteral("from room,classfather,class where class.classid=?"
                               " and classfather.classid=class.classid"
                               " and classfather.classfatherid=room.classfatherid order by roomid desc"),
            {classId}};
}

RoomGridQuery categoryRoomsQuery(qlonglong classFatherId) {
    return {kColumns +
                QStringLiteral("from room,classfather where classfather.classfatherid=?"
                               " and classfather.classfatherid=room.classfatherid order by roomid desc"),
            {classFatherId}};
}

std::optional<RoomGridQuery> roomGridQueryForKey(const QString& key) {
    // For example, "root212" splits into "root2" and "12" and binds 12; a bare "root2" yields no
    // query.
    const QStringView level = QStringView(key).left(5);
    const QStringView rest = QStringView(key).mid(5);
    if (level == kRootKey) return rest.isEmpty() ? std::optional(allRoomsQuery()) : std::nullopt;
    if (level == kClassPrefix) {
        if (auto id = parseId(rest)) return classRoomsQuery(*id);
    } else if (level == kCategoryPrefix) {
        if (auto id = parseId(rest)) return categoryRoomsQuery(*id);
    }
    return std::nullopt;
}

} // namespace korvel::roomhost
