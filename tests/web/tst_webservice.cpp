// Request handling and page filling without sockets: a recording connection, a real web root and catalogue.
#include "WebFixture.h"

#include "newserver/web/ResponseSink.h"
#include "newserver/web/WebRootFiles.h"
#include "newserver/web/WebService.h"
#include "platform/text/CodePage.h"
#include "tests/support/Require.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTest>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvel::roomhost;
using korvel::text::encode;

namespace {

// Keeps each send as its own list entry, so a test can check the bytes and also how the answer was
// split into sends. The two limits play different failures: dropAfter is a peer that vanishes
// after a send that worked, refuseFrom is a send that fails while the connection still looks
// established.
class RecordingSink : public ResponseSink {
public:
    bool isEstablished() const override { return established && !closed; }
    // Encoded text takes the sendBytes path, so both kinds of send share one piece count and both
    // limits.
    bool sendText(const QString& text) override { return sendBytes(encode(text)); }
    bool sendBytes(const QByteArray& bytes) override {
        // A refused piece is not recorded. With refuseFrom = 3, pieces 0 to 2 are kept and each
        // later send returns false, so the count stays at 3.
        if (refuseFrom >= 0 && pieces.size() >= refuseFrom) return false;
        pieces.append(bytes);
        // The piece that reaches the limit is still recorded and reported as sent; the loss shows
        // at the next isEstablished call.
        if (dropAfter >= 0 && pieces.size() >= dropAfter) established = false;
        return true;
    }
    void close() override { closed = true; }

    QByteArray all() const { return pieces.join(); }
    // Relies on the head being exactly five sends: status line, three header lines and the blank
    // line. An answer cut short in the head gives an empty body here.
    QByteArray body() const { return pieces.mid(5).join(); }

    QList<QByteArray> pieces;
    bool established = true;
    bool closed = false;
    int dropAfter = -1;  // the peer goes away once this many pieces were sent
    int refuseFrom = -1; // sends are refused once this many pieces were sent
};

// A literal that holds NUL characters, whole.
template <size_t N> QString withNul(const char (&s)[N]) {
    // N counts the NUL that ends the literal, hence N - 1. Passing the length keeps the NULs
    // inside, where a conversion from a plain pointer would stop at the first one.
    return QString::fromLatin1(s, N - 1);
}

// The five head pieces joined, for comparison with all(). The status is 200 in error cases too, so
// tests tell answers apart by type, body and whether the connection was closed.
QByteArray headFor(const char* type) {
    return QByteArray("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "\r\nServer: Korvel.Net/1.0\r\nAccept-Ranges: bytes\r\n\r\n";
}

} // namespace

// The tests share one service, one room table and one catalogue, all built in initTestCase. A test
// that edits a catalogue row or adds a member therefore has to put it back, or later tests compare
// against changed data.
class TestWebService : public QObject {
    Q_OBJECT
private:
    // Holds the web root, the catalogue and the files outside the root. Being the first member it
    // is destroyed last, so the folder is removed after the service and the database connection
    // are gone.
    QTemporaryDir m_dir;
    QString m_root;
    Settings m_settings;
    RoomTable m_rooms;
    std::unique_ptr<korvel::db::Connection> m_db;
    std::unique_ptr<WebService> m_service;

    // Reads the sink as soon as HandleRequest returns, so the whole answer has to be sent within
    // that call.
    RecordingSink get(const QString& request) {
        RecordingSink sink;
        m_service->HandleRequest(request, sink);
        return sink;
    }
    // The target goes into the request line unchanged; a caller that wants percent escapes writes
    // them itself.
    RecordingSink get(const char* target) {
        return get(QStringLiteral("GET ") + QString::fromUtf8(target) +
                   QStringLiteral(" HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    // Fills a page without touching the web root. The request path is /x.htm whatever the page, so
    // the kind of page can only come from fileName, while the request supplies the id through its
    // query.
    QString fill(const QString& page, const char* fileName, const char* query) {
        return m_service->FillTemplate(page, QString::fromLatin1(fileName),
                                       QStringLiteral("GET /x.htm") + QString::fromLatin1(query) +
                                           QStringLiteral(" HTTP/1.1\r\nHost: x\r\n\r\n"));
    }

private slots:
    // Qt Test runs this once before the first test, and a failed check here keeps all the tests
    // from running.
    void initTestCase() {
        // Has to come before the first encode call: the Chinese page below is written in this code
        // page, and expected answers are encoded with it.
        korvel::text::setSystemCodePage("CP936");
        QVERIFY(m_dir.isValid());
        m_root = m_dir.filePath(QStringLiteral("web"));
        const QString r = m_root + QLatin1Char('/');
        QVERIFY(webtest::writeFile(r + "index.htm", "<title><!--title--></title>\r\nid=<!--id-->"));
        QVERIFY(webtest::writeFile(r + "lines.htm", "a\r\nb"));
        // One page with a lone CR, an empty line, a lone LF and a final CRLF, so that the line
        // rules of textPageLines are also tried over a whole request.
        QVERIFY(webtest::writeFile(r + "cr.htm", "a\rb\r\n\r\nc\nd\r\n"));
        QVERIFY(webtest::writeFile(r + "empty.htm", ""));
        QVERIFY(webtest::writeFile(r + "notes.txt", "<!--host-->:<!--port-->"));
        QVERIFY(webtest::writeFile(r + "chinese.htm", encode(QStringLiteral(u"中文页面<!--title-->"))));
        QVERIFY(webtest::writeFile(r + "images/area.jpg", webtest::pictureBytes(1000)));
        QVERIFY(webtest::writeFile(r + "images/empty.jpg", ""));
        // Stored in mixed case but requested in lower case, which on a case-sensitive file system
        // works only if the lookup itself ignores case.
        QVERIFY(webtest::writeFile(r + "Mixed/Case.JPG", "mixed"));
        for (const char* n : {"x.doc", "x.gif", "x.bmp", "x.mid", "x.png", "x.css"})
            QVERIFY(webtest::writeFile(r + n, "bytes"));
        QVERIFY(webtest::writeFile(r + "room.htm", "<!--roomtypeimage-->|<!--roomdata-->|<!--id-->"));
        QVERIFY(webtest::writeFile(r + "main.htm", "<!--maxnum-->|<!--roomname-->|<!--roomtitle-->"));
        QVERIFY(webtest::writeFile(r + "sub/room.htm", "<!--roomdata-->|<!--id-->"));
        QVERIFY(webtest::writeFile(r + ".hidden.htm", "hidden"));
        QVERIFY(webtest::writeFile(r + ".git/conf.txt", "hidden"));
        QVERIFY(webtest::writeFile(r + "locked.htm", "locked"));
        QVERIFY(QDir().mkpath(r + "dir.htm"));
        // These two lie beside the web root, not under it. The notFound rows try to reach them by
        // parent steps, absolute paths and links.
        QVERIFY(webtest::writeFile(m_dir.filePath("config.ini"), "[Data]\r\nPassword=secret\r\n"));
        QVERIFY(webtest::writeFile(m_dir.filePath("outside/secret.htm"), "secret"));
        // Of the four links only inside.htm may be served. Two lead out of the root and alias.htm
        // leads to a dot file within it, so the decision has to rest on where a link ends, not on
        // its own name.
        QVERIFY(QFile::link(m_dir.filePath("config.ini"), r + "link.txt"));
        QVERIFY(QFile::link(m_dir.filePath("outside"), r + "linkdir"));
        QVERIFY(QFile::link(r + ".hidden.htm", r + "alias.htm"));
        QVERIFY(QFile::link(r + "lines.htm", r + "inside.htm"));
        // Opening a pipe for reading waits for a writer, and none comes here. A service that
        // opened it like a plain file would hang instead of answering.
        QCOMPARE(::mkfifo(QFile::encodeName(r + "pipe.htm").constData(), 0600), 0);

        // The blanks around the path are deliberate: requests through m_service find their files
        // only if the setting is trimmed first.
        m_settings.webRoot = QStringLiteral(" ") + m_root + QStringLiteral("/ ");
        m_settings.defaultPage = QStringLiteral("index.htm");
        m_settings.pageTitle = QStringLiteral(u"语音聊天室");
        m_settings.voiceHost = QStringLiteral("voice.example");
        m_settings.voicePort = 5001;

        QString error;
        const QString dbPath = m_dir.filePath("Web.db");
        QVERIFY2(webtest::createCatalogue(dbPath, &error), qPrintable(error));
        // The catalogue has to exist before this, since the service's connection is read-only.
        // Later tests make their edits through connections or processes of their own.
        m_db = korvel::db::Connection::open(QStringLiteral("Driver=SQLite3;Database=") + dbPath,
                                            korvel::db::Access::ReadOnly, &error);
        QVERIFY2(m_db, qPrintable(error));
        webtest::fillRooms(m_rooms);
        m_service = std::make_unique<WebService>(m_settings, *m_db, m_rooms);
    }

    // A request for / is answered with the default page from the settings, and the connection
    // stays open after a complete answer.
    void headPiecesAndDefaultPage() {
        const RecordingSink s = get("/");
        QCOMPARE(s.pieces.size(), 6);
        QCOMPARE(s.pieces.at(0), QByteArray("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(s.pieces.at(1), QByteArray("Content-Type: text/html\r\n"));
        QCOMPARE(s.pieces.at(2), QByteArray("Server: Korvel.Net/1.0\r\n"));
        QCOMPARE(s.pieces.at(3), QByteArray("Accept-Ranges: bytes\r\n"));
        QCOMPARE(s.pieces.at(4), QByteArray("\r\n"));
        // The first CRLF comes from the line rule of textPage, which puts one before each line.
        // Nothing follows id= because the request has no query.
        QCOMPARE(s.pieces.at(5), encode(QStringLiteral(u"\r\n<title>语音聊天室</title>\r\nid=")));
        QVERIFY(!s.closed);
    }

    // The type follows the extension of the requested name, not the content or whether the file
    // exists: a missing .jpg is still announced as image/jpeg. Text files go out as text/html, and
    // extensions without a type of their own, such as .png here, as application/octet-stream.
    void contentTypes_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("type");
        QTest::newRow("htm") << "/lines.htm"
                             << "text/html";
        QTest::newRow("txt") << "/notes.txt"
                             << "text/html";
        QTest::newRow("doc") << "/x.doc"
                             << "application/msword";
        QTest::newRow("jpg") << "/images/area.jpg"
                             << "image/jpeg";
        QTest::newRow("gif") << "/x.gif"
                             << "image/gif";
        QTest::newRow("bmp") << "/x.bmp"
                             << "image/bmp";
        QTest::newRow("mid") << "/x.mid"
                             << "audio/midi";
        QTest::newRow("png") << "/x.png"
                             << "application/octet-stream";
        QTest::newRow("css") << "/x.css"
                             << "application/octet-stream";
        QTest::newRow("missing jpg") << "/nothing.jpg"
                                     << "image/jpeg";
    }
    void contentTypes() {
        QFETCH(QString, target);
        QFETCH(QString, type);
        const RecordingSink s = get(QStringLiteral("GET ") + target + QStringLiteral(" HTTP/1.1\r\n\r\n"));
        // Guards the access to piece 1. The body does not matter here, so the head's five pieces
        // are enough.
        QVERIFY(s.pieces.size() >= 5);
        QCOMPARE(s.pieces.at(1), encode(QStringLiteral("Content-Type: ") + type + QStringLiteral("\r\n")));
    }

    // Pictures go out byte for byte, without the CRLF that text pages get in front. An empty
    // picture leaves just the head.
    void binaryBodies() {
        RecordingSink s = get("/images/area.jpg");
        QCOMPARE(s.all(), headFor("image/jpeg") + webtest::pictureBytes(1000));
        s = get("/images/empty.jpg");
        QCOMPARE(s.all(), headFor("image/jpeg"));
        // Folder and file name both differ in case from what is on disk.
        s = get("/IMAGES/AREA.JPG");
        QCOMPARE(s.body(), webtest::pictureBytes(1000));
        s = get("/mixed/case.jpg");
        QCOMPARE(s.body(), QByteArray("mixed"));
    }

    // A line ends at CRLF or at a lone CR, while a lone LF stays inside its line. Each line is
    // then written with a CRLF before it, so a line end at the very end of the text disappears.
    void textPageLines_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("page");
        QTest::newRow("two lines") << "a\r\nb"
                                   << "\r\na\r\nb";
        QTest::newRow("lone cr ends a line") << "a\rb"
                                             << "\r\na\r\nb";
        QTest::newRow("lone lf stays") << "a\nb"
                                       << "\r\na\nb";
        QTest::newRow("final line end") << "a\r\n"
                                        << "\r\na";
        QTest::newRow("empty line inside") << "a\r\n\r\nb"
                                           << "\r\na\r\n\r\nb";
        // Empty text has no line and gives nothing, while a single line end closes one empty line
        // and gives that line's leading CRLF.
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("only a line end") << "\r\n"
                                         << "\r\n";
        // The CRLF ends "a", the lone CR after it ends an empty line, and "b" is the third line,
        // so three CRLFs come out.
        QTest::newRow("cr then lf then cr") << "a\r\n\rb"
                                            << "\r\na\r\n\r\nb";
    }
    void textPageLines() {
        QFETCH(QString, text);
        QFETCH(QString, page);
        QCOMPARE(WebService::textPage(text), page);
    }

    void textPagesOverTheHandler() {
        QCOMPARE(get("/lines.htm").body(), QByteArray("\r\na\r\nb"));
        // The lines are "a", "b", an empty one and "c\nd"; the CRLF that ends the file adds no
        // fifth line.
        QCOMPARE(get("/cr.htm").body(), QByteArray("\r\na\r\nb\r\n\r\nc\nd"));
        const RecordingSink empty = get("/empty.htm");
        QCOMPARE(empty.all(), headFor("text/html"));
        // Placeholders are filled in .txt files as well, not just in .htm pages.
        QCOMPARE(get("/notes.txt").body(), QByteArray("\r\nvoice.example:5001"));
        QCOMPARE(get("/chinese.htm").body(), encode(QStringLiteral(u"\r\n中文页面语音聊天室")));
    }

    // File contents must not be kept between requests. Both versions have the same length and are
    // written moments apart, so a cache that compared sizes or coarse file times would still
    // answer "one".
    void everyFileReadAnew() {
        const QString path = m_root + QStringLiteral("/changing.htm");
        QVERIFY(webtest::writeFile(path, "one"));
        QCOMPARE(get("/changing.htm").body(), QByteArray("\r\none"));
        QVERIFY(webtest::writeFile(path, "two"));
        QCOMPARE(get("/changing.htm").body(), QByteArray("\r\ntwo"));
        QVERIFY(QFile::remove(path));
        QCOMPARE(get("/changing.htm").body(), QByteArray("NoFound File"));
    }

    // Refused and missing files expect the same answer, so a client cannot tell from it whether a
    // withheld file exists.
    void notFound_data() {
        QTest::addColumn<QString>("request");
        const QString tail = QStringLiteral(" HTTP/1.1\r\n\r\n");
        const QString abs = m_dir.filePath("outside/secret.htm");
        QTest::newRow("missing") << "GET /x.htm" + tail;
        QTest::newRow("parent") << "GET /../config.ini" + tail;
        QTest::newRow("parent with backslash") << "GET /..\\config.ini" + tail;
        // The first parent step only cancels images; the second one leaves the root. A check for a
        // leading .. alone would not catch it.
        QTest::newRow("parent inside") << "GET /images/../../config.ini" + tail;
        QTest::newRow("parent to outside") << "GET /../outside/secret.htm" + tail;
        // Not found is right whether the escapes are decoded, which makes a parent step, or taken
        // literally, which names a folder that does not exist.
        QTest::newRow("encoded dots") << "GET /%2e%2e/config.ini" + tail;
        QTest::newRow("encoded slash") << "GET /..%2fconfig.ini" + tail;
        // The path starts with a slash of its own, so the target has two. Removing just one would
        // leave an absolute path.
        QTest::newRow("absolute path") << "GET /" + abs + tail;
        QTest::newRow("absolute with backslashes") << "GET /" + QString(abs).replace('/', '\\') + tail;
        QTest::newRow("symlink out of the root") << "GET /link.txt" + tail;
        QTest::newRow("symlinked folder out of the root") << "GET /linkdir/secret.htm" + tail;
        // The dot names exist inside the root and are still refused, whether the dot starts the
        // file name or a folder on the way to it.
        QTest::newRow("dot file") << "GET /.hidden.htm" + tail;
        QTest::newRow("dot folder") << "GET /.git/conf.txt" + tail;
        QTest::newRow("symlink to a dot file") << "GET /alias.htm" + tail;
        QTest::newRow("folder") << "GET /dir.htm" + tail;
        QTest::newRow("pipe") << "GET /pipe.htm" + tail;
        // Code that stops at a NUL would open lines.htm while the extension still reads .jpg, so
        // the name checked and the name opened would differ.
        QTest::newRow("nul in target") << withNul("GET /lines.htm\0.jpg HTTP/1.1\r\n\r\n");
        QTest::newRow("nul after name") << withNul("GET /lines.htm\0 HTTP/1.1\r\n\r\n");
        QTest::newRow("control byte") << "GET /lines.htm\x01" + tail;
        QTest::newRow("tab") << "GET /lines\t.htm" + tail;
        // No second space ends the target here. This request still gets an answer, unlike the
        // doubled space in unparsableRequestClosesWithoutAnything.
        QTest::newRow("no target") << QStringLiteral("GET /lines.htm\r\n\r\n");
    }
    void notFound() {
        QFETCH(QString, request);
        const RecordingSink s = get(request);
        // The size is checked first because the indexed reads below need six pieces. The status
        // stays 200, so only the body tells that the file was not found, and it has no leading
        // CRLF as a text page would.
        QVERIFY(s.pieces.size() == 6);
        QCOMPARE(s.pieces.at(0), QByteArray("HTTP/1.1 200 OK\r\n"));
        QCOMPARE(s.pieces.at(4), QByteArray("\r\n"));
        QCOMPARE(s.pieces.at(5), QByteArray("NoFound File"));
        QVERIFY(!s.closed);
    }

    // The counterpart of the symlink rows in notFound: a link whose target is an ordinary page
    // inside the root gives that page.
    void symlinkInsideTheRootIsServed() { QCOMPARE(get("/inside.htm").body(), QByteArray("\r\na\r\nb")); }

    // locate takes a path relative to the root, without a leading slash, and accepts backslashes
    // as separators.
    void locateDirectly() {
        const WebRootFiles files(m_settings.webRoot);
        // The expected value is the canonical path, because locate returns the path with links
        // resolved and the temporary folder may itself be reached through one.
        QCOMPARE(files.locate(QStringLiteral("images\\area.jpg")),
                 std::optional<QString>(QFileInfo(m_root + "/images/area.jpg").canonicalFilePath()));
        // An empty path and a folder both give no value: locate finds files only.
        QVERIFY(!files.locate(QString()));
        QVERIFY(!files.locate(QStringLiteral("images")));
        QVERIFY(!files.locate(QStringLiteral("..\\config.ini")));
        // A root that does not exist is no error when the object is made; the lookup just finds
        // nothing.
        QVERIFY(!WebRootFiles(m_dir.filePath("nowhere")).locate(QStringLiteral("x.htm")));
    }

    // The root is found by its name on every request: a folder swapped in under that name is served at
    // once, and one taken away serves nothing.
    void swappedWebRootIsFollowed() {
        const QString root = m_dir.filePath(QStringLiteral("swapped"));
        QVERIFY(webtest::writeFile(root + "/images/a.jpg", "one"));
        Settings swapped = m_settings;
        swapped.webRoot = root;
        // A service of its own, so that the root used by the other tests stays in place.
        const WebService service(swapped, *m_db, m_rooms);
        auto body = [&] {
            RecordingSink sink;
            service.HandleRequest(QStringLiteral("GET /images/a.jpg HTTP/1.1\r\n\r\n"), sink);
            return sink.body();
        };
        QCOMPARE(body(), QByteArray("one"));
        // The old folder lives on under another name with its file intact. A service holding on to
        // that folder, rather than to its path, would go on answering "one".
        QVERIFY(QDir().rename(root, root + ".old"));
        QVERIFY(webtest::writeFile(root + "/images/a.jpg", "two"));
        QCOMPARE(body(), QByteArray("two"));
        QVERIFY(QDir(root).removeRecursively());
        QCOMPARE(body(), QByteArray("NoFound File"));
    }

    // The doubled space leaves an empty target. The service closes without sending even the status
    // line.
    void unparsableRequestClosesWithoutAnything() {
        const RecordingSink s = get(QStringLiteral("GET  /x.htm HTTP/1.1\r\n\r\n"));
        QVERIFY(s.pieces.isEmpty());
        QVERIFY(s.closed);
    }

    // The second send still succeeds, after which the sink reports the connection as gone. The
    // service has to notice this before the third piece, and it does not call close on a peer that
    // has already left.
    void connectionGoneDuringHead() {
        RecordingSink s;
        s.dropAfter = 2;
        m_service->HandleRequest(QStringLiteral("GET /images/area.jpg HTTP/1.1\r\n\r\n"), s);
        QCOMPARE(s.pieces.size(), 2);
        QVERIFY(!s.closed);
    }

    // A send that fails on a connection that looks established makes the service close it. First
    // the fourth head piece is refused, then, with refuseFrom = 5, the whole head passes and the
    // body is refused.
    void refusedSendCloses() {
        RecordingSink s;
        s.refuseFrom = 3;
        m_service->HandleRequest(QStringLiteral("GET /images/area.jpg HTTP/1.1\r\n\r\n"), s);
        QCOMPARE(s.pieces.size(), 3);
        QVERIFY(s.closed);
        RecordingSink body;
        body.refuseFrom = 5;
        m_service->HandleRequest(QStringLiteral("GET /lines.htm HTTP/1.1\r\n\r\n"), body);
        QCOMPARE(body.pieces.size(), 5);
        QVERIFY(body.closed);
    }

    // The head is already out when reading fails, so the service can no longer answer "NoFound
    // File"; closing without a body is the only sign left.
    void unreadableFileClosesAfterTheHead() {
        const QString path = m_root + QStringLiteral("/locked.htm");
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
        // Root reads every file: this thread looks at files as nobody for the request (a file-system
        // identity other than root drops root's rights over files), with the folders open to nobody so
        // that only the file is locked.
        const bool root = ::geteuid() == 0;
        // Set up before the identity changes, because QVERIFY and QSKIP return from the function
        // at once and the later tests on this thread need root's file rights back.
        const auto back = qScopeGuard([root] {
            if (root) ::setfsuid(0);
        });
        if (root) {
            // Done while still root: a temporary folder is open to its owner only, and nobody
            // could not pass through it to reach the file.
            for (const QString& dir : {m_dir.path(), m_root})
                QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
            ::setfsuid(65534);
            // setfsuid reports no error, it only returns the previous identity. A call with -1
            // changes nothing, so its result shows whether the change before it took effect.
            if (::setfsuid(uid_t(-1)) != 65534) QSKIP("root without the right to change its file identity");
        }
        const RecordingSink s = get("/locked.htm");
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QCOMPARE(s.all(), headFor("text/html"));
        QVERIFY(s.closed);
    }

    // Category pages.
    void categoryPage() {
        // Room 12 stands before room 7, so the cells do not follow the room ids. The name is used
        // three times in a cell, and the number in brackets is the member count from the room
        // table.
        const QString cell12 = QStringLiteral(
            u"<td><div align=center><a href=main.htm?id=12 onMouseOver=\"window.status='大厅';return true\" "
            u"onMouseOut=\"window.status='';return true\">大厅</a>(人数:3)</div></td>\r\n");
        const QString cell7 = QStringLiteral(
            u"<td><div align=center><a href=main.htm?id=7 onMouseOver=\"window.status='二厅';return true\" "
            u"onMouseOut=\"window.status='';return true\">二厅</a>(人数:0)</div></td>\r\n");
        const QString opening =
            QStringLiteral("<table width=75% border=0 align=center cellpadding=0 cellspacing=1 height=31>\r\n"
                           "<tr bgcolor=#FAF8F3 height=30>\r\n");
        const QString closing = QStringLiteral("</tr></table>\r\n");
        const QString page = QStringLiteral("<!--roomtypeimage-->|<!--roomdata-->|<!--id-->");
        // Two rooms are too few for a row break, so the closing tags follow the second cell
        // directly.
        QCOMPARE(fill(page, "room.htm", "?id=5"), QStringLiteral("<image src=images/area.jpg>|") + opening +
                                                      cell12 + cell7 + closing + QStringLiteral("|5"));
    }

    // The break is written right after the fourth room, whether or not another one follows. Four
    // rooms therefore end with an opened, empty row, while five put the last cell in a second row.
    void categoryRowBreaks() {
        const QString rowBreak = QStringLiteral("</tr>\r\n<tr bgcolor=#FAF8F3 height=30>");
        const QString four = fill(QStringLiteral("<!--roomtypeimage--><!--roomdata-->"), "room.htm", "?id=6");
        QVERIFY(four.startsWith(QStringLiteral("<image src=images/channel.jpg><table")));
        QVERIFY(four.endsWith(QStringLiteral("(人数:0)</div></td>\r\n") + rowBreak +
                              QStringLiteral("</tr></table>\r\n")));
        QCOMPARE(four.count(QStringLiteral("<td>")), 4);
        QVERIFY(four.contains(QStringLiteral(u">r2</a>(人数:1)")));

        const QString five = fill(QStringLiteral("<!--roomtypeimage--><!--roomdata-->"), "room.htm", "?id=8");
        QVERIFY(five.startsWith(QStringLiteral("<image src=images/setup.jpg><table")));
        const qsizetype breakAt = five.indexOf(rowBreak);
        // Keeps a missing break (-1) out of left and mid below, which would then look at the whole
        // page.
        QVERIFY(breakAt > 0);
        QCOMPARE(five.left(breakAt).count(QStringLiteral("<td>")), 4);
        QCOMPARE(five.mid(breakAt).count(QStringLiteral("<td>")), 1);
        // The space after the id keeps a longer id that starts with 13 from matching.
        QVERIFY(five.mid(breakAt).contains(QStringLiteral("main.htm?id=13 ")));
        QVERIFY(five.endsWith(QStringLiteral("</div></td>\r\n</tr></table>\r\n")));
    }

    // A catalogue room without a place in the room table prints no cell but still counts towards
    // the row break.
    void roomWithoutSlotCountsForRowBreaks() {
        // Rooms 30 (no slot) and 11: one cell, and no break since only two rows were counted.
        const QString page = fill(QStringLiteral("<!--roomdata-->"), "room.htm", "?id=10");
        QCOMPARE(page.count(QStringLiteral("<td>")), 1);
        QVERIFY(!page.contains(QStringLiteral("id=30")));
        QVERIFY(page.contains(QStringLiteral("main.htm?id=11 ")));
    }

    // The id column is the text expected for the id placeholder. It stays empty where the value is
    // refused, and such a page is otherwise the same as one for a category that does not exist.
    void emptyCategories_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("image");
        QTest::addColumn<QString>("id");
        // This category exists but has no class value, which selects the setup picture; a category
        // that is not found gets the area picture instead.
        QTest::newRow("category without rooms, no class value") << "?id=9"
                                                                << "setup"
                                                                << "9";
        QTest::newRow("no such category") << "?id=77"
                                          << "area"
                                          << "77";
        QTest::newRow("no id") << ""
                               << "area"
                               << "";
        QTest::newRow("not a number") << "?id=abc"
                                      << "area"
                                      << "";
        QTest::newRow("negative") << "?id=-5"
                                  << "area"
                                  << "";
        // Only digits count as a number, so a sign is refused even where the value after it, 5, is
        // a category with rooms.
        QTest::newRow("plus sign") << "?id=+5"
                                   << "area"
                                   << "";
        // One above the largest signed 32-bit value, 2147483647. The next row shows that the
        // largest itself is still accepted and repeated on the page.
        QTest::newRow("too large") << "?id=2147483648"
                                   << "area"
                                   << "";
        QTest::newRow("largest") << "?id=2147483647"
                                 << "area"
                                 << "2147483647";
        // In GBK these two bytes are the full-width digit five. Unicode counts it as a digit, so a
        // check that is not limited to ASCII digits would accept it.
        QTest::newRow("wide digits") << "?id=%A3%B5"
                                     << "area"
                                     << "";
        // The value is refused as a whole, not cut after its leading digits: taking the 5 would
        // list the rooms of category 5.
        QTest::newRow("sql text") << "?id=5%20or%201%3D1"
                                  << "area"
                                  << "";
        QTest::newRow("quote") << "?id=5'--"
                               << "area"
                               << "";
    }
    void emptyCategories() {
        QFETCH(QString, query);
        QFETCH(QString, image);
        QFETCH(QString, id);
        const QString page = m_service->FillTemplate(
            QStringLiteral("<!--roomtypeimage-->|<!--roomdata-->|<!--id-->"), QStringLiteral("room.htm"),
            QStringLiteral("GET /room.htm") + query + QStringLiteral(" HTTP/1.1\r\n\r\n"));
        QCOMPARE(page,
                 QStringLiteral("<image src=images/") + image +
                     QStringLiteral(u".jpg>|<center><font color=red>该类型目前暂无房间</font></center>|") +
                     id);
    }

    // The lookup uses the number 12, while the id placeholder repeats the received text with its
    // zeros.
    void leadingZerosKeepTheTextAsReceived() {
        const QString page = fill(QStringLiteral("<!--id-->:<!--roomname-->"), "main.htm", "?id=0012");
        QCOMPARE(page, QStringLiteral(u"0012:大厅"));
    }

    void roomPage_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("page");
        QTest::newRow("room 12") << "?id=12" << QStringLiteral(u"30|大厅|欢迎来到大厅");
        // A null column leaves its placeholder on the page, whereas an empty one in the next row
        // replaces it with nothing.
        QTest::newRow("null title stays") << "?id=7" << QStringLiteral(u"10|二厅|<!--roomtitle-->");
        QTest::newRow("empty title replaced") << "?id=1" << QStringLiteral("5|r1|");
        QTest::newRow("no such room")
            << "?id=999" << QStringLiteral("<!--maxnum-->|<!--roomname-->|<!--roomtitle-->");
        // Without a room nothing is replaced, so the page shows the same three placeholders as for
        // an unknown id.
        QTest::newRow("no id") << "" << QStringLiteral("<!--maxnum-->|<!--roomname-->|<!--roomtitle-->");
    }
    void roomPage() {
        QFETCH(QString, query);
        QFETCH(QString, page);
        QCOMPARE(fill(QStringLiteral("<!--maxnum-->|<!--roomname-->|<!--roomtitle-->"), "main.htm",
                      query.toLatin1().constData()),
                 page);
    }

    // The statements are kept between requests: they follow a reopened connection, and they hold no
    // read lock that would stop another program from editing the catalogue meanwhile.
    void keptStatementsAcrossReopenAndWrites() {
        const QString cellOf12 = QStringLiteral(u">大厅</a>(人数:3)");
        // These two pages use the category and the room queries once, so there is something kept
        // to go wrong after the reopen below.
        QVERIFY(fill(QStringLiteral("<!--roomdata-->"), "room.htm", "?id=5").contains(cellOf12));
        QCOMPARE(fill(QStringLiteral("<!--roomname-->"), "main.htm", "?id=12"), QStringLiteral(u"大厅"));
        QString error;
        // Statements prepared on the old connection are useless on the new one, so the same two
        // pages have to work again without any help from the caller.
        QVERIFY2(m_db->reopen(&error), qPrintable(error));
        QVERIFY(fill(QStringLiteral("<!--roomdata-->"), "room.htm", "?id=5").contains(cellOf12));
        QCOMPARE(fill(QStringLiteral("<!--roomname-->"), "main.htm", "?id=12"), QStringLiteral(u"大厅"));

        // A plain connection, as another program would open the file; it must not wait for a lock.
        {
            QSqlDatabase editor =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("editor"));
            editor.setDatabaseName(m_dir.filePath("Web.db"));
            QVERIFY(editor.open());
            QSqlQuery q(editor);
            // Without a waiting time the update fails at once if the service still holds a read
            // lock, which is exactly what the next check is for.
            QVERIFY(q.exec(QStringLiteral("PRAGMA busy_timeout=0")));
            QVERIFY2(q.exec(QStringLiteral("UPDATE room SET roomname='renamed' WHERE roomid=12")),
                     qPrintable(q.lastError().text()));
            // The new name has to show without a reopen in between.
            QCOMPARE(fill(QStringLiteral("<!--roomname-->"), "main.htm", "?id=12"),
                     QStringLiteral("renamed"));
            // Later tests expect the old name.
            QVERIFY(q.exec(QStringLiteral("UPDATE room SET roomname='") + QStringLiteral(u"大厅") +
                           QStringLiteral("' WHERE roomid=12")));
        }
        // The block above has to end first: Qt warns that a connection is still in use if a query
        // or database object refers to it when it is removed.
        QSqlDatabase::removeDatabase(QStringLiteral("editor"));
    }

    // Another program holds the catalogue with BEGIN EXCLUSIVE (rollback journal, as an outside editor leaves
    // it): the directory pages get their failure answer instead of waiting for the lock (5 s per statement
    // before), and once the lock is gone they show the rooms again. The bound is generous: the waits are
    // 100 ms, the old ones 5 s per statement.
    void lockedCatalogueAnswersAtOnce() {
        const QString cellOf12 = QStringLiteral(u">大厅</a>(人数:3)");
        // A good page comes first, so that the failure answer below also shows that a kept answer
        // is not used while the catalogue cannot be read.
        QVERIFY(fill(QStringLiteral("<!--roomdata-->"), "room.htm", "?id=5").contains(cellOf12));
        {
            QSqlDatabase editor =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
            editor.setDatabaseName(m_dir.filePath("Web.db"));
            QVERIFY(editor.open());
            QSqlQuery q(editor);
            // In write-ahead mode readers go on beside a writer; with a rollback journal the
            // exclusive transaction shuts them out.
            QVERIFY(q.exec(QStringLiteral("PRAGMA journal_mode=DELETE")));
            QVERIFY(q.exec(QStringLiteral("BEGIN EXCLUSIVE")));
            // Leaves the values as they are but makes it a transaction that really writes.
            QVERIFY(q.exec(QStringLiteral("UPDATE room SET roomname=roomname")));
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < 5; ++i) {
                // A locked catalogue looks like an empty category with the area picture, and in
                // the room page below like an unknown room whose placeholder stays.
                QCOMPARE(
                    fill(QStringLiteral("<!--roomtypeimage-->|<!--roomdata-->"), "room.htm", "?id=5"),
                    QStringLiteral(u"<image src=images/area.jpg>|<center><font color=red>该类型目前暂无房间"
                                   u"</font></center>"));
                QCOMPARE(fill(QStringLiteral("<!--roomname-->"), "main.htm", "?id=12"),
                         QStringLiteral("<!--roomname-->"));
            }
            // Ten pages have to fit into 3 s, so even one statement that waited 5 s would break
            // the bound.
            QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(q.exec(QStringLiteral("COMMIT")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        // Polled for up to 5 s, since the first page after the lock is released need not show the
        // rooms yet.
        QTRY_VERIFY_WITH_TIMEOUT(
            fill(QStringLiteral("<!--roomdata-->"), "room.htm", "?id=5").contains(cellOf12), 5000);
        QCOMPARE(fill(QStringLiteral("<!--roomname-->"), "main.htm", "?id=12"), QStringLiteral(u"大厅"));
    }

    // Answers read from the catalogue may be kept between pages, but another program's edit of the file
    // shows on the very next page. Each edit runs in a separate process (the sqlite3 shell).
    void catalogueEditedByAnotherProgram_data() {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("undo");
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        const QString list = QStringLiteral("<!--roomdata-->");
        // Each row pairs an edit with the statement that undoes it, and a text that must vanish
        // with one that must appear. The undo has to restore the row exactly, because the rows and
        // the later tests share the catalogue.
        QTest::newRow("room renamed, category page")
            << list << "room.htm"
            << "?id=5"
            << "UPDATE room SET roomname='moved' WHERE roomid=12;"
            << QStringLiteral(u"UPDATE room SET roomname='大厅' WHERE roomid=12;")
            << QStringLiteral(u">大厅</a>(人数:3)") << QStringLiteral(">moved</a>");
        QTest::newRow("room added to an empty category")
            << list << "room.htm"
            << "?id=9"
            << "INSERT INTO room VALUES(20, 'new', 'm', 5, 't', 9);"
            << "DELETE FROM room WHERE roomid=20;" << QStringLiteral(u"该类型目前暂无房间")
            << QStringLiteral(">new</a>(");
        // Room 12 stays in the category, so the page has a table before and after the edit. What
        // decides this row is that the link to room 7 is gone.
        QTest::newRow("room taken out of its category")
            << list << "room.htm"
            << "?id=5"
            << "UPDATE room SET classfatherid=99 WHERE roomid=7;"
            << "UPDATE room SET classfatherid=5 WHERE roomid=7;" << QStringLiteral(u">二厅</a>")
            << QStringLiteral(u"</table>");
        // Only the category's class changes here, which turns the picture from area to channel;
        // the rooms are untouched.
        QTest::newRow("category moved to another class")
            << QStringLiteral("<!--roomtypeimage-->") << "room.htm"
            << "?id=5"
            << "UPDATE classfather SET classid=2 WHERE classfatherid=5;"
            << "UPDATE classfather SET classid=1 WHERE classfatherid=5;" << QStringLiteral("area.jpg")
            << QStringLiteral("channel.jpg");
        QTest::newRow("room page")
            << QStringLiteral("<!--maxnum-->|<!--roomtitle-->") << "main.htm"
            << "?id=12"
            << "UPDATE room SET maxnum=44, roomtitle='retitled' WHERE roomid=12;"
            << QStringLiteral(u"UPDATE room SET maxnum=30, roomtitle='欢迎来到大厅' WHERE roomid=12;")
            << QStringLiteral(u"30|欢迎来到大厅") << QStringLiteral("44|retitled");
    }
    void catalogueEditedByAnotherProgram() {
        QFETCH(QString, page);
        QFETCH(QString, fileName);
        QFETCH(QString, query);
        QFETCH(QString, edit);
        QFETCH(QString, undo);
        QFETCH(QString, before);
        QFETCH(QString, after);
        const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
        KORVEL_REQUIRE(!shell.isEmpty(), QStringLiteral("the sqlite3 shell (package sqlite3)"));
        // False on a timeout, a crash or a non-zero exit code, so a failed edit is not mistaken
        // for a page that did not follow it.
        auto runShell = [&](const QString& sql) {
            QProcess p;
            p.start(shell, {m_dir.filePath("Web.db"), sql});
            return p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        // fill takes plain character pointers, so the bytes are held here for as long as the
        // lambda below is called.
        const QByteArray file = fileName.toLatin1();
        const QByteArray q = query.toLatin1();
        auto filled = [&] { return fill(page, file.constData(), q.constData()); };
        // Twice, so that a second page may come from what was kept.
        QVERIFY2(filled().contains(before), qPrintable(filled()));
        QVERIFY2(filled().contains(before), qPrintable(filled()));
        QVERIFY(runShell(edit));
        // The page is kept and the edit undone before anything is compared, because a failed check
        // returns at once and would leave the edited row behind for the next tests.
        const QString changed = filled();
        QVERIFY(runShell(undo));
        QVERIFY2(changed.contains(after) && !changed.contains(before), qPrintable(changed));
        // The undo is an outside edit too, so its result has to show on the very next page.
        QVERIFY2(filled().contains(before), qPrintable(filled()));
    }

    // A placeholder is replaced wherever it occurs, but only in its exact case. The room list is
    // filled only for room.htm directly in the root: index.htm and sub\room.htm both leave its
    // placeholder, while the id is filled in either.
    void generalPlaceholders() {
        const QString page = QStringLiteral(
            "<!--title-->,<!--title-->,<!--id-->,<!--host-->,<!--port-->,<!--TITLE-->,<!--roomdata-->");
        QCOMPARE(fill(page, "index.htm", "?id=12"),
                 QStringLiteral(u"语音聊天室,语音聊天室,12,voice.example,5001,<!--TITLE-->,<!--roomdata-->"));
        QCOMPARE(fill(page, "sub\\room.htm", "?id=5"),
                 QStringLiteral(u"语音聊天室,语音聊天室,5,voice.example,5001,<!--TITLE-->,<!--roomdata-->"));
    }

    void directoryPagesThroughTheHandler() {
        // The page name is matched without regard to case, so the room list is filled here as
        // well.
        const QByteArray upper = get("/ROOM.HTM?id=5").body();
        QVERIFY(upper.contains(encode(QStringLiteral(u">大厅</a>(人数:3)"))));
        const QByteArray sub = get("/sub/room.htm?id=5").body();
        QCOMPARE(sub, QByteArray("\r\n<!--roomdata-->|5"));
        QCOMPARE(get("/main.htm?id=12").body(), encode(QStringLiteral(u"\r\n30|大厅|欢迎来到大厅")));
    }

    // Member counts come from the room table at the moment the page is filled, so they change even
    // where catalogue answers are kept.
    void liveMemberCounts() {
        m_rooms.AddMember(7, 9);
        const QString page = fill(QStringLiteral("<!--roomdata-->"), "room.htm", "?id=5");
        // Taken out before the checks, so that a failed one does not leave room 7 with a member.
        m_rooms.RemoveMember(7, 9);
        QVERIFY(page.contains(QStringLiteral(u">二厅</a>(人数:1)")));
        QVERIFY(fill(QStringLiteral("<!--roomdata-->"), "room.htm", "?id=5")
                    .contains(QStringLiteral(u">二厅</a>(人数:0)")));
    }
    // Runs the web root of the source tree against the test catalogue, so a change to those pages
    // has to keep the texts looked for here.
    void sampleWebRoot() {
        Settings sample = m_settings;
        sample.webRoot = QStringLiteral(KORVEL_SOURCE_DIR "/webroot/");
        const WebService service(sample, *m_db, m_rooms);
        auto body = [&](const char* target) {
            RecordingSink sink;
            service.HandleRequest(QStringLiteral("GET %1 HTTP/1.1\r\n\r\n").arg(QLatin1String(target)), sink);
            return sink.body();
        };
        for (const char* page : {"/", "/room.htm?id=5", "/main.htm?id=12"}) {
            // The raw bytes are kept beside the decoded text: the text serves the content checks,
            // the bytes show which encoding was really sent.
            const QByteArray bytes = body(page);
            const QString text = korvel::text::decode(bytes);
            QVERIFY2(text.contains(QStringLiteral("charset=gbk")), page);
            // Decoding puts this character where bytes do not fit the code page, so one in the
            // text points to a page stored in another encoding.
            QVERIFY2(!text.contains(QChar::ReplacementCharacter), page);
            QVERIFY2(!text.contains(QStringLiteral("<!--title-->")), page);
            QVERIFY2(text.contains(QStringLiteral(u"语音聊天室")), page);
            // Stored in GBK: the UTF-8 form of the title is not in the bytes.
            QVERIFY2(!bytes.contains(QStringLiteral(u"语音聊天室").toUtf8()), page);
        }
        const QString room = korvel::text::decode(body("/room.htm?id=5"));
        QVERIFY(room.contains(QStringLiteral("<image src=images/area.jpg>")));
        QVERIFY(room.contains(QStringLiteral(u">大厅</a>(人数:3)")));
        const QString main = korvel::text::decode(body("/main.htm?id=12"));
        // Host and port come from the settings and the room from the query, all filled into one
        // command line on the page.
        QVERIFY(
            main.contains(QStringLiteral("build/bin/roomvoice --host voice.example --port 5001 --room 12")));
        QVERIFY(main.contains(QStringLiteral(u"欢迎来到大厅")));
        // The browser client of the room: webvoice on the voice host, the voice port + 1, this room.
        QVERIFY(main.contains(
            QStringLiteral(u"<a id=webvoice href=\"#\" style=\"font-size:1.3em\">进入房间</a>")));
        // The port is filled in as text and the script adds the 1 in the browser, giving 5002 for
        // the 5001 set here.
        QVERIFY(main.contains(QStringLiteral("\"//voice.example:\" + (parseInt(\"5001\", 10) + 1)")));
        QVERIFY(main.contains(QStringLiteral("base + \"?room=12\"")));
        // JPEG files start with these three bytes. Finding them at the very start also shows that
        // nothing was put in front of the picture.
        for (const char* picture : {"/images/area.jpg", "/images/channel.jpg", "/images/setup.jpg"})
            QVERIFY2(body(picture).startsWith("\xff\xd8\xff"), picture);
    }
};

// The tests need a core application, for processes and timed waits, but no display. The .moc file
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestWebService)
#include "tst_webservice.moc"
