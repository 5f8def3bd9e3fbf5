// The bridge between WebSocket clients (standing in for pages) and a real roomhost: joins, room state,
// chat in GBK, audio coded both ways, floor control across kinds, the voice port's refusals, hostile
// peers, and TLS with a certificate made here.
#include "platform/net/Reactor.h"
#include "tests/support/EventPump.h"
#include "tests/support/FreePort.h"
#include "tests/support/Require.h"
#include "tests/support/ServerProcess.h"
#include "tests/support/SmallReceiver.h"
#include "tools/roomvoice/RoomClient.h"
#include "webvoice/BrowserSession.h"
#include "webvoice/MuLaw.h"
#include "webvoice/SpeechDecoder.h"
#include "webvoice/SpeechEncoder.h"
#include "webvoice/WebVoiceBridge.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QProcess>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QWebSocket>
#include <QtTest>
#include <cerrno>
#include <cmath>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel;
using korvel::testsupport::pump;
using webvoice::SessionLimits;
using webvoice::WebVoiceBridge;
using webvoice::WebVoiceOptions;

namespace {

// A page as the bridge sees it: JSON messages and binary audio on one WebSocket.
class Page : public QObject {
public:
    explicit Page(const QUrl& url, const QSslConfiguration* tls = nullptr) {
        if (tls) ws.setSslConfiguration(*tls);
        connect(&ws, &QWebSocket::textMessageReceived, this,
                [this](const QString& t) { messages.append(QJsonDocument::fromJson(t.toUtf8()).object()); });
        connect(&ws, &QWebSocket::binaryMessageReceived, this,
                [this](const QByteArray& b) { audio.append(b); });
        connect(&ws, &QWebSocket::disconnected, this, [this] { closed = true; });
        ws.open(url);
    }
    bool waitOpen() {
        return pump([this] { return ws.state() == QAbstractSocket::ConnectedState || closed; }, 5000) &&
               ws.state() == QAbstractSocket::ConnectedState;
    }
    void send(const QJsonObject& o) { ws.sendTextMessage(QString::fromUtf8(QJsonDocument(o).toJson())); }
    void join(int room) { send({{"type", "join"}, {"room", room}}); }
    // The first message of the type after `from`; an empty object when none came in time.
    QJsonObject waitFor(const QString& type, int timeoutMs = 5000, qsizetype from = 0) {
        QJsonObject found;
        pump(
            [&] {
                for (qsizetype i = from; i < messages.size(); ++i) {
                    if (messages[i].value("type").toString() == type) {
                        found = messages[i];
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    // A state message from `from` on that satisfies pred.
    QJsonObject waitState(const std::function<bool(const QJsonObject&)>& pred, int timeoutMs = 8000,
                          qsizetype from = 0) {
        QJsonObject found;
        pump(
            [&] {
                for (qsizetype i = from; i < messages.size(); ++i) {
                    const QJsonObject& m = messages[i];
                    if (m.value("type").toString() == QLatin1String("state") && pred(m)) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
        return found;
    }
    int index() const {
        for (const QJsonObject& m : messages) {
            if (m.value("type").toString() == QLatin1String("joined")) return m.value("index").toInt();
        }
        return 0;
    }
    QWebSocket ws;
    QList<QJsonObject> messages;
    QList<QByteArray> audio;
    bool closed = false;
};

// A page that joins and then never reads again, on a socket whose kernel receive buffer is made tiny
// before it connects, so what the bridge sends piles up on the bridge's side within seconds. Plain POSIX
// calls, so that nothing reads on its behalf.
class DeafPage {
public:
    DeafPage(int port, int receiveBuffer)
        : m_fd(korvel::testsupport::connectSmallReceiver(port, receiveBuffer)) {}
    ~DeafPage() {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool handshake() {
        return send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
               readUntil("\r\n\r\n") && m_read.startsWith("HTTP/1.1 101");
    }
    // One masked text frame, as a client sends it.
    bool sendText(const QByteArray& text) {
        const char mask[4] = {0x12, 0x34, 0x56, 0x78};
        QByteArray frame;
        frame.append(char(0x81)).append(char(0x80 | text.size())).append(mask, 4);
        for (qsizetype i = 0; i < text.size(); ++i)
            frame.append(char(text[i] ^ mask[i % 4]));
        return text.size() < 126 && send(frame);
    }
    // Reads (while the event loop runs) until `marker` came; the last reads this page does, unless
    // drain() follows.
    bool readUntil(const QByteArray& marker) {
        return pump([&] {
            readAvailable();
            return m_read.contains(marker);
        });
    }
    // Reads everything the bridge left on the way; true when the connection then ended (end of stream or
    // reset).
    bool drain(int timeoutMs) {
        return pump([&] { return readAvailable() <= 0; }, timeoutMs);
    }
    bool isOpen() const { return m_fd >= 0; }
    const QByteArray& read() const { return m_read; }

private:
    bool send(const QByteArray& bytes) {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // > 0 while open (bytes read, or none waiting), 0 at the end of the stream, < 0 on a reset.
    qsizetype readAvailable() {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                m_read.append(buffer, n);
                continue;
            }
            if (n == 0) return 0;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 1 : -1;
        }
    }
    int m_fd = -1;
    QByteArray m_read;
};

bool hasMember(const QJsonObject& state, int index) {
    return state.value("members").toArray().contains(index);
}

std::vector<qint16> tone(int samples, double hz, double amplitude) {
    std::vector<qint16> s(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i)
        s[size_t(i)] =
            qint16(amplitude * std::sin(2 * M_PI * hz * i / 8000.0) * (0.6 + 0.4 * std::sin(i / 700.0)));
    return s;
}

} // namespace

class TestWebVoiceBridge : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void joinShowsTheRoom();
    void chatBothWaysInGbk();
    void chatCannotForgeLinesOrCommands();
    void speechUpIsCodedIntoFrames();
    void speechDownIsDecodedPerConnection();
    void floorAcrossKinds();
    void refusals_data();
    void refusals();
    void serverGoneWhileJoined();
    void hostilePeers_data();
    void hostilePeers();
    void capsPerAddressAndInAll();
    void slowReaderIsCutOff();
    void originAndHandshakeChecks();
    void tlsWithACertificateMadeHere();

private:
    QUrl socketUrl(const WebVoiceBridge& b, const char* scheme = "ws") const {
        return QUrl(QStringLiteral("%1://127.0.0.1:%2/ws").arg(QLatin1String(scheme)).arg(b.port()));
    }
    std::unique_ptr<WebVoiceBridge> makeBridge(WebVoiceOptions o = {}, SessionLimits limits = {}) {
        if (o.voicePort == 0) o.voicePort = m_ports.voice;
        o.port = testsupport::freeLowPort();
        auto b = std::make_unique<WebVoiceBridge>(o, limits);
        QString error;
        if (!b->start(&error)) {
            qWarning() << error;
            return nullptr;
        }
        return b;
    }
    bool startRoomhost();
    roomvoice::RoomClient* peer(int room) {
        auto* c = new roomvoice::RoomClient(*m_reactor, this);
        c->joinRoom(QStringLiteral("127.0.0.1"), m_ports.voice, room);
        m_peers.append(c);
        return c;
    }

    QTemporaryDir m_dir;
    testsupport::RoomhostPorts m_ports;
    std::unique_ptr<QProcess> m_roomhost;
    std::unique_ptr<net::Reactor> m_reactor;
    std::unique_ptr<WebVoiceBridge> m_bridge;
    QList<roomvoice::RoomClient*> m_peers;
};

bool TestWebVoiceBridge::startRoomhost() {
    m_roomhost = std::make_unique<QProcess>();
    m_roomhost->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_roomhost->start(QStringLiteral(KORVEL_BIN_DIR "/roomhost"),
                      {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--headless")});
    return testsupport::waitListening(*m_roomhost, m_ports.voice, 15000,
                                      [this] { m_roomhost->readAllStandardOutput(); });
}

void TestWebVoiceBridge::initTestCase() {
    QVERIFY(m_dir.isValid());
    QCOMPARE(testsupport::prepareRoomhostFolder(m_dir.path(), "[Data]\r\nPassword=\r\n", &m_ports),
             QString());
    QVERIFY(QFile::copy(QStringLiteral(KORVEL_BIN_DIR "/../share/catalogue/Web.mdb"),
                        m_dir.filePath("DataBase/Web.mdb")));
    QVERIFY2(startRoomhost(), "roomhost did not start");
    m_reactor = std::make_unique<net::Reactor>();
}

void TestWebVoiceBridge::cleanupTestCase() {
    if (m_roomhost) testsupport::terminate(*m_roomhost);
}

void TestWebVoiceBridge::init() {
    if (m_roomhost->state() != QProcess::Running) QVERIFY(startRoomhost());
    m_bridge = makeBridge();
    QVERIFY(m_bridge);
}

void TestWebVoiceBridge::cleanup() {
    for (auto* p : m_peers) {
        p->close();
        p->deleteLater();
    }
    m_peers.clear();
    m_bridge.reset();
    pump([] { return false; }, 50);
}

void TestWebVoiceBridge::joinShowsTheRoom() {
    roomvoice::RoomClient* other = peer(12);
    QTRY_VERIFY(other->isJoined());
    Page page(socketUrl(*m_bridge));
    QVERIFY(page.waitOpen());
    page.join(12);
    const QJsonObject joined = page.waitFor("joined");
    QCOMPARE(joined.value("room").toInt(), 12);
    const int me = joined.value("index").toInt();
    QVERIFY(me > 0 && me != other->index());
    // The first state follows the join at once and names both, the free microphone, and who this is.
    const QJsonObject state = page.waitState([&](const QJsonObject& s) { return hasMember(s, me); }, 2000);
    QVERIFY2(!state.isEmpty(), "no room state after the join");
    QVERIFY(hasMember(state, other->index()));
    QCOMPARE(state.value("mic").toInt(), 0);
    QCOMPARE(state.value("self").toInt(), me);
    // One ordinary client of the voice port: the other member sees it in its own room state.
    QSignalSpy states(other, &roomvoice::RoomClient::roomState);
    other->askRoomState();
    QVERIFY(states.wait(3000));
    QVERIFY(states.last().at(2).value<QList<int>>().contains(me));
    // Leaving takes it out of the room: the close of the WebSocket closes its voice connection.
    page.ws.close();
    QTRY_COMPARE(m_bridge->sessionCount(), 0);
    // Its TCP connection is let go too, and no longer counts against its address.
    QTRY_COMPARE(m_bridge->openConnections(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            states.clear();
            other->askRoomState();
            return states.wait(1000) && !states.last().at(2).value<QList<int>>().contains(me);
        }(),
        8000);
}

void TestWebVoiceBridge::chatBothWaysInGbk() {
    roomvoice::RoomClient* other = peer(5);
    QTRY_VERIFY(other->isJoined());
    Page page(socketUrl(*m_bridge));
    QVERIFY(page.waitOpen());
    page.join(5);
    QVERIFY(!page.waitFor("joined").isEmpty());
    QSignalSpy heard(other, &roomvoice::RoomClient::chatReceived);
    page.send({{"type", "chat"}, {"text", QStringLiteral("大家好，我从浏览器来")}});
    QVERIFY(heard.wait(3000));
    QCOMPARE(heard.last().at(0).toString(), QStringLiteral("大家好，我从浏览器来"));
    const qsizetype from = page.messages.size();
    other->sendChat(QStringLiteral("欢迎！<b>不是标记</b>"));
    const QJsonObject chat = page.waitFor("chat", 3000, from);
    QCOMPARE(chat.value("text").toString(), QStringLiteral("欢迎！<b>不是标记</b>"));
}

void TestWebVoiceBridge::chatCannotForgeLinesOrCommands() {
    roomvoice::RoomClient* other = peer(5);
    QTRY_VERIFY(other->isJoined());
    Page page(socketUrl(*m_bridge));
    QVERIFY(page.waitOpen());
    page.join(5);
    const int me = page.waitFor("joined").value("index").toInt();
    QVERIFY(me > 0);
    QSignalSpy heard(other, &roomvoice::RoomClient::chatReceived);
    QSignalSpy states(other, &roomvoice::RoomClient::roomState);
    // A line end inside a text would let it end its line and forge the next one at every receiver.
    page.send({{"type", "chat"}, {"text", QStringLiteral("hi\r\n#line0|1|2")}});
    QVERIFY(heard.wait(3000));
    QCOMPARE(heard.last().at(0).toString(), QStringLiteral("hi  #line0|1|2"));
    // A text like a command is relayed as a text, not obeyed (no second join into room 8).
    page.send({{"type", "chat"}, {"text", QStringLiteral("#room8")}});
    QVERIFY(heard.wait(3000));
    QCOMPARE(heard.last().at(0).toString(), QStringLiteral(" #room8"));
    QCOMPARE(states.size(), 0);
}

void TestWebVoiceBridge::speechUpIsCodedIntoFrames() {
    roomvoice::RoomClient* other = peer(8);
    QTRY_VERIFY(other->isJoined());
    Page page(socketUrl(*m_bridge));
    QVERIFY(page.waitOpen());
    page.join(8);
    const int me = page.waitFor("joined").value("index").toInt();
    QVERIFY(me > 0);
    QSignalSpy frames(other, &roomvoice::RoomClient::frameReceived);

    const std::vector<qint16> pcm = tone(1600 * 5 + 700, 440, 12000);
    const QByteArray mu = webvoice::muLawEncode(pcm.data(), qsizetype(pcm.size()));
    page.send({{"type", "talk"}, {"on", true}});
    // Real pace, in pieces that do not line up with the frames.
    for (qsizetype at = 0; at < mu.size(); at += 800) {
        page.ws.sendBinaryMessage(mu.mid(at, 800));
        pump([] { return false; }, 100);
    }
    page.send({{"type", "talk"}, {"on", false}});
    QTRY_COMPARE_WITH_TIMEOUT(frames.size(), 6, 5000);

    // The frames are what one encoder makes of the same samples, the last one completed with silence.
    webvoice::SpeechEncoder reference;
    QList<QByteArray> expected = reference.push(mu);
    expected.append(reference.flush());
    QList<QByteArray> got;
    for (const auto& args : frames)
        got.append(args.at(0).toByteArray());
    QCOMPARE(got, expected);
    // While it talked the room state named it as the holder; the release freed the microphone.
    QVERIFY(
        !page.waitState([&](const QJsonObject& s) { return s.value("mic").toInt() == me; }, 3000).isEmpty());
    const qsizetype from = page.messages.size();
    QVERIFY(!page.waitState([&](const QJsonObject& s) { return s.value("mic").toInt() == 0; }, 5000, from)
                 .isEmpty());
}

void TestWebVoiceBridge::speechDownIsDecodedPerConnection() {
    roomvoice::RoomClient* other = peer(15);
    QTRY_VERIFY(other->isJoined());
    Page first(socketUrl(*m_bridge));
    Page second(socketUrl(*m_bridge));
    QVERIFY(first.waitOpen() && second.waitOpen());
    first.join(15);
    second.join(15);
    QVERIFY(!first.waitFor("joined").isEmpty() && !second.waitFor("joined").isEmpty());

    webvoice::SpeechEncoder enc;
    const std::vector<qint16> pcm = tone(1600 * 8, 300, 10000);
    const QList<QByteArray> frames = enc.push(webvoice::muLawEncode(pcm.data(), qsizetype(pcm.size())));
    // The second page joins the stream late: its decoder starts at the third frame.
    for (int i = 0; i < frames.size(); ++i) {
        if (i == 2) QTRY_COMPARE(first.audio.size(), 2);
        other->sendFrame(frames[i]);
        pump([] { return false; }, 40);
    }
    QTRY_COMPARE(first.audio.size(), 8);
    QTRY_COMPARE(second.audio.size(), 8);
    webvoice::SpeechDecoder dec;
    for (int i = 0; i < frames.size(); ++i)
        QCOMPARE(first.audio[i], dec.decode(frames[i]));
    // Each connection has its own decoder: both heard the same, with one continuous codec state each.
    QCOMPARE(second.audio, first.audio);
    // 1600 mu-law bytes per 200 ms: 64 kbit/s of audio for a listener.
    for (const QByteArray& a : first.audio)
        QCOMPARE(a.size(), 1600);
}

void TestWebVoiceBridge::floorAcrossKinds() {
    roomvoice::RoomClient* other = peer(1);
    QTRY_VERIFY(other->isJoined());
    Page page(socketUrl(*m_bridge));
    QVERIFY(page.waitOpen());
    page.join(1);
    const int me = page.waitFor("joined").value("index").toInt();
    QVERIFY(me > 0);
    QSignalSpy heardByOther(other, &roomvoice::RoomClient::frameReceived);
    webvoice::SpeechEncoder enc;
    const std::vector<qint16> pcm = tone(1600 * 4, 500, 9000);
    const QByteArray mu = webvoice::muLawEncode(pcm.data(), qsizetype(pcm.size()));
    const QList<QByteArray> otherFrames = enc.push(mu);

    // The page takes the floor; the other member's frames meanwhile are dropped by roomhost.
    page.send({{"type", "talk"}, {"on", true}});
    page.ws.sendBinaryMessage(mu.left(1600));
    QTRY_COMPARE(heardByOther.size(), 1);
    for (const QByteArray& f : otherFrames) {
        other->sendFrame(f);
        pump([] { return false; }, 30);
    }
    pump([] { return false; }, 300);
    QCOMPARE(page.audio.size(), 0);
    // Released, the other takes the floor and the page hears it, while its own audio no longer goes out.
    const qsizetype from = page.messages.size();
    page.send({{"type", "talk"}, {"on", false}});
    QVERIFY(!page.waitState([&](const QJsonObject& s) { return s.value("mic").toInt() == 0; }, 5000, from)
                 .isEmpty());
    for (const QByteArray& f : otherFrames) {
        other->sendFrame(f);
        pump([] { return false; }, 30);
    }
    QTRY_COMPARE(page.audio.size(), otherFrames.size());
    const qsizetype before = heardByOther.size();
    page.ws.sendBinaryMessage(mu.left(1600)); // not talking: dropped at the bridge
    pump([] { return false; }, 300);
    QCOMPARE(heardByOther.size(), before);
    QVERIFY(
        !page.waitState([&](const QJsonObject& s) { return s.value("mic").toInt() == other->index(); }, 5000)
             .isEmpty());
}

void TestWebVoiceBridge::refusals_data() {
    QTest::addColumn<int>("room");
    QTest::addColumn<bool>("fillFirst");
    QTest::addColumn<bool>("noServer");
    QTest::addColumn<QString>("code");
    // Slot 3 has no catalogue row: it admits one member. The table ends at 20.
    QTest::newRow("room full") << 3 << true << false << "full";
    QTest::newRow("no such room") << 21 << false << false << "refused";
    QTest::newRow("nothing on the voice port") << 5 << false << true << "unreachable";
}

void TestWebVoiceBridge::refusals() {
    QFETCH(int, room);
    QFETCH(bool, fillFirst);
    QFETCH(bool, noServer);
    QFETCH(QString, code);
    if (fillFirst) {
        roomvoice::RoomClient* first = peer(room);
        QTRY_VERIFY(first->isJoined());
    }
    std::unique_ptr<WebVoiceBridge> other;
    WebVoiceBridge* bridge = m_bridge.get();
    if (noServer) {
        WebVoiceOptions o;
        o.voicePort = testsupport::freeLowPortBesides(m_ports.voice);
        other = makeBridge(o);
        QVERIFY(other);
        bridge = other.get();
    }
    Page page(socketUrl(*bridge));
    QVERIFY(page.waitOpen());
    page.join(room);
    const QJsonObject error = page.waitFor("error", 5000);
    QCOMPARE(error.value("code").toString(), code);
    QTRY_VERIFY(page.closed);
    QTRY_COMPARE(bridge->sessionCount(), 0);
}

void TestWebVoiceBridge::serverGoneWhileJoined() {
    Page page(socketUrl(*m_bridge));
    QVERIFY(page.waitOpen());
    page.join(2);
    QVERIFY(!page.waitFor("state").isEmpty());
    testsupport::terminate(*m_roomhost);
    QCOMPARE(page.waitFor("error", 5000).value("code").toString(), QStringLiteral("gone"));
    QTRY_VERIFY(page.closed);
}

void TestWebVoiceBridge::hostilePeers_data() {
    QTest::addColumn<QString>("attack");
    QTest::addColumn<int>("closeCode"); // 0: any
    QTest::newRow("oversized message") << "big" << int(QWebSocketProtocol::CloseCodeTooMuchData);
    QTest::newRow("flood of messages") << "flood" << int(QWebSocketProtocol::CloseCodePolicyViolated);
    QTest::newRow("malformed messages") << "junk" << int(QWebSocketProtocol::CloseCodeNormal);
    QTest::newRow("never names a room") << "silent" << int(QWebSocketProtocol::CloseCodeNormal);
}

void TestWebVoiceBridge::hostilePeers() {
    QFETCH(QString, attack);
    QFETCH(int, closeCode);
    SessionLimits limits;
    limits.joinTimeoutMs = 500;
    auto bridge = makeBridge({}, limits);
    QVERIFY(bridge);
    Page page(socketUrl(*bridge));
    QVERIFY(page.waitOpen());
    if (attack == QLatin1String("big")) {
        page.join(5);
        page.ws.sendBinaryMessage(QByteArray(64 * 1024, 'x'));
    } else if (attack == QLatin1String("flood")) {
        page.join(5);
        QVERIFY(!page.waitFor("joined").isEmpty());
        for (int i = 0; i < 500; ++i)
            page.send({{"type", "state"}});
    } else if (attack == QLatin1String("junk")) {
        for (const char* junk :
             {"{", "[]", "\"x\"", "{\"type\":\"join\",\"room\":1.5}", "{\"type\":\"nope\"}"})
            page.ws.sendTextMessage(QLatin1String(junk));
    }
    QTRY_VERIFY_WITH_TIMEOUT(page.closed, 5000);
    QCOMPARE(int(page.ws.closeCode()), closeCode);
    QTRY_COMPARE(bridge->sessionCount(), 0);
    // The bridge goes on serving others.
    Page next(socketUrl(*bridge));
    QVERIFY(next.waitOpen());
    next.join(5);
    QVERIFY(!next.waitFor("joined").isEmpty());
}

void TestWebVoiceBridge::capsPerAddressAndInAll() {
    WebVoiceOptions o;
    o.maxPerAddress = 2;
    o.maxConnections = 3;
    auto bridge = makeBridge(o);
    QVERIFY(bridge);
    std::vector<std::unique_ptr<Page>> pages;
    for (int i = 0; i < 2; ++i) {
        pages.push_back(std::make_unique<Page>(socketUrl(*bridge)));
        QVERIFY(pages.back()->waitOpen());
    }
    QTRY_COMPARE(bridge->sessionCount(), 2);
    Page third(socketUrl(*bridge));
    QCOMPARE(third.waitFor("error").value("code").toString(), QStringLiteral("limit"));
    QTRY_VERIFY(third.closed);
    // 127.0.0.2 is another address of this machine: it may connect, until the bridge is full.
    QWebSocket fromOther;
    QTcpSocket probe;
    probe.bind(QHostAddress(QStringLiteral("127.0.0.2")));
    probe.connectToHost(QHostAddress::LocalHost, quint16(bridge->port()));
    KORVEL_REQUIRE(probe.waitForConnected(2000), QStringLiteral("127.0.0.2 is not a local address here"));
    probe.abort();
    // QWebSocket cannot bind; a raw handshake from 127.0.0.2 stands in for a page there.
    auto handshake = [&](QTcpSocket& s) {
        s.bind(QHostAddress(QStringLiteral("127.0.0.2")));
        s.connectToHost(QHostAddress::LocalHost, quint16(bridge->port()));
        if (!s.waitForConnected(2000)) return QByteArray();
        s.write("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        QByteArray got;
        pump([&] {
            got += s.readAll();
            return got.contains("\r\n\r\n");
        });
        return got;
    };
    QTcpSocket a, b;
    QVERIFY(handshake(a).startsWith("HTTP/1.1 101"));
    QTRY_COMPARE(bridge->sessionCount(), 3);
    const QByteArray refused = handshake(b);
    QVERIFY(refused.startsWith("HTTP/1.1 101"));
    QByteArray rest = refused;
    pump([&] {
        rest += b.readAll();
        return rest.contains("busy");
    });
    QVERIFY2(rest.contains("\"busy\""), rest.constData());
    QCOMPARE(bridge->sessionCount(), 3);
    // A place comes free when a page leaves.
    pages.front()->ws.close();
    QTRY_COMPARE(bridge->sessionCount(), 2);
    Page again(socketUrl(*bridge));
    QVERIFY(again.waitOpen());
    again.join(5);
    QVERIFY(!again.waitFor("joined").isEmpty());
}

void TestWebVoiceBridge::slowReaderIsCutOff() {
    const SessionLimits limits;
    QList<QPointer<webvoice::BrowserSession>> sessions;
    // What the bridge handed to the kernel for each page.
    QList<qint64> written;
    QObject scope; // the connections end with this test, before the lists they fill
    connect(m_bridge.get(), &WebVoiceBridge::sessionStarted, &scope, [&](webvoice::BrowserSession* s) {
        const qsizetype i = sessions.size();
        sessions.append(s);
        written.append(0);
        connect(s->socket(), &QWebSocket::bytesWritten, &scope, [&written, i](qint64 n) { written[i] += n; });
    });
    roomvoice::RoomClient* speaker = peer(15);
    QTRY_VERIFY(speaker->isJoined());
    DeafPage deaf(m_bridge->port(), 4096);
    QVERIFY(deaf.isOpen());
    QVERIFY(deaf.handshake());
    QVERIFY(deaf.sendText(R"({"type":"join","room":15})"));
    QVERIFY(deaf.readUntil("\"joined\""));
    Page reader(socketUrl(*m_bridge));
    QVERIFY(reader.waitOpen());
    reader.join(15);
    QVERIFY(!reader.waitFor("joined").isEmpty());
    QCOMPARE(sessions.size(), 2);
    const QPointer<webvoice::BrowserSession> slow = sessions[0];
    const QPointer<webvoice::BrowserSession> served = sessions[1];
    const qsizetype deafRead = deaf.read().size();

    // The speaker sends as fast as the voice port takes units (one per 15 ms, 13 times the real pace),
    // so the deaf page's share piles up within a few seconds.
    webvoice::SpeechEncoder enc;
    const std::vector<qint16> pcm = tone(1600 * 10, 400, 9000);
    const QList<QByteArray> frames = enc.push(webvoice::muLawEncode(pcm.data(), qsizetype(pcm.size())));
    int sent = 0;
    qint64 mostQueued = 0;
    qint64 droppedForSlow = 0;
    auto speak = [&] {
        if (speaker->unitsWaiting() == 0) speaker->sendFrame(frames[sent++ % frames.size()]);
        if (slow) {
            mostQueued = qMax(mostQueued, slow->socket()->bytesToWrite());
            droppedForSlow = slow->counters().droppedDown;
        }
    };
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(pump(
                 [&] {
                     speak();
                     return !m_bridge->sessions().contains(slow.data());
                 },
                 30000),
             qPrintable(
                 QStringLiteral("still served after %1 frames, %2 bytes queued").arg(sent).arg(mostQueued)));
    QVERIFY(slow);
    droppedForSlow = slow->counters().droppedDown;
    const qint64 inKernel = written[0] - deafRead;
    qInfo(
        "deaf page cut off after %d frames, %lld ms; at most %lld bytes queued for it in the bridge and %lld "
        "in the kernel, %lld frames dropped",
        sent, clock.elapsed(), mostQueued, inKernel, droppedForSlow);
    // Bounded in the bridge: the cap, then at most the one frame (and its header) that went out on the last
    // check...
    QVERIFY2(mostQueued <= limits.maxQueuedBytes + 1600 + 14, qPrintable(QString::number(mostQueued)));
    QVERIFY(mostQueued >= limits.maxQueuedBytes);
    QVERIFY(droppedForSlow >= limits.maxDroppedInRow);
    // ...and in the kernel, whose send buffer would otherwise grow to megabytes for a page that never reads.
    QVERIFY2(inKernel <= 192 * 1024, qPrintable(QString::number(inKernel)));
    // The connection is ended, not just forgotten: the closing handshake goes unanswered and the socket
    // is let go; what the kernel still held for the page arrives, then the end.
    QTRY_VERIFY_WITH_TIMEOUT(!slow, webvoice::BrowserSession::kCloseWaitMs + 3000);
    QTRY_COMPARE(m_bridge->openConnections(), 1);
    QVERIFY(deaf.drain(10000));

    // The other page in the room was served throughout, and still is.
    QVERIFY(served);
    QCOMPARE(served->counters().droppedDown, 0);
    QTRY_COMPARE(reader.audio.size(), sent);
    const int before = sent;
    QVERIFY(pump(
        [&] {
            speak();
            return sent >= before + 5;
        },
        3000));
    QTRY_COMPARE(reader.audio.size(), sent);
    QVERIFY(!reader.closed);
}

void TestWebVoiceBridge::originAndHandshakeChecks() {
    auto ask = [&](const QByteArray& request) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(m_bridge->port()));
        if (!s.waitForConnected(2000)) return QByteArray();
        s.write(request);
        QByteArray got;
        pump([&] {
            got += s.readAll();
            return s.state() != QAbstractSocket::ConnectedState || got.contains("\r\n\r\n");
        });
        return got;
    };
    const QByteArray upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                               "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    const QByteArray host = "Host: 127.0.0.1:" + QByteArray::number(m_bridge->port()) + "\r\n";
    // Another site's page may not drive a visitor's browser into a room.
    QVERIFY(ask("GET /ws HTTP/1.1\r\n" + host + "Origin: https://evil.example\r\n" + upgrade + "\r\n")
                .startsWith("HTTP/1.1 403"));
    QVERIFY(ask("GET /ws HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" +
                QByteArray::number(m_bridge->port()) + "\r\n" + upgrade + "\r\n")
                .startsWith("HTTP/1.1 101"));
    QVERIFY(ask("POST / HTTP/1.1\r\n" + host + "\r\n").startsWith("HTTP/1.1 405"));
    QVERIFY(ask("GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n").startsWith("HTTP/1.1 404"));
    QVERIFY(ask("GET / HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(9000, 'a') + "\r\n\r\n")
                .startsWith("HTTP/1.1 431"));
    const QByteArray page = ask("GET /?room=5 HTTP/1.1\r\n" + host + "\r\n");
    QVERIFY(page.startsWith("HTTP/1.1 200"));
    QVERIFY(page.contains("Content-Security-Policy: default-src 'self'"));
    // A handshake that Qt WebSockets refuses (no key) ends, and its socket is let go.
    QVERIFY(!ask("GET /ws HTTP/1.1\r\n" + host + "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
                 .startsWith("HTTP/1.1 101"));
    QTRY_COMPARE(m_bridge->openConnections(), 0);
    // A peer that never finishes its head is cut off (the slow-head timeout is the front's; here the
    // socket only has to stay bounded, so it is enough that it is still counted and then let go).
    QTcpSocket slow;
    slow.connectToHost(QHostAddress::LocalHost, quint16(m_bridge->port()));
    QVERIFY(slow.waitForConnected(2000));
    slow.write("GET / HT");
    QVERIFY(!pump([&] { return slow.state() != QAbstractSocket::ConnectedState; }, 500));
}

void TestWebVoiceBridge::tlsWithACertificateMadeHere() {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    KORVEL_REQUIRE(!openssl.isEmpty(), QStringLiteral("openssl is not installed"));
    QTemporaryDir dir;
    const QString cert = dir.filePath("cert.pem");
    const QString key = dir.filePath("key.pem");
    QProcess p;
    p.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                      "2", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitCode(), 0);

    WebVoiceOptions o;
    o.certFile = cert;
    o.keyFile = key;
    auto bridge = makeBridge(o);
    QVERIFY(bridge);
    QVERIFY(bridge->address().startsWith(QLatin1String("https://127.0.0.1:")));
    // A client that trusts this certificate reads the page over HTTPS...
    QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
    trust.setCaCertificates(QSslCertificate::fromPath(cert));
    QSslSocket s;
    s.setSslConfiguration(trust);
    s.connectToHostEncrypted(QStringLiteral("127.0.0.1"), quint16(bridge->port()));
    // The bridge runs in this thread: wait with the loop running, never in a blocking call.
    QVERIFY2(pump([&] { return s.isEncrypted(); }), qPrintable(s.errorString()));
    s.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray got;
    pump([&] {
        got += s.readAll();
        return got.contains("</html>");
    });
    QVERIFY2(got.startsWith("HTTP/1.1 200"), got.left(200).constData());
    // ...and joins a room over WSS.
    Page page(socketUrl(*bridge, "wss"), &trust);
    QVERIFY(page.waitOpen());
    page.join(20);
    QCOMPARE(page.waitFor("joined").value("room").toInt(), 20);
    // Plain HTTP on the TLS port gets no page.
    QTcpSocket plain;
    plain.connectToHost(QHostAddress::LocalHost, quint16(bridge->port()));
    QVERIFY(plain.waitForConnected(2000));
    plain.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray plainGot;
    pump([&] {
        plainGot += plain.readAll();
        return plain.state() != QAbstractSocket::ConnectedState;
    });
    QVERIFY(!plainGot.contains("200 OK"));
    // A key that does not load stops the start with a reason.
    WebVoiceOptions bad = o;
    bad.keyFile = cert;
    bad.voicePort = m_ports.voice;
    WebVoiceBridge broken(bad);
    QString error;
    QVERIFY(!broken.start(&error));
    QVERIFY2(error.contains(QLatin1String("private key")), qPrintable(error));
}

QTEST_GUILESS_MAIN(TestWebVoiceBridge)
#include "tst_webvoice_bridge.moc"
