// Catalogue queries of the category and room pages.
#include "newserver/web/PortalCatalogue.h"

#include "platform/db/Database.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>

namespace korvel::roomhost {

namespace {

QVariant column(const QSqlQuery& query, const char* name) {
    const int i = query.record().indexOf(QLatin1String(name));
    return i < 0 ? QVariant() : query.value(i);
}

// A failed read that took this long was waiting for a lock (or a server), not refused at once.
constexpr qint64 kWaitedMs = PortalCatalogue::kLockWaitMs / 2;

} // namespace

PortalCatalogue::PortalCatalogue(db::Connection& catalogue) : m_catalogue(catalogue) {
    boundWaits();
}

void PortalCatalogue::boundWaits() const {
    QSqlDatabase db = m_catalogue.database();
    m_boundOpening = m_catalogue.openCount();
    if (!db.isOpen()) return;
    QSqlQuery q(db);
    if (m_catalogue.route() == db::Route::SqliteFile) {
        q.exec(QStringLiteral("PRAGMA busy_timeout=%1").arg(kLockWaitMs));
        return;
    }
    // PostgreSQL through ODBC; other engines refuse the statement and keep their own waits.
    if (q.exec(QStringLiteral("SET lock_timeout = %1").arg(kLockWaitMs)))
        q.exec(QStringLiteral("SET statement_timeout = %1").arg(kStatementLimitMs));
}

QSqlQuery* PortalCatalogue::run(Statement which, const QString& sql, qint32 id) const {
    if (m_failingSince.isValid()) {
        if (m_failingSince.elapsed() < kFailFastMs) return nullptr;
        m_failingSince.invalidate();
    }
    if (m_boundOpening != m_catalogue.openCount()) boundWaits();
    QElapsedTimer took;
    took.start();
    const auto failed = [&] {
        if (took.elapsed() >= kWaitedMs) m_failingSince.start();
        return nullptr;
    };
    std::optional<QSqlQuery>& q = m_prepared[which];
    if (q && q->driver() == m_catalogue.database().driver()) {
        q->bindValue(0, QVariant(id));
        if (q->exec()) return &*q;
        if (took.elapsed() >= kWaitedMs) return failed();
    }
    // First use, or the statement went with a reopened connection: prepare it anew.
    if (!q) q = m_catalogue.makeQuery();
    if (!m_catalogue.exec(*q, sql, {QVariant(id)})) {
        q.reset();
        return failed();
    }
    return &*q;
}

std::optional<QVariant> PortalCatalogue::categoryClassId(qint32 classfatherid) const {
    QSqlQuery* query =
        run(ClassOfCategory, QStringLiteral("select classid from classfather where classfatherid=?"),
            classfatherid);
    if (!query) return std::nullopt;
    std::optional<QVariant> classId;
    if (query->next()) classId = query->value(0);
    // A statement left open would hold the file's read lock between requests.
    query->finish();
    return classId;
}

std::optional<std::vector<PortalCatalogue::RoomEntry>>
PortalCatalogue::categoryRooms(qint32 classfatherid) const {
    QSqlQuery* query =
        run(RoomsOfCategory,
            QStringLiteral("select roomid,roomname from room where classfatherid=? order by roomid desc"),
            classfatherid);
    if (!query) return std::nullopt;
    std::vector<RoomEntry> rooms;
    while (query->next())
        rooms.push_back({query->value(0), query->value(1)});
    query->finish();
    return rooms;
}

std::optional<PortalCatalogue::RoomRow> PortalCatalogue::room(qint32 roomid) const {
    QSqlQuery* query = run(RoomRowById, QStringLiteral("select * from room where roomid=?"), roomid);
    if (!query) return std::nullopt;
    std::optional<RoomRow> row;
    if (query->next())
        row = RoomRow{column(*query, "maxnum"), column(*query, "roomname"), column(*query, "roomtitle")};
    query->finish();
    return row;
}

} // namespace korvel::roomhost
