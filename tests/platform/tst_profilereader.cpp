// The private-profile reader: matching, trimming, quotes, comments and read lengths in bytes.
#include "platform/ini/ProfileReader.h"
#include "platform/text/CodePage.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using korvel::ini::getPrivateProfileString;

// Each test writes a small ini file into a temporary directory and reads one key back through
// getPrivateProfileString, comparing raw bytes. Section and key are passed as QString while the
// value comes back undecoded, so expectations for Chinese text are either spelled as bytes or
// decoded after the read. An absent file, section or key and an empty value all give the same
// empty result. The buffer size passed in counts a terminating zero, so at most one byte less is
// returned.
class TestProfileReader : public QObject {
    Q_OBJECT
private:
    QTemporaryDir m_dir;

    // Fails with qFatal because QVERIFY returns without a value and so cannot be used in a
    // function that returns a string. Rows reuse the same file name; truncating keeps the tail of
    // a longer earlier content out of a shorter one.
    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = m_dir.filePath(name);
        // The QFile is closed by its destructor on return, which flushes the content before the
        // caller hands the path to the reader.
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) qFatal("cannot write %s", qPrintable(path));
        f.write(content);
        return path;
    }

private slots:
    // Every file goes into this directory, so when it could not be created Qt Test skips the test
    // functions after this failure.
    void initTestCase() { QVERIFY(m_dir.isValid()); }

    void lookup_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray basic = "[Data]\r\nPath=C:\\db\\Web.mdb\r\nPassword=abc\r\n[Web]\r\nPort=80\r\n";
        QTest::newRow("plain") << basic << "Web"
                               << "Port" << QByteArray("80");
        QTest::newRow("first section") << basic << "Data"
                                       << "Path" << QByteArray("C:\\db\\Web.mdb");
        QTest::newRow("missing section") << basic << "Other"
                                         << "Port" << QByteArray();
        QTest::newRow("missing key") << basic << "Web"
                                     << "Dataport" << QByteArray();
        QTest::newRow("key of another section") << basic << "Web"
                                                << "Password" << QByteArray();
        QTest::newRow("case-insensitive") << basic << "wEB"
                                          << "pORT" << QByteArray("80");
        // The last line has no line end at all, and its key must still be found.
        QTest::newRow("lf only") << QByteArray("[Web]\nPort=81\nDataport=82") << "web"
                                 << "dataport" << QByteArray("82");
        // Blanks are dropped in four places: around the brackets, inside them, around the key and
        // around the value.
        QTest::newRow("blanks") << QByteArray("  [  Web \t]  \r\n \t Port \t=  8080 \t \r\n") << "Web"
                                << "Port" << QByteArray("8080");
        QTest::newRow("blanks inside value kept") << QByteArray("[Web]\nDefaulttitle=  a  b  \n") << "Web"
                                                  << "Defaulttitle" << QByteArray("a  b");
        // The first Port matches and ends the search although its value is empty; the 9 below is
        // not a fallback.
        QTest::newRow("empty value") << QByteArray("[Web]\nPort=\nPort=9\n") << "Web"
                                     << "Port" << QByteArray();
        QTest::newRow("double quotes") << QByteArray("[Web]\nWwwroot=\" /srv/www/ \"\n") << "Web"
                                       << "Wwwroot" << QByteArray(" /srv/www/ ");
        QTest::newRow("single quotes") << QByteArray("[Web]\nWwwroot='x'\n") << "Web"
                                       << "Wwwroot" << QByteArray("x");
        // Just the outer pair is removed: of two quotes on each side, one on each side stays.
        QTest::newRow("one pair only") << QByteArray("[Web]\nK=\"\"x\"\"\n") << "Web"
                                       << "K" << QByteArray("\"x\"");
        QTest::newRow("unmatched quotes") << QByteArray("[Web]\nK=\"x'\n") << "Web"
                                          << "K" << QByteArray("\"x'");
        // A single character cannot be both the opening and the closing quote, so it is kept as
        // the value.
        QTest::newRow("lone quote") << QByteArray("[Web]\nK=\"\n") << "Web"
                                    << "K" << QByteArray("\"");
        // The second comment is indented, so leading blanks have to be skipped before the
        // semicolon is looked for.
        QTest::newRow("comment") << QByteArray("[Web]\n;Port=1\n  ; Port=2\nPort=3\n") << "Web"
                                 << "Port" << QByteArray("3");
        QTest::newRow("commented section") << QByteArray(";[Web]\nPort=1\n[Web]\nPort=2\n") << "Web"
                                           << "Port" << QByteArray("2");
        // Neither "Port" nor "Port 5" counts as an entry; taking the first as a key with no value
        // would end the search with an empty result.
        QTest::newRow("line without equals") << QByteArray("[Web]\nPort\nPort 5\nPort=6\n") << "Web"
                                             << "Port" << QByteArray("6");
        QTest::newRow("first key wins") << QByteArray("[Web]\nPort=1\nport=2\n") << "Web"
                                        << "Port" << QByteArray("1");
        // The first section named Web settles the lookup. Port is missing there, and the later
        // [web] is not searched for it.
        QTest::newRow("first section wins") << QByteArray("[Web]\nA=1\n[Data]\n[web]\nPort=2\n") << "Web"
                                            << "Port" << QByteArray();
        QTest::newRow("first section value") << QByteArray("[Web]\nPort=1\n[WEB]\nPort=2\n") << "Web"
                                             << "Port" << QByteArray("1");
        QTest::newRow("equals in value") << QByteArray("[Data]\nPath=a=b\n") << "Data"
                                         << "Path" << QByteArray("a=b");
        QTest::newRow("key before any section") << QByteArray("Port=1\n[Web]\n") << "Web"
                                                << "Port" << QByteArray();
        // If the three mark bytes were kept, the first line would not start with a bracket and the
        // section would be missed.
        QTest::newRow("utf-8 bom") << QByteArray("\xEF\xBB\xBF[Web]\nPort=80\n") << "Web"
                                   << "Port" << QByteArray("80");
        // The length is given because the constructor would otherwise stop at the zero byte. 20
        // covers the 19 characters written and the literal's own terminator. The value ends at the
        // zero, so "junk" is not returned.
        QTest::newRow("zero byte in value") << QByteArray("[Web]\nPort=80\0junk\n", 20) << "Web"
                                            << "Port" << QByteArray("80");
        // "页" is 0xD2 0xB3 and "]" (0x5D) is a legal trail byte: names are read character by character.
        QTest::newRow("chinese section") << QByteArray("[\xD2\xB3\xC3\xE6]\n\xC3\xFB=\xD6\xD0\n") << "页面"
                                         << "名" << QByteArray("\xD6\xD0");
        // A search for the bracket byte by byte would end the name at 0x5D, in the middle of the
        // character, and leave a lone lead byte that matches nothing.
        QTest::newRow("trail byte like bracket")
            << QByteArray("[\xB0\x5D]\nK=v\n") << QString(QChar(0x7669)) << "K" << QByteArray("v");
        QTest::newRow("empty file") << QByteArray() << "Web"
                                    << "Port" << QByteArray();
    }
    void lookup() {
        QFETCH(QByteArray, content);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QByteArray, expected);
        const QString path = writeFile(QStringLiteral("lookup.ini"), content);
        QCOMPARE(getPrivateProfileString(section, key, 128, path), expected);
    }

    void missingFile() {
        QCOMPARE(getPrivateProfileString("Web", "Port", 20, m_dir.filePath("nope.ini")), QByteArray());
        // The path of an existing directory, which cannot be read as a file, gives the same empty
        // result as a missing one.
        QCOMPARE(getPrivateProfileString("Web", "Port", 20, m_dir.path()), QByteArray());
        QCOMPARE(getPrivateProfileString("Web", "Port", 20, QString()), QByteArray());
    }

    // The rows pin the limit of bufferBytes - 1: 20 returns 19 bytes, 2 returns one, and 1 has
    // room for the terminator alone. Zero and negative sizes must give an empty result too, and
    // not be used as a length.
    void bufferLengths_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("bufferBytes");
        QTest::addColumn<QByteArray>("expected");
        const QByteArray ip = "192.168.100.200.abcdefgh"; // 24 bytes
        QTest::newRow("20 cuts to 19") << ip << 20 << ip.left(19);
        QTest::newRow("40 fits") << ip << 40 << ip;
        // Holds 200 bytes, well over the 128 byte buffer, so the cut is certain to happen.
        QByteArray long128(200, 'x');
        QTest::newRow("128 cuts to 127") << long128 << 128 << long128.left(127);
        QTest::newRow("exactly 19 of 20") << ip.left(19) << 20 << ip.left(19);
        QTest::newRow("buffer 2") << ip << 2 << ip.left(1);
        QTest::newRow("buffer 1") << ip << 1 << QByteArray();
        QTest::newRow("buffer 0") << ip << 0 << QByteArray();
        QTest::newRow("buffer negative") << ip << -3 << QByteArray();
        // The cut comes after quotes and blanks are removed.
        QTest::newRow("quoted") << QByteArray("\"abcdefghijklmnopqrstuvwxyz\"") << 20
                                << QByteArray("abcdefghijklmnopqrs");
    }
    void bufferLengths() {
        QFETCH(QByteArray, value);
        QFETCH(int, bufferBytes);
        QFETCH(QByteArray, expected);
        const QString path = writeFile(QStringLiteral("len.ini"), "[Web]\r\nV=" + value + "\r\n");
        QCOMPARE(getPrivateProfileString("web", "v", bufferBytes, path), expected);
    }

    // A Chinese page title longer than 39 bytes keeps whole characters only and nothing after them.
    void chineseTitleCut_data() {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("expected");
        // These are 22 characters of two bytes each in the code page, 44 bytes in all, so a 40
        // byte buffer has to cut them.
        const QString twenty = QStringLiteral("欢迎来到语音聊天室请进入房间和朋友们一起聊天");
        QVERIFY(twenty.size() > 20);
        // 39 bytes hold 19 characters in 38 bytes; the 39th byte would be half of the twentieth
        // character and is dropped.
        QTest::newRow("even start") << twenty << twenty.left(19);
        // The one-byte A shifts the pairs: 1 + 19 * 2 = 39 fills the room exactly, so nothing is
        // dropped beyond the cut.
        QTest::newRow("odd start") << (QStringLiteral("A") + twenty)
                                   << (QStringLiteral("A") + twenty.left(19));
        QTest::newRow("short") << QStringLiteral("聊天室") << QStringLiteral("聊天室");
    }
    void chineseTitleCut() {
        QFETCH(QString, title);
        QFETCH(QString, expected);
        const QString path = writeFile(QStringLiteral("title.ini"),
                                       "[Web]\r\nDefaulttitle=" + korvel::text::encode(title) + "\r\n");
        const QByteArray got = getPrivateProfileString("Web", "Defaulttitle", 40, path);
        QVERIFY(got.size() <= 39);
        // The half character must be removed and not overwritten with a zero byte.
        QVERIFY(!got.contains('\0'));
        // With LoneLead::Fail a split character gives no value, so the substitute text appears in
        // the comparison and shows the cause.
        QCOMPARE(korvel::text::bytes2BSTR(got, korvel::text::LoneLead::Fail).value_or("<lone lead>"),
                 expected);
        QCOMPARE(korvel::text::decode(got), expected);
    }

    // Binary content must neither crash nor hang; whatever comes back respects the buffer.
    void binaryJunk() {
        QByteArray junk;
        // The unsigned product wraps modulo 2^32 and its top byte is taken, so the bytes look
        // random but are the same on every run; i = 1 gives 0x9E.
        for (int i = 0; i < 65536; ++i)
            junk.append(char((i * 2654435761u) >> 24));
        junk.append("\n[Web]\nPort=77\n");
        const QString path = writeFile(QStringLiteral("junk.ini"), junk);
        QCOMPARE(getPrivateProfileString("Web", "Port", 20, path), QByteArray("77"));
        // The junk might happen to contain such a section and key, so just the length is checked,
        // not the content.
        QVERIFY(getPrivateProfileString("x", "y", 20, path).size() <= 19);
    }
};

QTEST_GUILESS_MAIN(TestProfileReader)
#include "tst_profilereader.moc"
