// Shared test fixture: a web root in a temporary folder, an SQLite catalogue and a filled room table.
#pragma once

#include "newserver/RoomTable.h"
#include "newserver/Settings.h"
#include "platform/db/Database.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QTemporaryDir>
#include <memory>

namespace webtest {

// Builds the data the web tests run against: files on disk, an SQLite catalogue and a room table
// in memory. createCatalogue and fillRooms do not depend on each other but use the same room ids,
// so a room looked up in one is found in the other, except room 30, which only the catalogue has.
// The limits differ on purpose of neither: rooms 12 and 7 have 30 and 10 in the catalogue, while
// the table gives 5 throughout.
inline bool writeFile(const QString& path, const QByteArray& bytes) {
    // The result is not checked here because a missing folder makes the open below fail.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    return f.write(bytes) == bytes.size();
}

inline QByteArray pictureBytes(int n) {
    QByteArray b;
    b.reserve(n);
    // Gives 11, 48, 85 and so on, wrapping at 256 (i = 7: 270 becomes 14). As 37 is odd, 256 bytes
    // in a row hold every value once, zero and those above 127 included, so text handling or a
    // shifted offset shows up in a comparison.
    for (int i = 0; i < n; ++i)
        b.append(char((i * 37 + 11) & 0xff));
    return b;
}

// Catalogue rows: category 5 (class 1) with rooms 12 and 7; category 6 (class 2) with four rooms;
// category 8 (class 7) with five; category 9 (no class value) empty; category 10 (class 1) holds a room
// added after the table was sized.
inline bool createCatalogue(const QString& path, QString* error) {
    const QString name = QStringLiteral("webtest-setup");
    bool ok = true;
    {
        // This block ends the life of db and q before removeDatabase, which warns and leaves
        // queries broken if the connection is still in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open()) {
            *error = db.lastError().text();
            return false;
        }
        QSqlQuery q(db);
        // Table class gets a row for id 1 only, so categories 6 and 8 name classes that have no
        // row.
        const char* statements[] = {
            "create table class(classid integer, class text)",
            "create table classfather(classfatherid integer, classid integer, classfather text)",
            "create table room(roomid integer, roomname text, roommaster text, maxnum integer, roomtitle "
            "text, "
            "classfatherid integer)",
            "insert into class values(1, 'area')",
            "insert into classfather values(5, 1, 'five')",
            "insert into classfather values(6, 2, 'six')",
            "insert into classfather values(8, 7, 'eight')",
            "insert into classfather values(9, null, 'nine')",
            "insert into classfather values(10, 1, 'ten')",
        };
        for (const char* s : statements) {
            // A failure does not stop the loop, so error ends up with the text of the last one.
            if (!q.exec(QString::fromUtf8(s))) {
                *error = q.lastError().text();
                ok = false;
            }
        }
        // The title is a QVariant so that a missing title (room 7) stays distinct from an empty
        // one (room 1).
        struct Room {
            int id;
            QString name;
            int max;
            QVariant title;
            int category;
        };
        // Ids are not in ascending order within categories 5 and 10 (12 before 7, 30 before 11),
        // so insertion order and id order give different results.
        const Room rooms[] = {
            {12, QStringLiteral(u"大厅"), 30, QStringLiteral(u"欢迎来到大厅"), 5},
            {7, QStringLiteral(u"二厅"), 10, QVariant(), 5},
            {1, QStringLiteral("r1"), 5, QStringLiteral(""), 6},
            {2, QStringLiteral("r2"), 5, QStringLiteral("t2"), 6},
            {3, QStringLiteral("r3"), 5, QStringLiteral("t3"), 6},
            {4, QStringLiteral("r4"), 5, QStringLiteral("t4"), 6},
            {13, QStringLiteral("s13"), 5, QStringLiteral("t"), 8},
            {14, QStringLiteral("s14"), 5, QStringLiteral("t"), 8},
            {15, QStringLiteral("s15"), 5, QStringLiteral("t"), 8},
            {16, QStringLiteral("s16"), 5, QStringLiteral("t"), 8},
            {17, QStringLiteral("s17"), 5, QStringLiteral("t"), 8},
            {30, QStringLiteral("late"), 5, QStringLiteral("t"), 10},
            {11, QStringLiteral("n11"), 5, QStringLiteral("t"), 10},
        };
        for (const Room& r : rooms) {
            q.prepare(QStringLiteral("insert into room values(?, ?, 'm', ?, ?, ?)"));
            q.addBindValue(r.id);
            q.addBindValue(r.name);
            q.addBindValue(r.max);
            // An invalid variant becomes a null of string type, which is stored as SQL NULL.
            q.addBindValue(r.title.isValid() ? r.title : QVariant(QMetaType::fromType<QString>()));
            q.addBindValue(r.category);
            if (!q.exec()) {
                *error = q.lastError().text();
                ok = false;
            }
        }
        db.close();
    }
    // Frees the connection name, so a later call can register it again.
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Slots 0..20: room 12 has three members, the rest none; room 30 has no slot.
inline void fillRooms(korvel::roomhost::RoomTable& rooms) {
    rooms.reset(20);
    // Room 30 is left out because it lies beyond the size given to reset; an id added here must
    // not exceed 20.
    for (int id : {12, 7, 1, 2, 3, 4, 13, 14, 15, 16, 17, 11}) {
        rooms.slot(id).RoomID = qint16(id);
        rooms.slot(id).MaxNum = 5;
    }
    rooms.AddMember(12, 3);
    rooms.AddMember(12, 5);
    rooms.AddMember(12, 8);
    // Room 2 is given one member too, next to the three of room 12.
    rooms.AddMember(2, 4);
}

} // namespace webtest
