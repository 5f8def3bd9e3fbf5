// Start-up load of the room table: sizes it by the largest roomid and fills the catalogue's slots.
#include "newserver/LoadRoomTable.h"

#include "newserver/RoomTable.h"
#include "platform/db/Database.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <algorithm>
#include <optional>
#include <vector>

namespace korvel::roomhost {

namespace {

// A whole number that fits 16 bits; NULL, text and fractions do not.
std::optional<qint16> toInt16(const QVariant& v) {
    if (v.isNull() || !v.isValid()) return std::nullopt;
    bool ok = false;
    const QString text = v.toString().trimmed();
    const qlonglong n = text.toLongLong(&ok);
    if (!ok || n < -32768 || n > 32767) return std::nullopt;
    return qint16(n);
}

struct Row {
    qint16 roomid;
    qint16 maxnum;
};

} // namespace

LoadStatus LoadRoomTable(const db::Connection& catalogue, RoomTable& rooms, QString* errorText) {
    auto fail = [&](const QString& why) {
        if (errorText) *errorText = why;
        return LoadStatus::Failed;
    };
    QSqlQuery q = catalogue.makeQuery();
    QString err;
    if (!catalogue.exec(q, QStringLiteral("select * from room order by roomid desc"), {}, &err))
        return fail(err);

    const int roomidCol = q.record().indexOf(QStringLiteral("roomid"));
    const int maxnumCol = q.record().indexOf(QStringLiteral("maxnum"));
    if (roomidCol < 0 || maxnumCol < 0)
        return fail(QStringLiteral("The room table has no roomid or maxnum column."));

    // Rows are read first: a forward-only result cannot tell its size before it is walked.
    std::vector<std::pair<QVariant, QVariant>> raw;
    while (q.next()) {
        if (int(raw.size()) == kMaxCatalogueRooms + 1) break;
        raw.emplace_back(q.value(roomidCol), q.value(maxnumCol));
    }
    if (q.lastError().isValid()) return fail(catalogue.describe(q.lastError()));
    q.finish();

    if (int(raw.size()) > kMaxCatalogueRooms) return LoadStatus::TooManyRooms;
    if (raw.empty()) return fail(QStringLiteral("The room table of the catalogue is empty."));

    std::vector<Row> rows;
    for (const auto& [idValue, maxValue] : raw) {
        const auto roomid = toInt16(idValue);
        if (!roomid)
            return fail(
                QStringLiteral("Room id \"%1\" is missing or does not fit 16 bits.").arg(idValue.toString()));
        if (*roomid < 0) return fail(QStringLiteral("Room id %1 is below 0.").arg(*roomid));
        const auto maxnum = toInt16(maxValue);
        if (!maxnum)
            return fail(
                QStringLiteral("The maxnum of room %1 is missing or does not fit 16 bits.").arg(*roomid));
        rows.push_back({*roomid, *maxnum});
    }

    // The largest roomid sizes the table, whatever order the engine delivered.
    int highest = 0;
    for (const Row& r : rows)
        highest = std::max(highest, int(r.roomid));
    rooms.reset(highest);
    for (const Row& r : rows) {
        RoomSlot& s = rooms.slot(r.roomid);
        s = RoomSlot{};
        s.RoomID = r.roomid;
        s.MaxNum = r.maxnum;
    }
    return LoadStatus::Loaded;
}

} // namespace korvel::roomhost
