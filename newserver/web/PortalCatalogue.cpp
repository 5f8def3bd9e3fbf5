// Catalogue queries of the category and room pages.
#include "newserver/web/PortalCatalogue.h"

#include "platform/db/Database.h"

#include <QSqlDriver>
#include <QSqlQuery>
#include <QSqlRecord>

namespace korvel::roomhost {

namespace {

// Looks up categories and rooms for the portal's pages, with prepared statements and, on SQLite,
// rows kept between pages. beginPage() belongs before a page's lookups: it drops the kept rows
// when the file's data version has changed. Each lookup tries the kept rows first and then calls
// run(), which owns the statements, bounds lock waits and refuses work for a while after a slow
// failure. Callers read the rows out and finish the statement before returning.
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
    // Noted even when the connection is closed, so run() tries again only after the next opening.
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

QSqlQuery* PortalCatalogue::run(Statement which, const QString& sql, const QVariantList& binds) const {
    // After a slow failure, calls within kFailFastMs return null at once, so a locked catalogue
    // does not make every lookup wait in turn.
    if (m_failingSince.isValid()) {
        if (m_failingSince.elapsed() < kFailFastMs) return nullptr;
        m_failingSince.invalidate();
    }
    if (m_boundOpening != m_catalogue.openCount()) boundWaits();
    QElapsedTimer took;
    took.start();
    const auto failed = [&] {
        // Only a failure that used up at least half the lock wait starts the pause; a statement
        // refused at once does not block the others.
        if (took.elapsed() >= kWaitedMs) m_failingSince.start();
        return nullptr;
    };
    std::optional<QSqlQuery>& q = m_prepared[which];
    // A prepared statement belongs to the driver it was made with, so it is reused only while that
    // is still the connection's driver.
    if (q && q->driver() == m_catalogue.database().driver()) {
        for (int i = 0; i < binds.size(); ++i)
            q->bindValue(i, binds.at(i));
        if (q->exec()) return &*q;
        // A slow failure ends here, since a second attempt could wait just as long; a quick one
        // goes on to prepare the statement again.
        if (took.elapsed() >= kWaitedMs) return failed();
    }
    // First use, or the statement went with a reopened connection: prepare it anew.
    if (!q) q = m_catalogue.makeQuery();
    if (!m_catalogue.exec(*q, sql, binds)) {
        q.reset();
        return failed();
    }
    return &*q;
}

std::optional<qint64> PortalCatalogue::dataVersion() const {
    // data_version is SQLite's own counter, which changes when another connection commits to the
    // file. Other engines get no version, so nothing is kept for them.
    if (m_catalogue.route() != db::Route::SqliteFile) return std::nullopt;
    QSqlQuery* query = run(DataVersion, QStringLiteral("PRAGMA data_version"), {});
    if (!query) return std::nullopt;
    std::optional<qint64> version;
    bool ok = false;
    if (query->next()) {
        const qint64 v = query->value(0).toLongLong(&ok);
        if (ok) version = v;
    }
    query->finish();
    return version;
}

void PortalCatalogue::forget() const {
    m_kept = Kept{};
    m_version.reset();
}

void PortalCatalogue::beginPage() const {
    // A reopened connection starts its own count, so a kept version says nothing about it.
    if (m_catalogue.openCount() != m_keptOpening) {
        forget();
        m_keptOpening = m_catalogue.openCount();
    }
    const std::optional<qint64> version = dataVersion();
    // With version 5 kept and 5 read again the rows stay; reading 6, or failing to read, drops
    // them. The size limit is tested only here, so one page may go past it.
    if (!version || version != m_version || m_kept.size() >= kMaxKept) forget();
    m_version = version;
    m_keeping = version.has_value();
}

std::optional<QVariant> PortalCatalogue::categoryClassId(qint32 classfatherid) const {
    if (m_keeping) {
        // A category without a row is kept too, as an empty value, so asking for it again needs no
        // query.
        auto it = m_kept.classOfCategory.constFind(classfatherid);
        if (it != m_kept.classOfCategory.constEnd()) return it.value();
    }
    QSqlQuery* query =
        run(ClassOfCategory, QStringLiteral("select classid from classfather where classfatherid=?"),
            {QVariant(classfatherid)});
    if (!query) return std::nullopt;
    std::optional<QVariant> classId;
    if (query->next()) classId = query->value(0);
    // A statement left open would hold the file's read lock between requests.
    query->finish();
    if (m_keeping) m_kept.classOfCategory.insert(classfatherid, classId);
    return classId;
}

std::optional<std::vector<PortalCatalogue::RoomEntry>>
PortalCatalogue::categoryRooms(qint32 classfatherid) const {
    if (m_keeping) {
        auto it = m_kept.roomsOfCategory.constFind(classfatherid);
        if (it != m_kept.roomsOfCategory.constEnd()) return it.value();
    }
    QSqlQuery* query =
        run(RoomsOfCategory,
            QStringLiteral("select roomid,roomname from room where classfatherid=? order by roomid desc"),
            {QVariant(classfatherid)});
    // No value means the query failed; a category without rooms gives an empty list.
    if (!query) return std::nullopt;
    std::vector<RoomEntry> rooms;
    while (query->next())
        rooms.push_back({query->value(0), query->value(1)});
    // next() also returns false on a read error, so only a list read to its end is kept.
    const bool complete = query->lastError().type() == QSqlError::NoError;
    query->finish();
    if (m_keeping && complete) m_kept.roomsOfCategory.insert(classfatherid, rooms);
    return rooms;
}

std::optional<PortalCatalogue::RoomRow> PortalCatalogue::room(qint32 roomid) const {
    if (m_keeping) {
        auto it = m_kept.roomRows.constFind(roomid);
        if (it != m_kept.roomRows.constEnd()) return it.value();
    }
    QSqlQuery* query =
        run(RoomRowById, QStringLiteral("select * from room where roomid=?"), {QVariant(roomid)});
    if (!query) return std::nullopt;
    std::optional<RoomRow> row;
    // Columns are found by name, so their order in the table does not matter, and a missing one
    // gives a null value.
    if (query->next())
        row = RoomRow{column(*query, "maxnum"), column(*query, "roomname"), column(*query, "roomtitle")};
    query->finish();
    if (m_keeping) m_kept.roomRows.insert(roomid, row);
    return row;
}

} // namespace korvel::roomhost
