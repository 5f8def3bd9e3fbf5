// A small room catalogue in a temporary SQLite file, with a writer connection for changing it under test.
#include "SampleCatalogue.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QUuid>
#include <QtTest>

namespace {

// The constructor runs these from first to last, so the tables exist before their rows. No foreign
// keys are declared, which lets the orphan rows in. The tests' expected lists are worked out by
// hand from these rows, so a change here also means changing allRoomIds, kSampleTree and the
// expected ids in the tests.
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

bool SampleCatalogue::available(Engine engine) {
    return engine == Engine::Sqlite || !qEnvironmentVariableIsEmpty("KORVEL_TEST_PG");
}

// Both branches end in one connection text, which the writer here and the readers from open()
// share. A constructor cannot return an error, so a failing step ends the program through qFatal.
SampleCatalogue::SampleCatalogue(Engine engine) : m_engine(engine) {
    using korvel::db::Access;
    using korvel::db::Connection;
    QString error;
    if (m_engine == Engine::Sqlite) {
        m_password = QStringLiteral("s3cret-pw");
        m_connectionText = QStringLiteral("DBQ=%1;Driver={Microsoft Access Driver (*.mdb)};pwd=%2")
                               .arg(m_dir.filePath(QStringLiteral("Web.mdb")), m_password);
        // The file must exist and be an SQLite file before the text routes to SQLite.
        const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces);
        {
            // The unique name keeps this connection apart from others in the process. The handle
            // lives in its own block because removeDatabase may run only after the database object
            // and its queries are gone.
            QSqlDatabase create = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            create.setDatabaseName(m_dir.filePath(QStringLiteral("Web.mdb")));
            // SQLite writes nothing to a new file on open alone. Creating and dropping a table
            // leaves a file with a valid header and no tables.
            if (!create.open() || !QSqlQuery(create).exec(QStringLiteral("create table seed (x integer)")) ||
                !QSqlQuery(create).exec(QStringLiteral("drop table seed")))
                qFatal("cannot create the sample catalogue file");
        }
        QSqlDatabase::removeDatabase(name);
    } else {
        QString base = qEnvironmentVariable("KORVEL_TEST_PG").trimmed();
        // The separator makes the ConnSettings text appended below an entry of its own.
        if (!base.endsWith(u';')) base += u';';
        // Matches pwd only at the start of an entry, so a longer key that merely ends in pwd is
        // passed over. With "Server=h;PWD = abc;" the capture is " abc", trimmed to "abc".
        const QRegularExpressionMatch pwd = QRegularExpression(QStringLiteral("(?:^|;)\\s*pwd\\s*=([^;]*)"),
                                                               QRegularExpression::CaseInsensitiveOption)
                                                .match(base);
        m_password = pwd.hasMatch() ? pwd.captured(1).trimmed() : QString();
        // Twelve hex digits after a lower-case prefix make a name that needs no quoting in SQL and
        // does not collide between runs on a shared server.
        m_schema = QStringLiteral("catalogue_sample_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        auto admin = Connection::open(base, Access::ReadWrite, &error);
        if (!admin || !admin->execute(QStringLiteral("create schema ") + m_schema, {}, &error))
            qFatal("cannot create the sample schema: %s", qPrintable(error));
        // With the search path in the text, each connection opened from it finds the plain table
        // names in this schema, so the queries under test need not name it.
        m_connectionText = base + QStringLiteral("ConnSettings=set search_path to ") + m_schema + u';';
    }
    m_writer = Connection::open(m_connectionText, Access::ReadWrite, &error);
    if (!m_writer) qFatal("cannot open the sample catalogue for writing: %s", qPrintable(error));
    for (const char* sql : kSchema)
        if (!exec(QString::fromUtf8(sql))) qFatal("sample catalogue statement failed: %s", sql);
}

// The schema is dropped while the writer is still open. Members then go in reverse order, so
// m_writer closes before m_dir removes the folder with the SQLite file. Tests declare their reader
// after the sample, so it closes earlier still.
SampleCatalogue::~SampleCatalogue() {
    if (m_engine == Engine::PostgreSql && m_writer)
        m_writer->execute(QStringLiteral("drop schema ") + m_schema + QStringLiteral(" cascade"));
}

// Each call opens a new connection that the caller owns. The result is null on failure, so tests
// check it before use.
std::unique_ptr<korvel::db::Connection> SampleCatalogue::open() const {
    QString error;
    auto connection = korvel::db::Connection::open(m_connectionText, korvel::db::Access::ReadOnly, &error);
    if (!connection) qWarning("cannot open the sample catalogue: %s", qPrintable(error));
    return connection;
}

bool SampleCatalogue::exec(const QString& sql) {
    QString error;
    if (m_writer->execute(sql, {}, &error)) return true;
    qWarning("%s: %s", qPrintable(sql), qPrintable(error));
    return false;
}

// Written out rather than queried, so rooms that a test adds are not in it. Rooms 9 and 4 are
// included because the root query reads the room table without joins.
QList<qlonglong> SampleCatalogue::allRoomIds() {
    return {15, 9, 7, 4, 3, 2, 1, 0};
}
