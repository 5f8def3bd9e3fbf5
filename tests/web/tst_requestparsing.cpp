// The request parsing tables: requested file, named parameter, and decoding, character for character.
#include "newserver/web/RequestParsing.h"
#include "platform/text/CodePage.h"

#include <QTest>

using namespace korvel::roomhost;

// Runs the request parsing functions on fixed texts, without a socket or a server. A method ending
// in _data fills a table, and QTest calls the method of the same name without that ending once for
// every row. The rows are independent of each other; what they share is the system code page,
// which is set once before the first table and decides how escaped bytes become characters. File
// names are checked in both forms, relative and full, from the same row.
class TestRequestParsing : public QObject {
    Q_OBJECT
private slots:
    // The decoding tables expect double-byte results such as D6 D0 giving one letter, so the code
    // page has to be fixed before a row runs.
    void initTestCase() { korvel::text::setSystemCodePage("CP936"); }

    void requestFile_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("defaultPage");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("full");
        const QString idx = QStringLiteral("index.htm");
        // Covers requests that parse, with the failing flag fixed to false; the failing row is
        // therefore written out in full at the end of the table.
        auto row = [&](const char* tag, const QString& req, const QString& rel, const QString& full,
                       const QString& def = QStringLiteral("index.htm")) {
            QTest::newRow(tag) << req << def << false << rel << full;
        };
        // The target /room.htm?id=12 loses its first character and everything from the question
        // mark on, which leaves room.htm.
        row("query cut", "GET /room.htm?id=12 HTTP/1.1\r\n\r\n", "room.htm", "c:\\web\\room.htm");
        row("root", "GET / HTTP/1.1\r\n\r\n", idx, "c:\\web\\index.htm");
        row("folder", "GET /images/area.jpg HTTP/1.1\r\n\r\n", "images\\area.jpg",
            "c:\\web\\images\\area.jpg");
        row("lower case", "GET /Main.HTM?ID=7 HTTP/1.1\r\n\r\n", "main.htm", "c:\\web\\main.htm");
        row("four letter extension", "GET /index.html HTTP/1.1\r\n\r\n", idx, "c:\\web\\index.htm");
        row("sub folder default", "GET /sub/ HTTP/1.1\r\n\r\n", idx, "c:\\web\\index.htm");
        // With fewer than two blanks there is no target. That is not a failure: both forms come
        // back as empty strings, without even the root in front.
        row("no second blank", "GET /x.htm\r\n", "", "");
        row("one blank only", "GET /x.htm", "", "");
        row("no blank", "GET", "", "");
        row("short name", "GET /a HTTP/1.1", idx, "c:\\web\\index.htm");
        // Together with the next row this marks the length limit: four characters after the
        // dropped one still count as a file name, three give the default page.
        row("exactly four", "GET /.htm HTTP/1.1", ".htm", "c:\\web\\.htm");
        row("three characters", "GET /htm HTTP/1.1", idx, "c:\\web\\index.htm");
        // The query is cut first, so only "a" is left when the name is judged, and the default
        // page is used.
        row("question before extension", "GET /a?b.htm HTTP/1.1", idx, "c:\\web\\index.htm");
        row("backslash kept", "GET /a\\B.JPG HTTP/1.1", "a\\b.jpg", "c:\\web\\a\\b.jpg");
        // Escapes stay as text in a file name; they are only lower-cased, and the slash after them
        // becomes a backslash.
        row("not percent decoded", "GET /%2E%2E/x.htm HTTP/1.1", "%2e%2e\\x.htm", "c:\\web\\%2e%2e\\x.htm");
        row("plus kept", "GET /a+b.htm HTTP/1.1", "a+b.htm", "c:\\web\\a+b.htm");
        row("first character dropped whatever it is", "GET xroom.htm HTTP/1.1", "room.htm",
            "c:\\web\\room.htm");
        row("empty target", "GET / HTTP/1.1", idx, "c:\\web\\index.htm");
        row("default page as configured", "GET / HTTP/1.1", "start.html", "c:\\web\\start.html",
            QStringLiteral("Start.HTML"));
        // With no default page the relative name is empty and the full one is just the root.
        row("empty default page", "GET / HTTP/1.1", "", "c:\\web\\", QString());
        // Settings take "/" as well as "\\" between folders.
        row("default page with slash", "GET / HTTP/1.1", "sub\\room.htm", "c:\\web\\sub\\room.htm",
            QStringLiteral("sub/room.htm"));
        row("default page with backslash", "GET / HTTP/1.1", "sub\\room.htm", "c:\\web\\sub\\room.htm",
            QStringLiteral("sub\\room.htm"));
        // Lower-casing changes .HTM but must leave the full-width capitals in front of it alone.
        row("double-byte letters untouched", QStringLiteral(u"GET /ＡＢ大.HTM HTTP/1.1"),
            QStringLiteral(u"ＡＢ大.htm"), QStringLiteral(u"c:\\web\\ＡＢ大.htm"));
        row("method not examined", "BREW /x.gif anything", "x.gif", "c:\\web\\x.gif");
        // Nothing stands between the first and the second blank. This is the one row where no
        // value comes back at all, as opposed to an empty string.
        QTest::newRow("two blanks in a row")
            << QStringLiteral("GET  /x.htm HTTP/1.1") << idx << true << QString() << QString();
    }
    void requestFile() {
        QFETCH(QString, request);
        QFETCH(QString, defaultPage);
        QFETCH(bool, fails);
        QFETCH(QString, relative);
        QFETCH(QString, full);
        const QString root = QStringLiteral("  C:\\Web\\ ");
        const std::optional<QString> off = GetRequestFile(request, false, root, defaultPage);
        const std::optional<QString> on = GetRequestFile(request, true, root, defaultPage);
        QCOMPARE(!off.has_value(), fails);
        QCOMPARE(!on.has_value(), fails);
        // Both results are empty optionals here, so reading them below would be undefined.
        if (fails) return;
        QCOMPARE(*off, relative);
        QCOMPARE(*on, full);
    }

    void requestValue_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("value");
        const QString head = QStringLiteral(" HTTP/1.1\r\nHost: h\r\n\r\n");
        QTest::newRow("request line") << "GET /room.htm?id=12" + head << "12";
        QTest::newRow("names without case") << "GET /room.htm?ID=7&x=1" + head << "7";
        // The name has to match from the start of a parameter: xid ends in id but must not be
        // taken for it.
        QTest::newRow("second parameter") << "GET /room.htm?xid=5&id=7" + head << "7";
        QTest::newRow("suffix is not the name") << "GET /room.htm?xid=5" + head << "";
        QTest::newRow("empty value") << "GET /room.htm?id=" + head << "";
        QTest::newRow("no equals") << "GET /room.htm?id" + head << "";
        QTest::newRow("form body")
            << QStringLiteral("POST /room.htm HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nid=5") << "5";
        // The request line has no query, so the one in the Referer line is found. The value runs
        // to the next blank and so takes in the line end and "Accept:".
        QTest::newRow("header line query")
            << QStringLiteral("GET /room.htm HTTP/1.1\r\nReferer: http://h/r.htm?id=3\r\nAccept: x\r\n\r\n")
            << QStringLiteral("3\r\nAccept:");
        // The second equals sign in the first parameter keeps the id=3 after it from being found.
        QTest::newRow("equals inside a value") << "GET /room.htm?a=b=c&id=3" + head << "";
        QTest::newRow("plus and escape") << "GET /room.htm?id=a+b%2Bc" + head << "a b+c";
        QTest::newRow("excluded lead") << "GET /room.htm?id=%2F%41" + head << "/A";
        QTest::newRow("double-byte pair") << "GET /room.htm?id=%D6%D0" + head << QStringLiteral(u"中");
        // An undecodable value comes out as an empty string here, while UrlDecode itself reports
        // the same text as a failure.
        QTest::newRow("bad escape") << "GET /room.htm?id=%zz" + head << "";
        QTest::newRow("escape at the end") << "GET /room.htm?id=5%" + head << "";
        QTest::newRow("query wins over body")
            << QStringLiteral("POST /r.htm?id=1 HTTP/1.1\r\n\r\nid=2") << "1";
        QTest::newRow("first match wins") << "GET /r.htm?id=1&id=2" + head << "1";
        QTest::newRow("no query, body is whole text") << QStringLiteral("id=9") << "9";
        // The body starts after the line feed behind x. The last one has nothing after it, so it
        // does not start a body and stays in the value.
        QTest::newRow("final line feed not counted") << QStringLiteral("x\nid=4\n") << "4\n";
        QTest::newRow("nothing") << QString() << "";
    }
    void requestValue() {
        QFETCH(QString, request);
        QFETCH(QString, value);
        QCOMPARE(GetRequestValue(QStringLiteral("id"), request), value);
    }

    void urlDecode_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("output");
        auto ok = [](const char* tag, const QString& in, const QString& out) {
            QTest::newRow(tag) << in << false << out;
        };
        auto bad = [](const char* tag, const QString& in) { QTest::newRow(tag) << in << true << QString(); };
        ok("empty", "", "");
        ok("plus", "a+b", "a b");
        ok("plain escape", "%41", "A");
        ok("escaped plus stays", "a%2Bb", "a+b");
        // A single hex digit is accepted at the very end of the text and gives byte 4; followed by
        // a non-hex character, as in %4g, it fails.
        ok("one digit at the end", "x%4", QStringLiteral("x\x04"));
        // Two escapes in a row may form one double-byte character, but 2F is no lead byte, so
        // these two must stay separate characters.
        ok("excluded slash", "%2F%41", "/A");
        ok("excluded colon", "%3A%41", ":A");
        // Decoding makes one pass: %25 gives a percent sign, and the 41 after it remains text.
        ok("decoded percent not decoded again", "%2541", "%41");
        ok("percent then escape", "%25%41", "%A");
        ok("gbk pair", "%D6%D0", QStringLiteral(u"中"));
        ok("two gbk pairs", "%D6%D0%CE%C4", QStringLiteral(u"中文"));
        ok("lower-case hex", "%d6%d0", QStringLiteral(u"中"));
        ok("letters pair splits", "%41%42", "AB");
        ok("blank pair splits", "%20%41", " A");
        // A lead byte without a second escape becomes the replacement character, and the x after
        // it is kept.
        ok("lone lead byte", "%D6x", QStringLiteral(u"\uFFFDx"));
        ok("text around", "a%D6%D0b", QStringLiteral(u"a中b"));
        bad("not hex", "%zz");
        bad("percent at the end", "5%");
        bad("half hex", "%4g");
        bad("bad trail", "%D6%zz");
    }
    void urlDecode() {
        QFETCH(QString, input);
        QFETCH(bool, fails);
        QFETCH(QString, output);
        const std::optional<QString> decoded = UrlDecode(input);
        QCOMPARE(!decoded.has_value(), fails);
        if (!fails) QCOMPARE(*decoded, output);
    }

    void requestTarget_data() {
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("target");
        QTest::newRow("normal") << "GET /a.htm HTTP/1.1"
                                << "/a.htm";
        // The explicit lengths carry the text past the NUL: 21 characters for the request and 8
        // for the target, which must not end at the NUL.
        QTest::newRow("nul inside") << QString::fromLatin1("GET /a\0b.htm HTTP/1.1", 21)
                                    << QString::fromLatin1("/a\0b.htm", 8);
        QTest::newRow("one blank") << "GET /a.htm"
                                   << "";
    }
    void requestTarget() {
        QFETCH(QString, request);
        QFETCH(QString, target);
        QCOMPARE(RequestTarget(request), target);
    }
};

QTEST_GUILESS_MAIN(TestRequestParsing)
#include "tst_requestparsing.moc"
