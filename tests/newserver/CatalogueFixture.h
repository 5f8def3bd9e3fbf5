// Builds small room catalogues (SQLite files from the shipped schema) and program folders for the tests.
#pragma once

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QUuid>
#include <QVariant>

namespace korvel::test {

struct RoomRow {
    QVariant roomid;
    QVariant maxnum;
};

// Creates `path` from sql/catalogue/schema.sql with the given rooms; returns an error text or empty.
// `lax` drops the room table's key and checks so that rows a careless maintainer could write (NULL or
// out-of-range ids) can be stored.
inline QString makeCatalogue(const QString& path, const QList<RoomRow>& rooms, bool lax = false) {
    QFile::remove(path);
    const QString name = QUuid::createUuid().toString();
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) return db.lastError().text();
        QFile schema(QStringLiteral(KORVEL_SOURCE_DIR "/sql/catalogue/schema.sql"));
        if (!schema.open(QIODevice::ReadOnly)) return QStringLiteral("no schema.sql");
        QString sql = QString::fromUtf8(schema.readAll());
        if (lax) {
            sql.remove(QRegularExpression(QStringLiteral("CHECK \\([^)]*\\)")));
            sql.replace(QRegularExpression(QStringLiteral("roomid\\s+INTEGER PRIMARY KEY")),
                        QStringLiteral("roomid INTEGER"));
        }
        QSqlQuery q(db);
        for (const QString& statement : sql.split(QLatin1Char(';'))) {
            QString s = statement;
            s.remove(QRegularExpression(QStringLiteral("--[^\\n]*")));
            if (s.trimmed().isEmpty()) continue;
            if (!q.exec(s)) error = q.lastError().text() + QStringLiteral(": ") + s;
        }
        db.transaction();
        for (const RoomRow& r : rooms) {
            q.prepare(QStringLiteral("insert into room (roomid, roomname, roommaster, maxnum, roomtitle, "
                                     "classfatherid) values (?, ?, ?, ?, ?, 1)"));
            q.addBindValue(r.roomid);
            q.addBindValue(QStringLiteral("房间%1").arg(r.roomid.toString()));
            q.addBindValue(QStringLiteral("房主"));
            q.addBindValue(r.maxnum);
            q.addBindValue(QStringLiteral("标题"));
            if (!q.exec()) error = q.lastError().text();
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

inline QList<RoomRow> roomsNumbered(int first, int count, int maxnum = 10) {
    QList<RoomRow> rows;
    for (int i = 0; i < count; ++i)
        rows.append({first + i, maxnum});
    return rows;
}

} // namespace korvel::test
