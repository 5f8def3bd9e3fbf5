// Fuzzes voice's command dispatch on a live management server with an SQLite database.
// Input: two bytes of connection index, then the unit's bytes.
#include "FuzzSupport.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/EventLoop.h"
#include "platform/text/CodePage.h"
#include "server/ConnectionTable.h"
#include "server/ManagementServer.h"
#include "server/SckServer.h"

#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <cstdlib>

using namespace korvel::voice;

namespace {

// Feeds arbitrary unit bytes to the command dispatch of one management server that lives for the
// whole process. The first input builds it: a temporary folder gets an SQLite file with the schema
// and a few rooms, then a config.ini naming that file, and the server starts from there. Each
// input then picks a connection index and sends the rest as one unit. Rows and connection state
// are not reset between inputs, so a result can depend on earlier ones.
bool applySchema(const QString& dbPath) {
    QFile f(QStringLiteral(KORVEL_SOURCE_DIR "/sql/management/schema.sqlite.sql"));
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QString sql = QString::fromUtf8(f.readAll());
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fuzz-schema"));
        db.setDatabaseName(dbPath);
        if (!db.open()) return false;
        QSqlQuery q(db);
        // The split knows nothing of quotes or comments, so the schema must not have a ';' inside
        // either.
        for (const QString& statement : sql.split(QLatin1Char(';'))) {
            QString s;
            for (const QString& line : statement.split(QLatin1Char('\n')))
                if (!line.trimmed().startsWith(QLatin1String("--"))) s += line + QLatin1Char('\n');
            // Comment lines were dropped above, so a piece holding nothing else is skipped. A
            // failed statement is remembered, but the rest still run.
            if (!s.trimmed().isEmpty() && !q.exec(s)) ok = false;
        }
        for (int room : {1, 5, 7, 3000})
            q.exec(QStringLiteral(
                       "insert into room (room_id, room_name, max_num, now_num) values (%1, 'r', 3, 0)")
                       .arg(room));
        db.close();
    }
    // The query and the database handle must be gone before the connection is removed by name,
    // hence the inner block.
    QSqlDatabase::removeDatabase(QStringLiteral("fuzz-schema"));
    return ok;
}

// Members are destroyed in reverse order, so the server goes before the dialogs it refers to and
// the folder that holds its database.
struct Voice {
    QTemporaryDir dir;
    korvel::ui::TestDialogs dialogs;
    std::unique_ptr<ManagementServer> server;

    Voice() {
        // The Qt application comes first, as the server's networking needs it.
        fuzz::app();
        korvel::text::setSystemCodePage("CP936");
        const QString dbPath = dir.filePath(QStringLiteral("voice.db"));
        if (!applySchema(dbPath)) std::abort();
        QFile config(dir.filePath(QStringLiteral("config.ini")));
        if (!config.open(QIODevice::WriteOnly)) std::abort();
        config.write(("Driver=SQLite3;Database=" + dbPath).toUtf8());
        config.close();
        ServerOptions options;
        options.programFolder = dir.path();
        options.port = fuzz::freePort();
        options.bindAddress = QStringLiteral("127.0.0.1");
        server = std::make_unique<ManagementServer>(options, dialogs);
        if (server->start_up() != 0) std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Voice voice;
    if (size < 2) return 0;
    // The two bytes form a big-endian number, so 1 and 2 give 258, and the remainder keeps the
    // index within the table.
    const int index = ((data[0] << 8) | data[1]) % (kRecordCount);
    voice.server->sckServer().dispatch_command(fuzz::bytes(data + 2, size - 2), index);
    // Lets events queued by the dispatch run before the next input.
    korvel::doEvents();
    return 0;
}
