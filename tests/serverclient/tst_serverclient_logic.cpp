// The control's text rules without sockets: connection text, server commands, login text.
#include "serverclient/ConnectionText.h"
#include "serverclient/ServerCommand.h"

#include <QtTest>

using namespace korvel::serverclient;
using R = ConnectionText::Result;
// The result goes through QVariant on its way from addColumn to QFETCH, so the type is registered
// here, at global scope as the macro needs.
Q_DECLARE_METATYPE(ConnectionText::Result)
Q_DECLARE_METATYPE(ServerCommand::Kind)

class TestServerClientLogic : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs a slot ending in _data first, as the table for the slot of the same name, which
    // then runs once per row; renaming one without the other breaks the pair.
    void connectionText_data();
    void connectionText();
    void serverCommand_data();
    void serverCommand();
    void loginText();
};

void TestServerClientLogic::connectionText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<ConnectionText::Result>("result");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("hostError");
    QTest::newRow("four fields") << "小王#127.0.0.1#701#5" << R::Ok << 701 << 0;
    QTest::newRow("extra fields ignored") << "u#h#701#5#x#y" << R::Ok << 701 << 0;
    QTest::newRow("blanks around port") << "u#h# 701 #5" << R::Ok << 701 << 0;
    QTest::newRow("largest port") << "u#h#32767#5" << R::Ok << 32767 << 0;
    // In rows that are not Ok the port is a filler: the test compares it for Ok alone.
    QTest::newRow("three fields") << "u#h#701" << R::TooFewFields << 0 << 9;
    QTest::newRow("no separator") << "whatever" << R::TooFewFields << 0 << 9;
    QTest::newRow("empty text") << "" << R::TooFewFields << 0 << 9;
    // An empty field is refused too, but with host error 0, so the host gets neither number nor
    // text.
    QTest::newRow("empty host") << "u##701#5" << R::EmptyField << 0 << 0;
    QTest::newRow("empty user") << "#h#701#5" << R::EmptyField << 0 << 0;
    QTest::newRow("empty room") << "u#h#701#" << R::EmptyField << 0 << 0;
    // Pins the order of checks: were the number tested first, the empty port would give 13.
    QTest::newRow("empty port before number check") << "u#h##5" << R::EmptyField << 0 << 0;
    QTest::newRow("port not a number") << "u#h#abc#5" << R::PortNotNumber << 0 << 13;
    QTest::newRow("port with letters") << "u#h#70a#5" << R::PortNotNumber << 0 << 13;
    QTest::newRow("port above 32767") << "u#h#32768#5" << R::PortOverflow << 0 << 6;
    // Twenty digits exceed even 64 bits, yet the text must still count as overflow (6), not as no
    // number (13).
    QTest::newRow("huge port") << "u#h#99999999999999999999#5" << R::PortOverflow << 0 << 6;
}

void TestServerClientLogic::connectionText() {
    QFETCH(QString, text);
    QFETCH(ConnectionText::Result, result);
    QFETCH(int, port);
    QFETCH(int, hostError);
    const ConnectionText c = ConnectionText::parse(text);
    QCOMPARE(c.result, result);
    if (result == R::Ok) QCOMPARE(c.port, port);
    QCOMPARE(hostErrorNumber(c.result), hostError);
    // Number and text go together: the text is empty exactly when the number is 0.
    QCOMPARE(hostErrorText(c.result).isEmpty(), hostError == 0);
}

void TestServerClientLogic::serverCommand_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<ServerCommand::Kind>("kind");
    QTest::addColumn<QString>("rest");
    using K = ServerCommand::Kind;
    QTest::newRow("message") << "#MSG#你好" << K::Message << "你好";
    QTest::newRow("message with #") << "#MSG#a#b#" << K::Message << "a#b#";
    QTest::newRow("empty message") << "#MSG#" << K::Message << "";
    QTest::newRow("broadcast") << "#BC#全体注意" << K::Broadcast << "全体注意";
    QTest::newRow("grant") << "#TALK#" << K::Talk << "";
    QTest::newRow("close mic") << "#CLOSEMIC#" << K::CloseMic << "";
    QTest::newRow("lower case") << "#talk#" << K::Other << "";
    // The rows fit a search for # that starts at the second character: here it finds the one at
    // index 1 and leaves "TALK#", while "#TALK" has none there and stays whole.
    QTest::newRow("leading blank") << " #TALK#" << K::Other << "TALK#";
    QTest::newRow("no second #") << "#TALK" << K::Other << "#TALK";
    QTest::newRow("lone #") << "#" << K::Other << "#";
    QTest::newRow("empty") << "" << K::Other << "";
    QTest::newRow("unknown word") << "#KICK#x" << K::Other << "x";
}

void TestServerClientLogic::serverCommand() {
    QFETCH(QString, text);
    QFETCH(ServerCommand::Kind, kind);
    QFETCH(QString, rest);
    const ServerCommand c = ServerCommand::parse(text);
    QCOMPARE(c.kind, kind);
    QCOMPARE(c.rest, rest);
}

void TestServerClientLogic::loginText() {
    // Qualified because inside this slot the plain name finds the slot itself, which takes no
    // arguments.
    QCOMPARE(korvel::serverclient::loginText(QStringLiteral("小王"), QStringLiteral("10.0.0.2"),
                                             QStringLiteral("40123"), QStringLiteral("5")),
             QStringLiteral("#USERLOGIN#小王#10.0.0.2#40123#5"));
    QCOMPARE(userTalkText(1), QStringLiteral("#USERTALK#1"));
    QCOMPARE(userTalkText(0), QStringLiteral("#USERTALK#0"));
}

// Guiless runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestServerClientLogic)
#include "tst_serverclient_logic.moc"
