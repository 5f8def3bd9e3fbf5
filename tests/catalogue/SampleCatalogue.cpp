// A small room catalogue in a temporary SQLite file, with a writer connection for changing it under test.
#include "SampleCatalogue.h"

#include <QSqlError>
#include <QUuid>
#include <QtTest>

namespace {

const char* const kSchema[] = {
    "create table class (classid integer primary key, class text)",
    "create table classfather (classfatherid integer primary key, classid integer, classfather text)",
    "create table room (roomid integer primary key, roomname text, roommaster text, maxnum integer,"
    " roomtitle text, classfatherid integer)",
    // Rows in no particular order, so that every ordering has to come from the queries.
    "insert into class values (5, '空类别')",
    "insert into class values (1, '聊天交友')",
    "insert into class values (2, '音乐天地')",
    "insert into classfather values (11, 1, '广州聊天室')",
    "insert into classfather values (10, 1, '北京聊天室')",
    "insert into classfather values (21, 2, '古典音乐')",
    "insert into classfather values (12, 1, '上海聊天室')",
    "insert into classfather values (20, 2, '流行音乐')",
    // A category of a class that does not exist.
    "insert into classfather values (30, 9, '无主类别')",
    "insert into room values (3, '北京一号', '张三', 20, '北京欢迎你', 10)",
    "insert into room values (1, '大厅', '管理员', 50, '欢迎光临', 10)",
    "insert into room values (7, '上海一号', '李四', 30, '', 12)",
    "insert into room values (15, '古典一号', '孙八', 12, '', 21)",
    "insert into room values (0, '零号房', '周九', 3, '', 11)",
    "insert into room values (2, '流行一号', '王五', 10, '', 20)",
    // Its category belongs to no class.
    "insert into room values (9, '孤儿房间', '赵六', 5, '', 30)",
    // Its category does not exist.
    "insert into room values (4, '无类房间', '钱七', 8, '', 99)",
};

} // namespace

SampleCatalogue::SampleCatalogue()
    : m_path(m_dir.filePath(QStringLiteral("Web.mdb"))),
      m_writer(QStringLiteral("sample-") + QUuid::createUuid().toString(QUuid::WithoutBraces)) {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_writer);
    db.setDatabaseName(m_path);
    if (!db.open()) qFatal("cannot create the sample catalogue: %s", qPrintable(db.lastError().text()));
    for (const char* sql : kSchema)
        if (!exec(QString::fromUtf8(sql))) qFatal("sample catalogue statement failed: %s", sql);
}

SampleCatalogue::~SampleCatalogue() {
    QSqlDatabase::database(m_writer, false).close();
    QSqlDatabase::removeDatabase(m_writer);
}

std::unique_ptr<korvel::db::Connection> SampleCatalogue::open() const {
    QString error;
    auto connection =
        korvel::db::Connection::open(QStringLiteral("DBQ=%1;Driver={Microsoft Access Driver (*.mdb)};pwd=%2")
                                         .arg(m_path, QString::fromLatin1(kPassword)),
                                     korvel::db::Access::ReadOnly, &error);
    if (!connection) qWarning("cannot open the sample catalogue: %s", qPrintable(error));
    return connection;
}

bool SampleCatalogue::exec(const QString& sql) {
    QSqlQuery query(QSqlDatabase::database(m_writer, false));
    if (query.exec(sql)) return true;
    qWarning("%s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
    return false;
}

QList<qlonglong> SampleCatalogue::allRoomIds() {
    return {15, 9, 7, 4, 3, 2, 1, 0};
}
