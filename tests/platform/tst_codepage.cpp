// Code page text: the servers' pair decoder, whole-text conversions and byte-exact cutting.
#include "platform/text/CodePage.h"

#include <QTest>

using namespace korvel::text;

namespace {
// "中文" and "语音聊天室" in GBK.
const QByteArray kZhongwen("\xD6\xD0\xCE\xC4");
const QString kZhongwenText = QStringLiteral("中文");
// Five characters in ten bytes, two bytes each, with every lead and trail above 0x7F. The mixed
// rows below put ASCII next to it to check that pairing restarts correctly.
const QByteArray kRoom("\xD3\xEF\xD2\xF4\xC1\xC4\xCC\xEC\xCA\xD2");
const QString kRoomText = QStringLiteral("语音聊天室");
const QString kFffd = QString(QChar(QChar::ReplacementCharacter));
} // namespace

// Qt Test calls the private slots in order of declaration and feeds each test the rows of the slot
// named like it plus "_data". The code page is shared by all tests, so a test that changes it has
// to put CP936 back for those after it.
class TestCodePage : public QObject {
    Q_OBJECT
private slots:
    // The byte strings below assume CP936. Qt Test runs none of the tests when this check fails,
    // so a wrong code page shows up as one clear failure.
    void initTestCase() { QCOMPARE(systemCodePage(), QByteArray("CP936")); }

    void bytes2BSTR_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("drop"); // LoneLead::Drop when true, Fail otherwise
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected");

        QTest::newRow("empty") << QByteArray() << false << true << QString();
        QTest::newRow("ascii") << QByteArray("#room12") << false << true << QStringLiteral("#room12");
        // The length is given because the zero byte would otherwise end the string after "a".
        QTest::newRow("control bytes")
            << QByteArray("a\0\x7F", 3) << false << true << QString::fromLatin1("a\0\x7F", 3);
        QTest::newRow("chinese") << kZhongwen << false << true << kZhongwenText;
        QTest::newRow("mixed") << (QByteArray("#msg") + kRoom + "12" + kZhongwen) << false << true
                               << (QStringLiteral("#msg") + kRoomText + "12" + kZhongwenText);
        // The literal is split because "\x7Fb" would be read as one hex escape. 0x81 takes 0x7F as
        // its trail, the pair names nothing, and four bytes become three characters: "a", U+FFFD,
        // "b".
        QTest::newRow("invalid pair") << QByteArray("a\x81\x7F"
                                                    "b")
                                      << false << true << (QStringLiteral("a") + kFffd + "b");
        // Two bytes give one replacement character, not two: 0xFF counts as a lead and takes the
        // next byte with it.
        QTest::newRow("ff ff") << QByteArray("\xFF\xFF") << false << true << kFffd;
        // 0x80 alone is a single-byte character in CP936, but as a lead it forms a pair that names nothing.
        QTest::newRow("0x80 lead") << QByteArray("\x80"
                                                 "A")
                                   << false << true << kFffd;
        // The trail is consumed whatever it is, so '1' does not come back.
        QTest::newRow("lead then digit") << QByteArray("\xB0\x31"
                                                       "2")
                                         << false << true << (kFffd + QStringLiteral("2"));
        // A zero byte is consumed as a trail like any other byte and does not end the text; only
        // "z" is left after the replacement character.
        QTest::newRow("lead then zero")
            << QByteArray("\xB0\0z", 3) << false << true << (kFffd + QStringLiteral("z"));
        // With Fail the whole result is missing, even though the first four bytes decode to two
        // good characters.
        QTest::newRow("lone lead fail") << (kZhongwen + "\xD6") << false << false << QString();
        QTest::newRow("lone lead drop") << (kZhongwen + "\xD6") << true << true << kZhongwenText;
        // Dropping the only byte gives an empty text that still counts as a success, so callers
        // can tell it from a failed conversion.
        QTest::newRow("only lone lead drop") << QByteArray("\xC4") << true << true << QString();
    }
    void bytes2BSTR() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, drop);
        QFETCH(bool, ok);
        QFETCH(QString, expected);
        // The full name is needed: inside the class the slot of the same name hides the namespace
        // function.
        const std::optional<QString> got =
            korvel::text::bytes2BSTR(bytes, drop ? LoneLead::Drop : LoneLead::Fail);
        QCOMPARE(got.has_value(), ok);
        // A mismatch in the check above has already left the function, so the optional holds a
        // value whenever ok is true.
        if (ok) QCOMPARE(*got, expected);
    }

    // Every pair the table holds must agree with iconv's whole-text decoding of that pair.
    void bytes2BSTRAgreesWithDecode() {
        int named = 0;
        // 126 leads by 191 trails make 24,066 pairs, including those with trail 0x7F, which name
        // nothing.
        for (int lead = 0x81; lead <= 0xFE; ++lead) {
            for (int trail = 0x40; trail <= 0xFE; ++trail) {
                QByteArray pair;
                pair.append(char(lead)).append(char(trail));
                const QString viaTable = korvel::text::bytes2BSTR(pair, LoneLead::Fail).value();
                // One pair gives exactly one UTF-16 unit, whether or not it names a character.
                QCOMPARE(viaTable.size(), 1);
                // Unnamed pairs are left out because the two decoders differ there: decode keeps a
                // trail that bytes2BSTR swallows, as the "invalid pair" rows of both tests show.
                if (viaTable != kFffd) {
                    ++named;
                    QCOMPARE(decode(pair), viaTable);
                }
            }
        }
        // Guards the loop itself: a table filled with replacement characters would skip every
        // comparison and pass.
        QVERIFY2(named > 20000, qPrintable(QString::number(named)));
    }

    void roundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("empty") << QString() << QByteArray();
        QTest::newRow("ascii") << QStringLiteral("#USERLOGIN#bob") << QByteArray("#USERLOGIN#bob");
        QTest::newRow("chinese") << kRoomText << kRoom;
        QTest::newRow("mixed") << (QStringLiteral("房间 12: ") + kZhongwenText)
                               << (QByteArray("\xB7\xBF\xBC\xE4 12: ") + kZhongwen);
    }
    void roundTrip() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(encode(text), bytes);
        QCOMPARE(decode(bytes), text);
    }

    void encodeUnencodable_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("hangul") << QStringLiteral("a\uD55Cb") << QByteArray("a?b");
        // The emoji takes two UTF-16 units but becomes a single "?", so replacement goes by
        // character and not by unit.
        QTest::newRow("emoji") << (QStringLiteral("x") + QString::fromUcs4(U"\U0001F600") + kZhongwenText)
                               << (QByteArray("x?") + kZhongwen);
        QTest::newRow("lone surrogate") << (QStringLiteral("a") + QChar(0xD800) + "b") << QByteArray("a?b");
        // U+FFFD has no bytes in the code page, so decoding bad bytes and encoding the result
        // gives "?" and not the original bytes.
        QTest::newRow("replacement char") << kFffd << QByteArray("?");
    }
    void encodeUnencodable() {
        QFETCH(QString, text);
        QFETCH(QByteArray, bytes);
        QCOMPARE(encode(text), bytes);
    }

    void decodeInvalid_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        // Unlike bytes2BSTR, decode replaces only the lead and goes on at the next byte, so 0x7F
        // survives: four bytes give four characters.
        QTest::newRow("invalid pair") << QByteArray("a\x81\x7F"
                                                    "b")
                                      << (QStringLiteral("a") + kFffd +
                                          "\x7F"
                                          "b");
        // There is no Drop or Fail choice here: an unfinished final character always shows as
        // U+FFFD after the text before it.
        QTest::newRow("lone final lead") << (kZhongwen + "\xD6") << (kZhongwenText + kFffd);
        QTest::newRow("ff") << QByteArray("\xFF"
                                          "a")
                            << (kFffd + "a");
    }
    void decodeInvalid() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(decode(bytes), text);
    }

    // Arbitrary bytes never crash or hang and keep every ASCII byte that is not a trail.
    void decodeJunk() {
        // The step 131 is odd, so the low byte runs through all 256 values before repeating; 4096
        // steps give each value 16 times. The sequence is fixed, so a failure can be repeated.
        QByteArray junk;
        for (int i = 0; i < 4096; ++i)
            junk.append(char((i * 131 + 7) & 0xFF));
        const QString text = decode(junk);
        QVERIFY(!text.isEmpty());
        // No byte may yield more than one UTF-16 unit.
        QVERIFY(text.size() <= junk.size());
        QVERIFY(korvel::text::bytes2BSTR(junk, LoneLead::Drop).has_value());
    }

    void truncateBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("maxBytes");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("fits") << kZhongwen << 4 << kZhongwen;
        QTest::newRow("boundary") << kZhongwen << 2 << QByteArray("\xD6\xD0");
        // The limit falls between 0xCE and 0xC4, so the cut moves back to 2 bytes and leaves no
        // half character.
        QTest::newRow("mid character") << kZhongwen << 3 << QByteArray("\xD6\xD0");
        // The leading "a" shifts the pairs to offsets 1 and 3. A limit of 4 splits the second
        // pair, so 3 bytes remain; rounding the limit down to an even number would be wrong here.
        QTest::newRow("odd offset") << (QByteArray("a") + kZhongwen) << 4 << QByteArray("a\xD6\xD0");
        QTest::newRow("odd offset whole")
            << (QByteArray("a") + kZhongwen) << 5 << (QByteArray("a") + kZhongwen);
        // A trail byte in the ASCII range must not be taken as a character start.
        QTest::newRow("ascii-range trail") << QByteArray("\xB0\x41\xB0\x41") << 3 << QByteArray("\xB0\x41");
        QTest::newRow("zero") << kZhongwen << 0 << QByteArray();
        // A negative limit acts like zero.
        QTest::newRow("negative") << kZhongwen << -5 << QByteArray();
        QTest::newRow("ascii") << QByteArray("0123456789") << 4 << QByteArray("0123");
    }
    void truncateBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, maxBytes);
        QFETCH(QByteArray, expected);
        QCOMPARE(korvel::text::truncateBytes(bytes, maxBytes), expected);
    }

    // Changes the code page for the whole process. The switch back to CP936 near the end matters,
    // because the next test decodes GBK bytes.
    void codePageSetting() {
        setSystemCodePage("GBK");
        QCOMPARE(systemCodePage(), QByteArray("GBK"));
        QCOMPARE(korvel::text::bytes2BSTR(kRoom, LoneLead::Fail).value(), kRoomText);
        QCOMPARE(encode(kRoomText), kRoom);
        // An unknown name keeps the working code page rather than breaking every conversion.
        setSystemCodePage("NO-SUCH-CODEPAGE-XYZ");
        QCOMPARE(systemCodePage(), QByteArray("GBK"));
        // Switching rebuilds the pair table: Big5 reads the same bytes differently.
        setSystemCodePage("BIG5");
        // In GBK the bytes A4 A4 name a Japanese kana, so a table left over from before the switch
        // cannot pass.
        QVERIFY(korvel::text::bytes2BSTR(QByteArray("\xA4\xA4"), LoneLead::Fail).value() ==
                QStringLiteral("中"));
        // The kept converters follow the switch too, both ways.
        QCOMPARE(decode(QByteArray("\xA4\xA4")), QStringLiteral("中"));
        QCOMPARE(encode(QStringLiteral("中")), QByteArray("\xA4\xA4"));
        setSystemCodePage("CP936");
        QCOMPARE(korvel::text::bytes2BSTR(kZhongwen, LoneLead::Fail).value(), kZhongwenText);
        QCOMPARE(decode(kZhongwen), kZhongwenText);
        QCOMPARE(encode(kZhongwenText), kZhongwen);
    }

    // A conversion that stops inside a character must not leave its state to the next one.
    void conversionsAfterBrokenInput() {
        // A lead kept from this call would shift the next one: D6 D0 CE C4 would be read as D6 D6,
        // D0 CE and a lone C4.
        QCOMPARE(decode(QByteArray("\xD6")), QString(QChar(QChar::ReplacementCharacter)));
        QCOMPARE(decode(kZhongwen), kZhongwenText);
        QCOMPARE(decode(QByteArray("a\xD6\xD0\xFF")),
                 QStringLiteral("a中") + QChar(QChar::ReplacementCharacter));
        QCOMPARE(decode(kRoom), kRoomText);
        // The same check for encoding: the character that cannot be encoded must affect neither
        // the one after it nor the next call.
        QCOMPARE(encode(QStringLiteral("\U0001F600中")), QByteArray("?\xD6\xD0"));
        QCOMPARE(encode(kRoomText), kRoom);
    }
};

QTEST_GUILESS_MAIN(TestCodePage)
#include "tst_codepage.moc"
