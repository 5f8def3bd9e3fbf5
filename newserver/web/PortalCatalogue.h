// The catalogue reads of the directory pages, each with its own result and the id bound as a number.
#pragma once

#include <QElapsedTimer>
#include <QHash>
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

// Every read runs on the one thread that also relays voice, so a catalogue that another program holds
// locked must never hold the relay up for long: a statement waits at most kLockWaitMs for a lock (SQLite's
// busy timeout; lock_timeout on PostgreSQL), and after a read that waited and failed the reads fail at once
// for kFailFastMs: the pages get their failure answer without touching the catalogue.
class PortalCatalogue {
public:
    static constexpr int kLockWaitMs = 100;
    static constexpr int kFailFastMs = 2000;
    // PostgreSQL: the longest a catalogue statement may run at all.
    static constexpr int kStatementLimitMs = 500;

    // Bounds the waits of the (shared) catalogue connection.
    explicit PortalCatalogue(db::Connection& catalogue);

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

    // Called once per page before its reads: answers already read stay valid only while the catalogue
    // file is unchanged, which SQLite tells by its data_version (it moves with every commit of any other
    // connection, from this program or another). Other engines are read anew for every page.
    void beginPage() const;

private:
    enum Statement { ClassOfCategory, RoomsOfCategory, RoomRowById, DataVersion, StatementCount };
    // Runs one of the statements with its values bound; each is prepared once and reused, since preparing
    // costs more than running it. The caller finishes the query when it has read what it needs.
    QSqlQuery* run(Statement which, const QString& sql, const QVariantList& binds) const;
    std::optional<qint64> dataVersion() const;
    void forget() const;

    // Answers kept for the current catalogue version: a failed read is never kept.
    struct Kept {
        QHash<qint32, std::optional<QVariant>> classOfCategory;
        QHash<qint32, std::vector<RoomEntry>> roomsOfCategory;
        QHash<qint32, std::optional<RoomRow>> roomRows;
        qsizetype size() const { return classOfCategory.size() + roomsOfCategory.size() + roomRows.size(); }
    };
    // Ids come from requests: beyond this many answers the kept ones are dropped and collected anew.
    static constexpr qsizetype kMaxKept = 4096;

    // Applies the lock wait bound to the connection as it is now (again after a reopen).
    void boundWaits() const;

    db::Connection& m_catalogue;
    mutable std::array<std::optional<QSqlQuery>, StatementCount> m_prepared;
    // Running while reads fail at once; invalid otherwise.
    mutable QElapsedTimer m_failingSince;
    mutable int m_boundOpening = -1;
    mutable Kept m_kept;
    mutable bool m_keeping = false;
    mutable std::optional<qint64> m_version;
    mutable int m_keptOpening = -1;
};

} // namespace korvel::roomhost
