// Fuzzes page filling: the input is split at the first NUL into a page text and a request text.
#include "FuzzSupport.h"
#include "newserver/RoomTable.h"
#include "newserver/Settings.h"
#include "newserver/web/WebService.h"
#include "platform/db/Database.h"
#include "platform/text/CodePage.h"
#include "tests/web/WebFixture.h"

#include <cstdlib>

using namespace korvel::roomhost;

namespace {

// Runs the portal's page filling on arbitrary page and request texts. One Portal is built at the
// first input and shared by the later ones; it holds a temporary catalogue, a filled room table
// and the settings behind a WebService. Each input is cut in two, decoded and passed to
// FillTemplate under three page names.
struct Portal {
    // Members are destroyed in reverse order, so the service goes before the connection, rooms and
    // settings it was given, and the directory goes last.
    QTemporaryDir dir;
    Settings settings;
    RoomTable rooms;
    std::unique_ptr<korvel::db::Connection> db;
    std::unique_ptr<WebService> service;

    Portal() {
        fuzz::app();
        korvel::text::setSystemCodePage("CP936");
        const QString path = dir.filePath(QStringLiteral("Web.mdb"));
        QString error;
        if (!webtest::createCatalogue(path, &error)) std::abort();
        db = korvel::db::Connection::open(QStringLiteral("Driver=SQLite3;Database=") + path,
                                          korvel::db::Access::ReadOnly, &error);
        if (!db) std::abort();
        webtest::fillRooms(rooms);
        settings.webRoot = dir.path() + QLatin1Char('/');
        settings.defaultPage = QStringLiteral("index.htm");
        settings.pageTitle = QStringLiteral(u"语音聊天室");
        settings.voiceHost = QStringLiteral("127.0.0.1");
        settings.voicePort = 5001;
        service = std::make_unique<WebService>(settings, *db, rooms);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Portal portal;
    const QByteArray in = fuzz::bytes(data, size);
    const qsizetype cut = in.indexOf('\0');
    // Without a NUL the whole input is the page and the request is empty. Only the first NUL cuts,
    // so later ones stay in the request.
    const QByteArray pageBytes = cut < 0 ? in : in.left(cut);
    const QByteArray requestBytes = cut < 0 ? QByteArray() : in.mid(cut + 1);
    const QString page = korvel::text::decode(pageBytes);
    const QString request = korvel::text::decode(requestBytes);
    for (const char* name : {"room.htm", "main.htm", "index.htm"}) {
        const QString filled = portal.service->FillTemplate(page, QString::fromLatin1(name), request);
        // Filling only replaces placeholders, so text without "<!--" comes back unchanged.
        if (!page.contains(QLatin1String("<!--")) && filled != page) std::abort();
    }
    return 0;
}
