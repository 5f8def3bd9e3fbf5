// The portal over real sockets on 127.0.0.1: curl and raw QTcpSocket peers against a WebServer.
#include "WebFixture.h"

#include "newserver/web/WebServer.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/Reactor.h"
#include "platform/text/CodePage.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel::roomhost;
using korvel::text::encode;

namespace {

// A literal that holds NUL bytes, whole.
template <size_t N> QByteArray withNul(const char (&s)[N]) {
    // N counts the terminating zero of the literal, hence N - 1. Without a length QByteArray would
    // stop at the first NUL.
    return QByteArray(s, N - 1);
}

// The head every answer is compared with, byte for byte. It names no content length, so the peer
// learns the end of the body from the closing of the connection, which is why so many tests wait
// for that close.
QByteArray headFor(const char* type) {
    return QByteArray("HTTP/1.1 200 OK\r\nContent-Type: ") + type +
           "\r\nServer: Korvel.Net/1.0\r\nAccept-Ranges: bytes\r\n\r\n";
}

// A loopback peer on plain calls that hangs up only when told: Qt's socket gives up the whole
// connection as soon as the data ends, which would hide whether the server closed first.
class RawPeer {
public:
    ~RawPeer() { hangUp(); }
    // receiveBuffer > 0 makes the kernel's receive buffer small, so that a long answer stays in progress.
    bool connectTo(int port, int receiveBuffer = 0) {
        // Close-on-exec keeps a curl process started by a test from inheriting the socket, which
        // would hold the connection open after hangUp.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The buffer size has to be set before connecting, because the receive window is
        // negotiated from it during the handshake.
        if (m_fd >= 0 && receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(quint16(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Loopback: the kernel completes the connection before the server accepts it.
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return false;
        // Non-blocking only from here on: the connect above may block briefly, but a blocking recv
        // would stop the thread that also runs the server.
        return ::fcntl(m_fd, F_SETFL, O_NONBLOCK) == 0;
    }
    bool send(const QByteArray& bytes) {
        // A partly sent request counts as failure. MSG_NOSIGNAL turns writing to a closed
        // connection into an error return instead of a signal that ends the test program.
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Collects what is there; true once the server has ended the data.
    bool readSome(QByteArray* got) {
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                got->append(buffer, n);
                continue;
            }
            // Zero means the server shut its sending direction. A negative result, whether nothing
            // has arrived yet or the connection was reset, is not an end, so a reset makes
            // readToEnd run into its time limit.
            return n == 0;
        }
    }
    // Pumps the loop until the server ends the data or `ms` pass.
    bool readToEnd(QByteArray* got, int ms = 10000) {
        // qWaitFor handles events between its calls of the lambda, and that is when the server
        // gets to work. The bytes of all calls are appended to the same array.
        return QTest::qWaitFor([&] { return readSome(got); }, ms);
    }
    // A reset instead of an orderly close: what a browser that gives up does.
    void reset() {
        // Lingering switched on with a time of zero makes close drop the connection with a reset.
        const linger now{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        hangUp();
    }
    // The peer's end of the data, while it stays connected without reading.
    void endSending() { ::shutdown(m_fd, SHUT_WR); }
    // May be called again, as the destructor does after a test has hung up: the descriptor is set
    // to -1, so a number the system has since given to another file is not closed by mistake.
    void hangUp() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

struct CurlResult {
    // Stays -1 when curl could not be started, so it cannot be mistaken for one of curl's own exit
    // codes.
    int exitCode = -1;
    QByteArray output;
};

} // namespace

// Drives a WebServer through real connections and compares what arrives with exact expected bytes.
// The server, its reactor and the peers run in one thread, so the server moves on only while
// events are handled, and the waits pump the loop for that reason. Setup builds a web folder, a
// catalogue and a room table once, and starts a shared server on m_port for the plain page tests.
// Tests that count connections or close the listener build their own through makeServer, over the
// same settings, rooms and database.
class TestWebServer : public QObject {
    Q_OBJECT
private:
    // The order of these members matters: they are destroyed from last to first, so the server
    // goes before the reactor, the database, the rooms and the settings it works with, and the
    // folder with the files goes last.
    QTemporaryDir m_dir;
    Settings m_settings;
    RoomTable m_rooms;
    std::unique_ptr<korvel::db::Connection> m_db;
    std::unique_ptr<korvel::net::Reactor> m_reactor;
    std::unique_ptr<WebServer> m_server;
    int m_port = 0;

    // A free port found at run time; the setting holds it as 16 bits, as configured ports are.
    static int freePort() {
        // The probe gives the port up again on return, so another program can take it before the
        // server listens; makeServer tries again for that case. Zero means that no port was found.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, 0)) return 0;
        return probe.serverPort();
    }

    std::unique_ptr<WebServer> makeServer(int* port) {
        auto server = std::make_unique<WebServer>(*m_reactor, m_settings, *m_db, m_rooms);
        for (int attempt = 0; attempt < 5; ++attempt) {
            *port = freePort();
            // The port is read from the settings by listen, not by the constructor, so each
            // attempt can change it. A port above 32767 is stored as a negative number: 40000
            // becomes -25536 and turns back into 40000 when seen as unsigned. The settings are
            // shared, so afterwards they hold the port of the server made last, which is why
            // callers get theirs through the pointer.
            m_settings.webPort = qint16(quint16(*port));
            QString error;
            if (server->listen(&error)) return server;
            qWarning("listen failed: %s", qPrintable(error));
        }
        // Reached after five failed attempts; callers check for null before they use the server.
        return nullptr;
    }

    // Runs curl while the event loop keeps serving; the output holds the head and the body as received.
    CurlResult curl(const QString& target, int port = 0, const QStringList& extra = {}) {
        QProcess p;
        // With -i the head is part of the output, so tests can compare it. Without --path-as-is
        // curl would resolve /../ itself, and the requests that try to leave the folder would
        // never reach the server in that form.
        QStringList args{QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--path-as-is"),
                         QStringLiteral("--max-time"), QStringLiteral("10")};
        args += extra;
        args << QStringLiteral("http://127.0.0.1:%1%2").arg(port ? port : m_port).arg(target);
        p.start(QStringLiteral("curl"), args);
        CurlResult r;
        if (!p.waitForStarted(5000)) return r;
        QElapsedTimer t;
        t.start();
        // Waiting for curl in one blocking call would stall it, since the server answering it
        // needs this thread. Events and short waits alternate instead. The limit of 15 seconds
        // lies above curl's own 10, so curl normally gives up first and reports it.
        while (p.state() != QProcess::NotRunning && t.elapsed() < 15000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            p.waitForFinished(1);
        }
        r.output = p.readAllStandardOutput();
        // A crashed curl is reported as -1 rather than with the exit code it left behind.
        r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        return r;
    }

    // A raw peer that sends `request` and collects everything until the server closes.
    QByteArray rawExchange(const QByteArray& request, int port = 0) {
        QTcpSocket s;
        s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port ? port : m_port));
        // On failure the text returned matches no expected answer, so the caller's comparison
        // fails and shows the reason.
        if (!QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }, 5000))
            return "not connected";
        s.write(request);
        QByteArray got;
        const bool closed = QTest::qWaitFor(
            [&] {
                got += s.readAll();
                return s.state() == QAbstractSocket::UnconnectedState;
            },
            10000);
        got += s.readAll();
        // The server must end every exchange by closing.
        return closed ? got : got + "<still open>";
    }

    // Connected means that the kernel finished the handshake; the server may not have accepted
    // yet. Tests that depend on its elements wait for establishedElements as well.
    static bool connectIdle(QTcpSocket& s, int port) {
        s.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        return QTest::qWaitFor([&] { return s.state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    // Counts the entries of the process's descriptor folder. Reading the folder can itself need a
    // descriptor, so the number is useful only in comparison with another call of this method.
    static int openDescriptors() {
        return int(
            QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size());
    }

    // Counting starts at 1 because element 0 is the listener, not a peer. The upper bound is
    // included, and places without an element are skipped. An element that has sent its answer and
    // is still draining counts as connected.
    static int establishedElements(WebServer& server) {
        int n = 0;
        for (int i = 1; i <= server.WebWinsock().upperBound(); ++i) {
            if (server.WebWinsock().at(i) && server.WebWinsock().at(i)->isConnected()) ++n;
        }
        return n;
    }

private slots:
    void initTestCase() {
        korvel::text::setSystemCodePage("CP936");
        QVERIFY(m_dir.isValid());
        // The closing slash is needed because the file names below are appended directly.
        const QString r = m_dir.filePath(QStringLiteral("web")) + QLatin1Char('/');
        QVERIFY(
            webtest::writeFile(r + "index.htm", encode(QStringLiteral(u"<h1><!--title--></h1>\r\n首页"))));
        // Mixes the three line endings, CR LF, CR alone and LF alone, for textPageLines.
        QVERIFY(webtest::writeFile(r + "lines.htm", "a\r\nb\rc\nd\r\n"));
        QVERIFY(webtest::writeFile(r + "images/area.jpg", webtest::pictureBytes(1000)));
        QVERIFY(webtest::writeFile(r + "x.gif", "GIF89a"));
        QVERIFY(webtest::writeFile(r + "empty.jpg", ""));
        // Sizes around the 64 KiB piece: this file makes three full pieces and a rest of 8209
        // bytes, the next one exactly two pieces with no rest.
        QVERIFY(webtest::writeFile(r + "pieces.jpg", webtest::pictureBytes(200 * 1024 + 17)));
        QVERIFY(webtest::writeFile(r + "two.jpg", webtest::pictureBytes(128 * 1024)));
        QVERIFY(webtest::writeFile(r + "long.jpg", webtest::pictureBytes(16 * 1024 * 1024)));
        QVERIFY(webtest::writeFile(r + "x.zip", "PK"));
        QVERIFY(webtest::writeFile(r + "room.htm", "<!--roomtypeimage-->\r\n<!--roomdata-->"));
        QVERIFY(webtest::writeFile(r + "main.htm", "<!--roomname-->@<!--host-->:<!--port-->#<!--id-->"));
        QVERIFY(webtest::writeFile(r + ".hidden.htm", "hidden"));
        // Lies beside the web folder, not in it. Its word "secret" is what the traversal tests
        // look for in the answers, and the link below gives it a name inside the folder.
        QVERIFY(webtest::writeFile(m_dir.filePath("config.ini"), "[Data]\r\nPassword=secret\r\n"));
        QVERIFY(QFile::link(m_dir.filePath("config.ini"), r + "link.txt"));

        m_settings.webRoot = r;
        // Only a start value; makeServer puts a real port here before it listens.
        m_settings.webPort = 0;
        m_settings.defaultPage = QStringLiteral("index.htm");
        m_settings.pageTitle = QStringLiteral(u"语音聊天室");
        m_settings.voiceHost = QStringLiteral("127.0.0.1");
        m_settings.voicePort = 5002;

        QString error;
        const QString dbPath = m_dir.filePath("Web.db");
        QVERIFY2(webtest::createCatalogue(dbPath, &error), qPrintable(error));
        m_db = korvel::db::Connection::open(QStringLiteral("Driver=SQLite3;Database=") + dbPath,
                                            korvel::db::Access::ReadOnly, &error);
        QVERIFY2(m_db, qPrintable(error));
        webtest::fillRooms(m_rooms);
        m_reactor = std::make_unique<korvel::net::Reactor>();
        // Comes last because the server is built from the settings, database, rooms and reactor
        // prepared above. The port is kept in m_port because later tests change the one in the
        // settings.
        m_server = makeServer(&m_port);
        QVERIFY(m_server);
        QVERIFY(m_port > 0);
    }

    void defaultPageHeadBytes() {
        const CurlResult r = curl(QStringLiteral("/"));
        QCOMPARE(r.exitCode, 0);
        // A text page starts with an extra line break after the head, has its title mark replaced,
        // and is sent in the code page's bytes.
        QCOMPARE(r.output, headFor("text/html") + encode(QStringLiteral(u"\r\n<h1>语音聊天室</h1>\r\n首页")));
    }

    void contentTypes_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QByteArray>("head");
        QTest::newRow("htm") << "/lines.htm" << headFor("text/html");
        // The files are stored in lower case, so this answer needs both the lookup and the choice
        // of type to ignore the case of the request.
        QTest::newRow("jpg, upper case") << "/IMAGES/AREA.JPG" << headFor("image/jpeg");
        QTest::newRow("gif") << "/x.gif" << headFor("image/gif");
        QTest::newRow("zip") << "/x.zip" << headFor("application/octet-stream");
        // The type belongs to the answer, not to the name asked for: the not-found text goes out
        // as HTML.
        QTest::newRow("missing txt") << "/none.txt" << headFor("text/html");
    }
    void contentTypes() {
        QFETCH(QString, target);
        QFETCH(QByteArray, head);
        const CurlResult r = curl(target);
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.output.startsWith(head), r.output.constData());
    }

    void pictureBytesExactly() {
        const CurlResult r = curl(QStringLiteral("/images/area.jpg"));
        QCOMPARE(r.exitCode, 0);
        const QByteArray head = headFor("image/jpeg");
        // The sizes leave no room for the line break that text pages get in front. Comparing them
        // first gives a readable failure before the bytes are compared.
        QCOMPARE(r.output.size(), head.size() + 1000);
        QCOMPARE(r.output.mid(head.size()), webtest::pictureBytes(1000));
    }

    void notFound() {
        const CurlResult r = curl(QStringLiteral("/x.htm"));
        QCOMPARE(r.exitCode, 0);
        // A missing file is still answered with 200 OK; only the body tells.
        QCOMPARE(r.output, headFor("text/html") + "NoFound File");
    }

    void textPageLines() {
        const CurlResult r = curl(QStringLiteral("/lines.htm"));
        // Each line goes out with a line break before it and none after the last. In the file's a,
        // b, c, d the CR alone ends a line, while the LF alone does not, so c and d remain one
        // line with the LF inside.
        QCOMPARE(r.output, headFor("text/html") + "\r\na\r\nb\r\nc\nd");
    }

    void categoryAndRoomPages() {
        CurlResult r = curl(QStringLiteral("/room.htm?id=5"));
        QCOMPARE(r.exitCode, 0);
        const QString body = korvel::text::decode(r.output.mid(headFor("text/html").size()));
        QVERIFY(body.startsWith(QStringLiteral("\r\n<image src=images/area.jpg>\r\n<table")));
        QVERIFY2(
            body.contains(QStringLiteral(u"main.htm?id=12 onMouseOver=\"window.status='大厅';return true\"")),
            qPrintable(body));
        QVERIFY(body.contains(QStringLiteral(u">大厅</a>(人数:3)</div></td>")));
        QVERIFY(body.contains(QStringLiteral(u">二厅</a>(人数:0)</div></td>")));

        // The count of this room was 0 in the first answer and must be 2 in the next, so the page
        // has to be built from the room table at each request.
        m_rooms.AddMember(7, 21);
        m_rooms.AddMember(7, 22);
        r = curl(QStringLiteral("/room.htm?id=5"));
        // The members are taken out before the check, because a failing QVERIFY leaves the method
        // at once and would leave them in the shared table for later tests.
        m_rooms.RemoveMember(7, 21);
        m_rooms.RemoveMember(7, 22);
        QVERIFY(korvel::text::decode(r.output).contains(QStringLiteral(u">二厅</a>(人数:2)</div></td>")));

        r = curl(QStringLiteral("/main.htm?id=12"));
        // The page's marks for name, host, port and id are filled from the room with id 12 and
        // from the voice settings.
        QCOMPARE(r.output, headFor("text/html") + encode(QStringLiteral(u"\r\n大厅@127.0.0.1:5002#12")));
    }

    void traversalVectors_data() {
        QTest::addColumn<QString>("target");
        const QString abs = m_dir.filePath("config.ini");
        QTest::newRow("dots") << "/../config.ini";
        QTest::newRow("dots after a folder") << "/images/../../config.ini";
        QTest::newRow("encoded dots") << "/%2e%2e/config.ini";
        QTest::newRow("encoded upper") << "/%2E%2E%2Fconfig.ini";
        QTest::newRow("backslash") << "/..\\config.ini";
        QTest::newRow("encoded backslash") << "/..%5cconfig.ini";
        // The parser drops the first character, so the extra slash leaves an absolute path as the
        // name.
        QTest::newRow("absolute") << "/" + abs;
        QTest::newRow("symlink out") << "/link.txt";
        QTest::newRow("dot file") << "/.hidden.htm";
        QTest::newRow("dot file upper") << "/.HIDDEN.HTM";
    }
    void traversalVectors() {
        QFETCH(QString, target);
        const CurlResult r = curl(target);
        QCOMPARE(r.exitCode, 0);
        // The answer has to be the same as for a missing file, so it does not tell whether the
        // target exists. The second check looks for the content itself, wherever it might stand in
        // the answer.
        QVERIFY2(r.output.endsWith("\r\n\r\nNoFound File"), r.output.constData());
        QVERIFY(!r.output.contains("secret"));
    }

    void rawTraversalAndNul_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::newRow("nul") << withNul("GET /lines.htm\0 HTTP/1.1\r\n\r\n");
        QTest::newRow("nul in the middle") << withNul("GET /images/area.jpg\0/../x.jpg HTTP/1.1\r\n\r\n");
        QTest::newRow("raw backslashes") << QByteArray("GET \\..\\..\\config.ini HTTP/1.1\r\n\r\n");
        QTest::newRow("control byte") << QByteArray("GET /lines.htm\x07 HTTP/1.1\r\n\r\n");
    }
    void rawTraversalAndNul() {
        QFETCH(QByteArray, request);
        // These requests go over a raw socket because curl takes its target as a command-line
        // argument, which cannot hold a NUL.
        const QByteArray got = rawExchange(request);
        QVERIFY2(got.startsWith("HTTP/1.1 200 OK\r\n"), got.constData());
        QVERIFY(got.endsWith("\r\n\r\nNoFound File"));
    }

    void unparsableRequestGetsNothing() {
        // The parser gives no value for two blanks in a row; the connection is then closed without
        // a single byte, not even a head.
        QCOMPARE(rawExchange("GET  /x.htm HTTP/1.1\r\n\r\n"), QByteArray());
    }

    void twoRequestsInOneArrivalAreOne() {
        const QByteArray got = rawExchange("GET /x.gif HTTP/1.1\r\n\r\nGET /lines.htm HTTP/1.1\r\n\r\n");
        // Nothing may follow the first answer: the second request arrived with the first and is
        // dropped with it.
        QCOMPARE(got, headFor("image/gif") + "GIF89a");
    }

    // A request that has all its bytes ends with its answer: the server closes right after the last
    // byte, without waiting for the peer to hang up, and the peer gets exactly the head and the body.
    void wholeRequestClosesRightAfterTheBody_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray picture = headFor("image/jpeg") + webtest::pictureBytes(1000);
        QTest::newRow("picture") << QByteArray("GET /images/area.jpg HTTP/1.1\r\nHost: x\r\n\r\n") << picture;
        QTest::newRow("picture, Connection: close")
            << QByteArray("GET /images/area.jpg HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n") << picture;
        // The header name is in lower case and the announced length is zero, so the request must
        // be recognised as complete and closed without draining.
        QTest::newRow("empty body announced")
            << QByteArray("POST /images/area.jpg HTTP/1.1\r\ncontent-length: 0\r\n\r\n") << picture;
        QTest::newRow("text page") << QByteArray("GET /lines.htm HTTP/1.1\r\n\r\n")
                                   << headFor("text/html") + "\r\na\r\nb\r\nc\nd";
        QTest::newRow("not found") << QByteArray("GET /x.htm HTTP/1.1\r\n\r\n")
                                   << headFor("text/html") + "NoFound File";
        // An empty file gives the head alone, and the close must come even though there is no body
        // to finish sending.
        QTest::newRow("empty picture")
            << QByteArray("GET /empty.jpg HTTP/1.1\r\n\r\n") << headFor("image/jpeg");
        QTest::newRow("file of several pieces")
            << QByteArray("GET /pieces.jpg HTTP/1.1\r\n\r\n")
            << headFor("image/jpeg") + webtest::pictureBytes(200 * 1024 + 17);
        QTest::newRow("file of exactly two pieces")
            << QByteArray("GET /two.jpg HTTP/1.1\r\n\r\n")
            << headFor("image/jpeg") + webtest::pictureBytes(128 * 1024);
    }
    void wholeRequestClosesRightAfterTheBody() {
        QFETCH(QByteArray, request);
        QFETCH(QByteArray, expected);
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        // A draining element would stay established for a minute.
        server->setDrainTimes(60000, 60000);
        RawPeer peer;
        QVERIFY(peer.connectTo(port));
        QVERIFY(peer.send(request));
        QByteArray got;
        QVERIFY(peer.readToEnd(&got));
        // Sizes first, then a plain comparison: a failure reports two numbers instead of trying to
        // print large binary arrays.
        QCOMPARE(got.size(), expected.size());
        QVERIFY(got == expected);
        // Two seconds lie far below the drain time of a minute, so this passes only if the element
        // was closed without draining.
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 0, 2000);
    }

    // A request that may still be sending (its head not ended, or a body announced) is answered from the
    // first arrival; what follows is swallowed, not answered, and the close waits for it, so that the
    // unread bytes never turn into a reset that would cut the answer short at the peer.
    void lateBytesAreDrainedNotAnswered_data() {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("late");
        QTest::newRow("head in two pieces") << QByteArray("GET /images/area.jpg HTTP/1.1\r\n")
                                            << QByteArray("User-Agent: second piece of the head\r\n\r\n");
        QTest::newRow("body announced")
            << QByteArray("POST /images/area.jpg HTTP/1.1\r\nContent-Length: 5\r\n\r\n")
            << QByteArray("hello");
        QTest::newRow("chunked body")
            << QByteArray("POST /images/area.jpg HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n")
            << QByteArray("5\r\nhello\r\n0\r\n\r\n");
        // The late bytes complete the second request. It must still stay unanswered, since the
        // connection has had its one answer.
        QTest::newRow("bytes after the head")
            << QByteArray("GET /images/area.jpg HTTP/1.1\r\n\r\nGET /x.gif HTTP/1.1\r\n")
            << QByteArray("\r\n");
    }
    void lateBytesAreDrainedNotAnswered() {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, late);
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        // Short enough for the drain to end by itself within the five seconds waited below, though
        // the peer never closes.
        server->setDrainTimes(300, 2000);
        RawPeer peer;
        QVERIFY(peer.connectTo(port));
        QVERIFY(peer.send(first));
        const QByteArray expected = headFor("image/jpeg") + webtest::pictureBytes(1000);
        QByteArray got;
        // The answer ends (the sending direction is shut) while the element still takes bytes.
        QVERIFY(peer.readToEnd(&got));
        QCOMPARE(got, expected);
        // The peer has seen the end of the data, yet the element is still there: only the sending
        // direction has been shut.
        QCOMPARE(establishedElements(*server), 1);
        QVERIFY(peer.send(late));
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 0, 5000);
        QVERIFY(!peer.readSome(&got) || got == expected);
        // New bytes would have been appended to the same array, so an answer to the late bytes
        // would show here as extra length.
        QCOMPARE(got, expected);
    }

    void peerHangingUpDuringDrainEndsIt() {
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        // With a minute of draining set, only the peer's hanging up can free the element within
        // the five seconds waited.
        server->setDrainTimes(60000, 60000);
        RawPeer peer;
        QVERIFY(peer.connectTo(port));
        // The blank line that ends the head is left out on purpose, so the server treats the
        // request as unfinished and drains.
        QVERIFY(peer.send("GET /x.gif HTTP/1.1\r\n"));
        QByteArray got;
        QVERIFY(peer.readToEnd(&got));
        QCOMPARE(got, headFor("image/gif") + "GIF89a");
        QCOMPARE(establishedElements(*server), 1);
        peer.hangUp();
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 0, 5000);
    }

    // Peers that go away before or while they are answered leave the server serving the next one.
    void peerGoneEarly_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<QString>("how");
        const QByteArray picture("GET /images/area.jpg HTTP/1.1\r\n\r\n");
        // Longer than the kernel's buffers on both sides take.
        const QByteArray pieces("GET /long.jpg HTTP/1.1\r\n\r\n");
        QTest::newRow("hangs up after asking") << picture << "close";
        QTest::newRow("resets after asking") << picture << "reset";
        QTest::newRow("resets during a long file") << pieces << "reset";
        QTest::newRow("hangs up during a long file") << pieces << "close";
        QTest::newRow("ends its sending side during a long file") << pieces << "half";
        // The three announced body bytes never come, so this request takes the path with draining,
        // and the reset hits it while the file is still going out.
        QTest::newRow("resets during a long file, drained")
            << QByteArray("GET /long.jpg HTTP/1.1\r\nContent-Length: 3\r\n\r\n") << "reset";
        QTest::newRow("hangs up without asking") << QByteArray() << "close";
    }
    void peerGoneEarly() {
        QFETCH(QByteArray, request);
        QFETCH(QString, how);
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        // Taken after the server listens and before the first peer connects, so that the
        // difference later comes from the connections alone.
        const int descriptors = openDescriptors();
        // Peers that only end their sending side stay connected to the end of the test.
        std::vector<std::unique_ptr<RawPeer>> peers;
        int stillOpen = 0;
        for (int round = 0; round < 20; ++round) {
            peers.push_back(std::make_unique<RawPeer>());
            RawPeer& peer = *peers.back();
            // The small receive buffer keeps the long file from disappearing into the kernel's
            // buffers before the peer leaves.
            QVERIFY(peer.connectTo(port, 4096));
            if (!request.isEmpty()) QVERIFY(peer.send(request));
            // Sometimes before the server has read the request, sometimes after it answered.
            if (round % 2) QTest::qWait(1);
            if (how == QLatin1String("reset")) {
                peer.reset();
            } else if (how == QLatin1String("half")) {
                peer.endSending();
                // These sockets stay open on the test's side and belong in the expected count:
                // after 20 rounds, 20 descriptors more than before. Hung-up and reset peers have
                // closed theirs and add none.
                ++stillOpen;
            } else {
                peer.hangUp();
            }
        }
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 0, 5000);
        // No socket or file of the server's is left open for them.
        QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(), descriptors + stillOpen, 5000);
        QCOMPARE(rawExchange("GET /x.gif HTTP/1.1\r\n\r\n", port), headFor("image/gif") + "GIF89a");
    }

    void elementChoice() {
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        auto& pool = server->WebWinsock();
        QTcpSocket a, b, c;
        for (QTcpSocket* s : {&a, &b, &c}) {
            QVERIFY(connectIdle(*s, port));
            const int want = int(s == &a ? 1 : s == &b ? 2 : 3);
            // Waiting for each peer before connecting the next ties them to elements: a gets 1, b
            // gets 2 and c gets 3, which the steps below rely on.
            QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), want, 5000);
        }
        QCOMPARE(pool.upperBound(), 3);
        QTcpSocket d;
        QVERIFY(connectIdle(d, port));
        // With the first three elements in use, the fourth peer makes the pool grow by one.
        QTRY_COMPARE_WITH_TIMEOUT(pool.upperBound(), 4, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(pool.at(4)->isConnected(), 5000);

        // b and d hang up: their elements are left closing, and the lowest is taken next.
        b.abort();
        d.abort();
        // Both elements must be free before e connects; otherwise the choice of the lower one
        // would not be tested.
        QTRY_VERIFY_WITH_TIMEOUT(!pool.at(2)->isConnected() && !pool.at(4)->isConnected(), 5000);
        QTcpSocket e;
        QVERIFY(connectIdle(e, port));
        QTRY_VERIFY_WITH_TIMEOUT(pool.at(2)->isConnected(), 5000);
        // The bound stays at 4 although that element is free: e was given place 2, and nothing was
        // added or removed.
        QCOMPARE(pool.upperBound(), 4);
        QVERIFY(!pool.at(4)->isConnected());

        // The reused element serves a request like a new one.
        e.write("GET /x.gif HTTP/1.1\r\n\r\n");
        QByteArray got;
        QVERIFY(QTest::qWaitFor(
            [&] {
                got += e.readAll();
                return e.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        got += e.readAll();
        QCOMPARE(got, headFor("image/gif") + "GIF89a");
    }

    void indexExhaustedRefusesAndKeepsServing() {
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        // Allows elements 1 and 2, which a and b then fill.
        server->setIndexLimit(2);
        QTcpSocket a, b;
        QVERIFY(connectIdle(a, port));
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 1, 5000);
        QVERIFY(connectIdle(b, port));
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 2, 5000);

        QTcpSocket refused;
        refused.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        // The kernel completes the connection before the server can refuse it, so refusal shows as
        // a disconnect without any data, not as a failed connect.
        QTRY_COMPARE_WITH_TIMEOUT(refused.state(), QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(refused.readAll(), QByteArray());
        QCOMPARE(server->WebWinsock().upperBound(), 2);
        QCOMPARE(establishedElements(*server), 2);

        a.write("GET /x.gif HTTP/1.1\r\n\r\n");
        QByteArray got;
        QVERIFY(QTest::qWaitFor(
            [&] {
                got += a.readAll();
                return a.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        got += a.readAll();
        QCOMPARE(got, headFor("image/gif") + "GIF89a");
        // The answer to a ended its connection, so its place is free again and b holds the other.
        // The curl request below can only be served from that freed place.
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 1, 5000);
        const CurlResult r = curl(QStringLiteral("/x.gif"), port);
        QCOMPARE(r.output, headFor("image/gif") + "GIF89a");
    }

    void pauseKeepsOpenConnections() {
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        QTcpSocket open;
        QVERIFY(connectIdle(open, port));
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 1, 5000);
        server->closeListener();
        // Exit code 7 is curl's "failed to connect": the port is closed to new peers while the
        // earlier connection remains.
        QCOMPARE(curl(QStringLiteral("/x.gif"), port).exitCode, 7);

        open.write("GET /images/area.jpg HTTP/1.1\r\n\r\n");
        QByteArray got;
        QVERIFY(QTest::qWaitFor(
            [&] {
                got += open.readAll();
                return open.state() == QAbstractSocket::UnconnectedState;
            },
            5000));
        got += open.readAll();
        QCOMPARE(got, headFor("image/jpeg") + webtest::pictureBytes(1000));

        // Start again: the same port listens again.
        QString error;
        // The settings are shared between servers, so the port is set again just before listen
        // reads it.
        m_settings.webPort = qint16(quint16(port));
        const bool listening = server->listen(&error);
        QVERIFY2(listening, qPrintable(error));
        QCOMPARE(curl(QStringLiteral("/x.gif"), port).output, headFor("image/gif") + "GIF89a");
    }

    void stopClosesEverything() {
        int port = 0;
        auto server = makeServer(&port);
        QVERIFY(server);
        QTcpSocket a, b;
        QVERIFY(connectIdle(a, port));
        QVERIFY(connectIdle(b, port));
        QTRY_COMPARE_WITH_TIMEOUT(establishedElements(*server), 2, 5000);
        server->closeAll();
        // Checked without handling events in between: the elements must be closed when closeAll
        // returns. The peers learn of it later, through the loop, so their states are waited for.
        QCOMPARE(establishedElements(*server), 0);
        // Element 0 is the listener, which has to be closed along with the peers' elements.
        QCOMPARE(server->WebWinsock().at(0)->state(), int(korvel::net::StateClosed));
        QTRY_COMPARE_WITH_TIMEOUT(a.state(), QAbstractSocket::UnconnectedState, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(b.state(), QAbstractSocket::UnconnectedState, 5000);
        QCOMPARE(curl(QStringLiteral("/x.gif"), port).exitCode, 7);
    }

    // A peer that asks for a large file and does not read holds one piece of it in the server's queue,
    // not the file; once it reads, it gets the whole file, byte for byte.
    void largeFileGoesOutInPieces() {
        const QByteArray big = webtest::pictureBytes(24 * 1024 * 1024);
        QVERIFY(webtest::writeFile(m_dir.filePath(QStringLiteral("web/big.jpg")), big));
        QTcpSocket peer;
        peer.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        // Qt stops reading from the socket once 4096 bytes are waiting. The kernel's buffers then
        // fill up, and the server can send no more until the limit is lifted below.
        peer.setReadBufferSize(4096);
        peer.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        // Works without the event loop, because the kernel completes the connection before the
        // server accepts it.
        QVERIFY(peer.waitForConnected(5000));
        peer.write("GET /big.jpg HTTP/1.1\r\n\r\n");
        peer.flush();
        korvel::net::ConnectionPool& pool = m_server->WebWinsock();
        // Finds the server's end of this connection by its port, since the shared server may still
        // have elements from other tests. Gives null until the server has accepted the peer.
        const auto element = [&]() -> korvel::net::Connection* {
            for (int i = 1; i <= pool.upperBound(); ++i)
                if (pool.at(i)->isConnected() && pool.at(i)->remotePort() == peer.localPort())
                    return pool.at(i);
            return nullptr;
        };
        // The element is tested first because it may not exist yet. Once bytes have gone out, the
        // file is under way and the samples below mean something.
        QTRY_VERIFY(element() && element()->bytesSent() > 0);
        qint64 worst = 0;
        for (int k = 0; k < 30; ++k) {
            QTest::qWait(10);
            // Keeps the largest of 30 samples taken about 10 ms apart, so a queue that was too
            // long for only a moment can still be caught.
            worst = std::max(worst, element()->bytesToSend());
        }
        // One piece of 64 KiB plus 200 bytes of allowance for the head, 65736 in all.
        QVERIFY2(worst <= 64 * 1024 + 200, qPrintable(QString::number(worst)));
        // Less than 12 of the 24 MiB may have left, which shows that the peer is really holding
        // the transfer back.
        QVERIFY2(element()->bytesSent() < big.size() / 2,
                 qPrintable(QString::number(element()->bytesSent())));

        // Zero means no limit, so the socket takes up reading again and the transfer goes on.
        peer.setReadBufferSize(0);
        QByteArray got;
        const QByteArray head = headFor("image/jpeg");
        QElapsedTimer t;
        t.start();
        while (got.size() < head.size() + big.size() && t.elapsed() < 20000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            got += peer.readAll();
        }
        QCOMPARE(got.size(), head.size() + big.size());
        QVERIFY(got == head + big);
        QTRY_COMPARE(peer.state(), QAbstractSocket::UnconnectedState);
    }

    // Peers that never ask, or stop reading in the middle of a file, are closed after the idle limit;
    // the pool serves the next peer as before.
    void idlePeersAreClosed() {
        QVERIFY(webtest::writeFile(m_dir.filePath(QStringLiteral("web/big.jpg")),
                                   webtest::pictureBytes(24 * 1024 * 1024)));
        // Set on the shared server, so it applies to later tests too until it is put back below.
        m_server->setIdleLimit(300);
        QTcpSocket silent;
        silent.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        QVERIFY(silent.waitForConnected(5000));
        QTcpSocket stalled;
        stalled.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
        // Makes this peer stop taking data in the middle of the file, while the first peer never
        // asks at all; both must count as idle.
        stalled.setReadBufferSize(4096);
        stalled.connectToHost(QHostAddress::LocalHost, quint16(m_port));
        QVERIFY(stalled.waitForConnected(5000));
        stalled.write("GET /big.jpg HTTP/1.1\r\n\r\n");
        stalled.flush();
        QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState, 10000);
        // The stalled peer sees the end only once it reads what is buffered for it.
        stalled.setReadBufferSize(0);
        // The comma expression empties the socket before it looks at the state, on every attempt.
        // The data itself is thrown away, as only the closing matters here.
        QTRY_VERIFY_WITH_TIMEOUT((stalled.readAll(), stalled.state() == QAbstractSocket::UnconnectedState),
                                 10000);
        // Put back before the last request, so that curl and the tests after this one get the
        // normal limit.
        m_server->setIdleLimit(WebServer::kIdleLimitMs);
        const CurlResult r = curl(QStringLiteral("/x.gif"));
        QCOMPARE(r.output, headFor("image/gif") + "GIF89a");
    }

    void listenFailureIsReported() {
        // Holds its port until the method ends, so the listen below must find it taken.
        QTcpServer occupier;
        QVERIFY(occupier.listen(QHostAddress::Any, 0));
        const qint16 saved = m_settings.webPort;
        m_settings.webPort = qint16(quint16(occupier.serverPort()));
        WebServer server(*m_reactor, m_settings, *m_db, m_rooms);
        QString error;
        const bool ok = server.listen(&error);
        // Restored before the checks, because a failing check leaves the method and later code
        // would find the occupied port in the shared settings.
        m_settings.webPort = saved;
        QVERIFY(!ok);
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestWebServer)
#include "tst_webserver.moc"
