// The control's state machine against a scripted server on 127.0.0.1, with the WAV backend under a script.
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Connection.h"
#include "platform/text/CodePage.h"
#include "platform/wave/ScriptedWave.h"
#include "platform/wave/WavFileWave.h"
#include "serverclient/VoiceControl.h"
#include "tests/serverclient/ScriptedPeer.h"
#include "tests/support/GsmChunks.h"
#include "tests/support/StreamWrites.h"

#include <QSignalSpy>
#include <QtTest>

using namespace korvel::serverclient;
using korvel::audio::VB_FALSE;
using korvel::audio::VB_TRUE;
using korvel::wave::ScriptedWave;
using korvel::wave::WavFileWave;
using serverclienttest::ScriptedPeer;
using CR = VoiceControl::ConnectResult;

namespace {

// A scripted backend over a WAV device whose microphone hears a steady tone, as fast as the engine goes.
class Rig {
public:
    // Sets up the control with its doubles: the recorded dialogs, and a scripted wave layer over a
    // device fed from memory. The order matters because ownership of the scripted layer passes to
    // the control at the end.
    Rig() {
        QByteArray tone(8000 * 60, Qt::Uninitialized);
        // A square wave of unsigned 8-bit samples around the middle value 128. Samples 0 to 9 are
        // 88, samples 10 to 19 are 168, and so on, giving a period of 20 samples.
        for (int i = 0; i < tone.size(); ++i)
            tone[i] = char(128 + ((i / 10) % 2 ? 40 : -40));
        device = new WavFileWave({{}, tone, {}, false});
        auto scripted = std::make_unique<ScriptedWave>(*device);
        // The raw pointer is taken before the move below; afterwards it is the tests' only way to
        // count calls, set hooks and read what was played.
        script = scripted.get();
        deviceOwner.reset(device);
        control.setDialogs(&dialogs);
        // The scripted layer is handed over; the device under it stays with the rig and outlives it.
        QVERIFY(control.setWaveApi(std::move(scripted)));
        // The arrival rules as the control has them without the start-up slack (tests/sound covers it).
        control.playbackStart().setWaits(0, 0);
    }
    // Logs in and then waits until the peer has seen the login. On success the login is token 0,
    // which is why the tests look at the traffic from mid(1) on. The wait runs the event loop,
    // which the peer needs because it lives in the same thread.
    bool connectTo(ScriptedPeer& peer) {
        if (control.setConnectServer(peer.connectionText()) != CR::LoggedIn) return false;
        return QTest::qWaitFor([&] { return peer.tokens.size() == 1; }, 5000);
    }
    // Members are destroyed in reverse order, so the control goes first, with the scripted layer
    // it owns, then the dialogs, and the device last. Moving control above the others would leave
    // it on destroyed objects.
    std::unique_ptr<WavFileWave> deviceOwner;
    WavFileWave* device;
    ScriptedWave* script;
    korvel::ui::TestDialogs dialogs;
    VoiceControl control;
};

// n bytes of encoded audio: whole chunks, the last one cut off.
QByteArray chunkBytes(int n, int seed) {
    // Rounds up to whole chunks and cuts the surplus. For 650 bytes, 974 / 325 gives 2 chunks and
    // nothing is cut; for 200 bytes, 524 / 325 gives 1 chunk, shortened from 325 to 200.
    return korvel::testsupport::gsmChunkBytes((n + 324) / 325, quint32(seed)).left(n);
}

} // namespace

// Runs the control against a ScriptedPeer, with a fresh Rig for the tests that connect. Control
// and peer share one thread, and talkAction returns only when the talk is over, so whatever must
// happen during a talk is done from peer.onReceive or from the wave script's hook. Afterwards the
// tests compare the peer's tokens, the calls counted by the script and the recorded dialogs with
// what the protocol should have produced.
class TestServerClientControl : public QObject {
    Q_OBJECT
private slots:
    void creation();
    void login_data();
    void login();
    void rejectedTexts_data();
    void rejectedTexts();
    void connectionThatFails();
    void linkStatus_data();
    void linkStatus();
    void twoUsersTwoCaptions();
    void pressGrantPressAgain();
    void nothingSentWhileNotConnected();
    void nothingSentDuringPlayback();
    void thirtySecondLimit();
    void closeMic_data();
    void closeMic();
    void serverBoxes_data();
    void serverBoxes();
    void arrivals_data();
    void arrivals();
    void textsAndAudioInOneStream_data();
    void textsAndAudioInOneStream();
    void grantWaitEndsWhenConnectionCloses();
    void serverCloseWhileTalking();
    void terminationEndsTalk();
};

// Pins the state before any connection. The hotkey timer runs from construction, while the talk
// limit and the sound timer merely have their intervals set and wait to be started.
void TestServerClientControl::creation() {
    VoiceControl c;
    QCOMPARE(c.CLOSINGAPPLICATION(), VB_FALSE);
    QCOMPARE(c.wStream().waveCodec, 49);
    QCOMPARE(c.wStream().waveChunkSize, 325);
    QVERIFY(!c.talkEnabled());
    QCOMPARE(c.progressWidth(), 0);
    // The idle place of the progress display; during a talk it moves to (90, 390), as
    // pressGrantPressAgain checks.
    QCOMPARE(c.progressPosition(), QPoint(70, 360));
    QVERIFY(c.hotkey().isActive());
    QCOMPARE(c.hotkey().interval(), 300);
    QVERIFY(!c.chat_time().isActive());
    QCOMPARE(c.chat_time().interval(), 30000);
    QVERIFY(!c.sound().isActive());
    QCOMPARE(c.sound().interval(), 300);
    QCOMPARE(c.connectServer(), QString());
}

void TestServerClientControl::login_data() {
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("room");
    QTest::newRow("ascii") << "alice"
                           << "5";
    // A name outside ASCII shows whether the login goes out in the control's code page, as the
    // bytes then differ from the characters.
    QTest::newRow("chinese name") << "小王"
                                  << "12";
}

// Compares the complete bytes of the login. The text given to the control carries the server's
// port, but the login sent carries the control's local port, so the third field has to change on
// the way.
void TestServerClientControl::login() {
    QFETCH(QString, user);
    QFETCH(QString, room);
    ScriptedPeer peer;
    Rig rig;
    QSignalSpy changed(&rig.control, &VoiceControl::connectServerChanged);
    QCOMPARE(rig.control.setConnectServer(peer.connectionText(user, room)), CR::LoggedIn);
    QVERIFY(rig.control.talkEnabled());
    QCOMPARE(changed.size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!peer.received.isEmpty(), 5000);
    // Gives surplus bytes time to arrive, so the comparison below covers all that was sent and not
    // just its beginning.
    QTest::qWait(50);
    // The login names the control's own end of the connection, as the server sees it.
    const QString expected = QStringLiteral("#USERLOGIN#") + user + QStringLiteral("#127.0.0.1#") +
                             QString::number(peer.socket->peerPort()) + QLatin1Char('#') + room;
    QCOMPARE(peer.received, korvel::text::encode(expected));
    QCOMPARE(rig.control.localPort(), QString::number(peer.socket->peerPort()));
    // The property reads back empty although the login succeeded; the change signal was emitted
    // once all the same.
    QCOMPARE(rig.control.connectServer(), QString());
}

void TestServerClientControl::rejectedTexts_data() {
    QTest::addColumn<QString>("text");
    // The number expected from the hostError signal; 0 stands for a text that raises no such error
    // and is answered with a box instead.
    QTest::addColumn<int>("hostError");
    QTest::addColumn<bool>("box");
    QTest::newRow("three fields") << "u#127.0.0.1#%1" << 9 << false;
    // All four fields are there but one is empty, which counts as incomplete user information. A
    // missing field, as in the row above, is an error with a number.
    QTest::newRow("empty second field") << "u##%1#5" << 0 << true;
    QTest::newRow("port not a number") << "u#127.0.0.1#x%1#5" << 13 << false;
    // A fixed port without a %1 marker: 40000 does not fit a signed 16-bit number, whose limit is
    // 32767.
    QTest::newRow("port above 32767") << "u#127.0.0.1#40000#5" << 6 << false;
}

void TestServerClientControl::rejectedTexts() {
    QFETCH(QString, text);
    QFETCH(int, hostError);
    QFETCH(bool, box);
    ScriptedPeer peer;
    Rig rig;
    QSignalSpy errors(&rig.control, &VoiceControl::hostError);
    // Only texts with a marker go through arg, because Qt warns when there is nothing to replace.
    const QString t = text.contains(QLatin1String("%1")) ? text.arg(peer.port()) : text;
    const CR r = rig.control.setConnectServer(t);
    QCOMPARE(r, hostError ? CR::HostError : CR::Incomplete);
    QCOMPARE(errors.size(), hostError ? 1 : 0);
    if (hostError) QCOMPARE(errors[0][0].toInt(), hostError);
    QCOMPARE(rig.dialogs.shown.size(), box ? 1 : 0);
    if (box) {
        QCOMPARE(rig.dialogs.shown[0].text, QStringLiteral("用户信息不全，请重新登陆！"));
        QCOMPARE(rig.dialogs.shown[0].title, QStringLiteral("提示"));
    }
    // A connection made by mistake would need the event loop to show up at the peer, so the test
    // waits before looking for one.
    QTest::qWait(100);
    QVERIFY(!peer.socket); // nothing reached the server
    QVERIFY(!rig.control.talkEnabled());
}

void TestServerClientControl::connectionThatFails() {
    int port;
    {
        // The server exists only inside this block. Closing it leaves a port number that was free
        // a moment ago and on which nothing listens, so the connection is refused.
        QTcpServer gone;
        QVERIFY(serverclienttest::listenBelow32768(gone));
        port = gone.serverPort();
    }
    Rig rig;
    const QString text = QStringLiteral("u#127.0.0.1#%1#5").arg(port);
    QCOMPARE(rig.control.setConnectServer(text), CR::ConnectFailed);
    QVERIFY(!rig.control.talkEnabled());
    // The user is told which server could not be reached, in a box and in the status.
    QCOMPARE(rig.dialogs.shown.size(), 1);
    QCOMPARE(rig.dialogs.shown[0].text,
             QStringLiteral("无法连接服务器 127.0.0.1:%1，请稍后重试！").arg(port));
    QCOMPARE(rig.dialogs.shown[0].title, QStringLiteral("提示"));
    const LinkStatus& link = rig.control.linkStatus();
    QCOMPARE(link.state, LinkStatus::State::ConnectFailed);
    QVERIFY2(link.text().startsWith(QStringLiteral("无法连接服务器 127.0.0.1:%1").arg(port)),
             qPrintable(link.text()));

    // The control stays usable: once the server is there, the same text logs in.
    QTcpServer back;
    // This server neither accepts the connection in code nor answers, and the login still
    // succeeds: LoggedIn means connected and login sent, without a reply from the server.
    QVERIFY(back.listen(QHostAddress::LocalHost, quint16(port)));
    QCOMPARE(rig.control.setConnectServer(text), CR::LoggedIn);
    QVERIFY(rig.control.talkEnabled());
    QCOMPARE(rig.control.linkStatus().state, LinkStatus::State::LoggedIn);
}

void TestServerClientControl::linkStatus_data() {
    QTest::addColumn<QByteArrayList>("beforeClose"); // what the server sends, one write each, then closes
    // The reason the control should still hold when the connection closes; empty where the last
    // thing received was not a message.
    QTest::addColumn<QString>("serverMessage");
    QTest::addColumn<QString>("shown");
    QTest::newRow("server stops") << QByteArrayList{} << QString()
                                  << QStringLiteral("连接已断开：服务器关闭了连接");
    QTest::newRow("kick with a reason")
        << QByteArrayList{korvel::text::encode(QStringLiteral("#MSG#刷屏"))} << QStringLiteral("刷屏")
        << QStringLiteral("连接已断开，服务器消息：刷屏");
    // An old message is no reason for a close that came later.
    QTest::newRow("message, then other traffic")
        << QByteArrayList{korvel::text::encode(QStringLiteral("#MSG#欢迎")), QByteArray("#CLOSEMIC#")}
        << QString() << QStringLiteral("连接已断开：服务器关闭了连接");
}

void TestServerClientControl::linkStatus() {
    QFETCH(QByteArrayList, beforeClose);
    QFETCH(QString, serverMessage);
    QFETCH(QString, shown);
    ScriptedPeer peer;
    Rig rig;
    QCOMPARE(rig.control.linkStatus().state, LinkStatus::State::NotConnected);
    QSignalSpy changes(&rig.control, &VoiceControl::linkStatusChanged);
    QVERIFY(rig.connectTo(peer));
    // Kept as a reference on purpose: the checks after the close, including the one that polls for
    // Disconnected, read the control's current status through it.
    const LinkStatus& link = rig.control.linkStatus();
    QCOMPARE(link.state, LinkStatus::State::LoggedIn);
    QCOMPARE(link.text(), QStringLiteral("已登录：小王，房间 5（服务器 127.0.0.1:%1）").arg(peer.port()));
    QCOMPARE(link.caption(QStringLiteral("Korvel_Palcast")),
             QStringLiteral("Korvel_Palcast - 小王（房间 5）"));
    QVERIFY(changes.size() >= 2); // connecting, logged in

    // Lets the control deal with one write before the next is sent. A message announces itself
    // through a new box, so the count is taken before writing; #CLOSEMIC# has no visible effect on
    // an idle control, hence the fixed pause.
    for (const QByteArray& bytes : beforeClose) {
        const int boxes = int(rig.dialogs.shown.size());
        peer.write(bytes);
        if (bytes.startsWith("#MSG#"))
            QTRY_COMPARE_WITH_TIMEOUT(int(rig.dialogs.shown.size()), boxes + 1, 5000);
        else
            QTest::qWait(100);
    }
    peer.socket->disconnectFromHost();
    QTRY_COMPARE_WITH_TIMEOUT(link.state, LinkStatus::State::Disconnected, 5000);
    QCOMPARE(link.serverMessage, serverMessage);
    QCOMPARE(link.text(), shown);
    // Still named: the caption keeps telling which user this window was.
    QCOMPARE(link.caption(QStringLiteral("Korvel_Palcast")),
             QStringLiteral("Korvel_Palcast - 小王（房间 5）"));
}

// Two controls of different users never show the same caption or status.
void TestServerClientControl::twoUsersTwoCaptions() {
    ScriptedPeer a, b;
    Rig one, two;
    QCOMPARE(one.control.setConnectServer(a.connectionText(QStringLiteral("张三"), QStringLiteral("1"))),
             CR::LoggedIn);
    QCOMPARE(two.control.setConnectServer(b.connectionText(QStringLiteral("李四"), QStringLiteral("2"))),
             CR::LoggedIn);
    const LinkStatus& s1 = one.control.linkStatus();
    const LinkStatus& s2 = two.control.linkStatus();
    // Both captions get the same program name, so a difference can come only from the user and
    // room.
    QVERIFY(s1.caption(QStringLiteral("K")) != s2.caption(QStringLiteral("K")));
    QVERIFY(s1.text() != s2.text());
    QVERIFY(s1.text().contains(QStringLiteral("张三")) && s1.text().contains(QStringLiteral("房间 1")));
    QVERIFY(s2.text().contains(QStringLiteral("李四")) && s2.text().contains(QStringLiteral("房间 2")));
}

// Follows one complete talk: request, grant, recording on, frames, second press, and two stop
// reports, one when the talk is switched off and one after the queue is drained.
void TestServerClientControl::pressGrantPressAgain() {
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    bool pressedAgain = false;
    // Runs while talkAction below is still on the stack, each time the peer has received bytes. It
    // plays the server by granting the request, and the user by pressing again after three frames.
    peer.onReceive = [&] {
        if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) peer.write("#TALK#");
        // Frames keep arriving after the press, so the flag keeps a later call from pressing a
        // third time, which could start a new request.
        if (peer.frames() >= 3 && !pressedAgain) {
            pressedAgain = true;
            QCOMPARE(rig.control.talkBorderStyle(), 1);
            QVERIFY(rig.control.chat_time().isActive());
            QCOMPARE(rig.control.progressPosition(), QPoint(90, 390));
            rig.control.talkAction(); // the second press, while capture runs
        }
    };
    rig.control.talkAction(); // returns when capture has ended and the queue is drained
    QVERIFY(pressedAgain);
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.count(QStringLiteral("#USERTALK#0")), 2, 5000);
    // Leaves time for stray traffic, so that the check for the second report being the last token
    // means something.
    QTest::qWait(100);
    QStringList t = peer.tokens.mid(1);
    QCOMPARE(t.value(0), QStringLiteral("#TALKREQUEST#"));
    QCOMPARE(t.value(1), QStringLiteral("#USERTALK#1"));
    const int firstStop = int(t.indexOf(QStringLiteral("#USERTALK#0")));
    // The request is at index 0, the start report at 1, and at least three frames fill 2 to 4, so
    // the first stop report cannot come before index 5.
    QVERIFY(firstStop >= 5);
    for (int i = 2; i < firstStop; ++i)
        QCOMPARE(t[i], QStringLiteral("F"));
    // At most one frame leaves after the flag falls; then the report after the drain.
    const int secondStop = int(t.lastIndexOf(QStringLiteral("#USERTALK#0")));
    QVERIFY(secondStop - firstStop - 1 <= 1);
    for (int i = firstStop + 1; i < secondStop; ++i)
        QCOMPARE(t[i], QStringLiteral("F"));
    QCOMPARE(secondStop, t.size() - 1);
    QCOMPARE(rig.control.talkBorderStyle(), 0);
    QCOMPARE(rig.control.progressPosition(), QPoint(70, 360));
    QVERIFY(!rig.control.chat_time().isActive());
    QVERIFY(!rig.control.talkGranted());
    QCOMPARE(rig.control.wStream().RecDeviceFree, VB_TRUE);
    QVERIFY(rig.dialogs.shown.isEmpty());
}

// Covers both ways of being unconnected, before the first login and after the server has closed.
// In both, a press must neither open the microphone nor send a byte.
void TestServerClientControl::nothingSentWhileNotConnected() {
    ScriptedPeer peer;
    Rig rig;
    rig.control.talkAction();
    rig.control.chatTimeTick();
    QCOMPARE(rig.script->count(QStringLiteral("waveInOpen")), 0);
    QVERIFY(rig.connectTo(peer));
    peer.socket->close();
    // The control learns of the close only through the event loop; pressing before that would test
    // a control that still believes it is connected.
    QTRY_VERIFY_WITH_TIMEOUT(!rig.control.talkEnabled(), 5000);
    const QByteArray before = peer.received;
    rig.control.talkAction();
    QCOMPARE(rig.control.talkBorderStyle(), 0);
    QCOMPARE(rig.script->count(QStringLiteral("waveInOpen")), 0);
    QCOMPARE(peer.received, before);
}

void TestServerClientControl::nothingSentDuringPlayback() {
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    int attempts = 0;
    // The hook sees the wave calls by name. The press happens at the first waveOutWrite only, a
    // moment when playback is certain to be running; later writes just raise the counter.
    rig.script->setHook([&](const QString& call, int) {
        if (call == QLatin1String("waveOutWrite") && attempts++ == 0) {
            QVERIFY(rig.control.sound().isActive());
            rig.control.talkAction(); // a press while the relayed speech plays
        }
    });
    peer.write(chunkBytes(650, 1));
    // Token 0 is the login and token 1 the stop report that follows the drained playback. A press
    // that got through would add a #TALKREQUEST#, which the comparison below would reveal.
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.size(), 2, 5000);
    QTest::qWait(100);
    // Without this the test would also pass if nothing had been played and the press had not taken
    // place.
    QVERIFY(attempts > 0);
    QCOMPARE(peer.tokens.mid(1), QStringList{QStringLiteral("#USERTALK#0")});
    QCOMPARE(rig.script->count(QStringLiteral("waveInOpen")), 0);
    QVERIFY(!rig.control.sound().isActive());
    QCOMPARE(rig.control.progressWidth(), 0);
}

void TestServerClientControl::thirtySecondLimit() {
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    QCOMPARE(rig.control.chat_time().interval(), 30000);
    // The test stands in for the thirty seconds.
    rig.control.chat_time().setInterval(100);
    // Grants the request and does nothing more, so the shortened timer is what ends the capture.
    // The reports then match those of a second press.
    peer.onReceive = [&] {
        if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) peer.write("#TALK#");
    };
    rig.control.talkAction();
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.count(QStringLiteral("#USERTALK#0")), 2, 5000);
    const QStringList t = peer.tokens.mid(1);
    QCOMPARE(t.mid(0, 2), (QStringList{QStringLiteral("#TALKREQUEST#"), QStringLiteral("#USERTALK#1")}));
    QVERIFY(peer.frames() >= 1);
    QVERIFY(!rig.control.chat_time().isActive());
    QCOMPARE(rig.control.talkBorderStyle(), 0);
}

void TestServerClientControl::closeMic_data() {
    QTest::addColumn<bool>("talking");
    QTest::newRow("idle") << false;
    QTest::newRow("talking") << true;
}

// The same command in two situations: an idle control stays silent, while a talking one stops as
// if the user had pressed again.
void TestServerClientControl::closeMic() {
    QFETCH(bool, talking);
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    if (!talking) {
        peer.write("#CLOSEMIC#");
        QTest::qWait(300);
        QCOMPARE(peer.tokens.size(), 1);
        QCOMPARE(rig.control.talkBorderStyle(), 0);
        return;
    }
    bool sent = false;
    peer.onReceive = [&] {
        if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) peer.write("#TALK#");
        // Sent after two frames, so capture is known to be running; the flag limits it to one
        // command although more frames follow.
        if (peer.frames() >= 2 && !sent) {
            sent = true;
            peer.write("#CLOSEMIC#");
        }
    };
    rig.control.talkAction();
    QVERIFY(sent);
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.count(QStringLiteral("#USERTALK#0")), 2, 5000);
    QCOMPARE(rig.control.talkBorderStyle(), 0);
    QVERIFY(!rig.control.chat_time().isActive());
}

void TestServerClientControl::serverBoxes_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("title");
    // The text itself contains a #, so only the leading command may be cut off: #MSG# goes and the
    // later # stays in the box.
    QTest::newRow("message") << "#MSG#请注意发言#文明"
                             << "请注意发言#文明"
                             << "服务器消息";
    QTest::newRow("broadcast") << "#BC#服务器将在十分钟后维护"
                               << "服务器将在十分钟后维护"
                               << "群发消息";
}

void TestServerClientControl::serverBoxes() {
    QFETCH(QString, command);
    QFETCH(QString, text);
    QFETCH(QString, title);
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    peer.write(korvel::text::encode(command));
    QTRY_COMPARE_WITH_TIMEOUT(rig.dialogs.shown.size(), 1, 5000);
    QCOMPARE(rig.dialogs.shown[0].text, text);
    QCOMPARE(rig.dialogs.shown[0].title, title);
    QCOMPARE(rig.dialogs.shown[0].buttons, korvel::ui::Buttons::Ok);
    // A text longer than a command can be is neither a message nor audio.
    peer.write(korvel::text::encode(command) + QByteArray(120, 'x'));
    // There is no event to wait for when nothing should happen, so a fixed pause precedes the
    // checks that no box was added and no playback device opened.
    QTest::qWait(300);
    QCOMPARE(rig.dialogs.shown.size(), 1);
    QCOMPARE(rig.script->count(QStringLiteral("waveOutOpen")), 0);
}

void TestServerClientControl::arrivals_data() {
    QTest::addColumn<QList<int>>("pieces");
    QTest::addColumn<int>("chunks");
    QTest::newRow("650 bytes: two chunks") << QList<int>{650} << 2;
    QTest::newRow("200 then 125 bytes: one chunk") << QList<int>{200, 125} << 1;
    QTest::newRow("100 then 225 bytes: one chunk") << QList<int>{100, 225} << 1;
    QTest::newRow("300 then 25 bytes: one chunk") << QList<int>{300, 25} << 1;
}

// Cuts one run of audio bytes into the given pieces and checks that the chunks are put together
// again before they are played.
void TestServerClientControl::arrivals() {
    QFETCH(QList<int>, pieces);
    QFETCH(int, chunks);
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    int total = 0;
    for (int n : pieces)
        total += n;
    const QByteArray all = chunkBytes(total, 1);
    qsizetype at = 0;
    for (int i = 0; i < pieces.size(); ++i) {
        peer.write(all.mid(at, pieces[i]));
        at += pieces[i];
        // Only a piece with another one after it is held back; these are shorter than 325 bytes,
        // so the partial length equals the piece.
        if (i + 1 < pieces.size()) {
            // Held as a partial chunk; nothing is played yet.
            QTRY_COMPARE_WITH_TIMEOUT(rig.control.partialLength(), pieces[i], 5000);
            QCOMPARE(rig.script->count(QStringLiteral("waveOutOpen")), 0);
        }
    }
    // Every drain, also one that found only a partial chunk, ends with the talk report.
    QTRY_COMPARE_WITH_TIMEOUT(peer.tokens.size(), 1 + int(pieces.size()), 5000);
    for (const QString& t : peer.tokens.mid(1))
        QCOMPARE(t, QStringLiteral("#USERTALK#0"));
    const QList<QByteArray>& written = rig.script->written();
    QCOMPARE(int(written.size()), chunks);
    QByteArray played;
    for (const QByteArray& w : written) {
        QCOMPARE(w.size(), 325);
        played += w;
    }
    // Joining the chunks and comparing them with the source shows that no byte was lost, repeated
    // or moved at the cuts.
    QCOMPARE(played, all);
    QCOMPARE(rig.control.partialLength(), 0);
    QVERIFY(rig.dialogs.shown.isEmpty());
}

void TestServerClientControl::textsAndAudioInOneStream_data() {
    // Writes of the server as they reach the control: "F0".."F4" are whole chunks, "F1<300" and "F1>300" the
    // two parts of one, anything else goes as text. The server's texts come glued to audio when the
    // connection joins writes, and chunks come split when it cuts them.
    QTest::addColumn<QList<QStringList>>("writes");
    QTest::addColumn<QStringList>("boxes");
    using W = QList<QStringList>;
    QTest::newRow("a chunk split 300 + 25")
        << W{{"F0", "F1<300"}, {"F1>300"}, {"F2"}, {"F3"}} << QStringList{};
    QTest::newRow("close mic inside audio") << W{{"F0", "#CLOSEMIC#", "F1", "F2"}} << QStringList{};
    QTest::newRow("grant before audio") << W{{"#TALK#", "F0", "F1"}} << QStringList{};
    QTest::newRow("message before audio")
        << W{{"#MSG#请注意发言#文明", "F0", "F1"}} << QStringList{"服务器消息:请注意发言#文明"};
    QTest::newRow("broadcast after audio")
        << W{{"F0", "F1", "#BC#服务器将在十分钟后维护"}} << QStringList{"群发消息:服务器将在十分钟后维护"};
    // Both a text and a chunk run across the writes. The box must show 请注意 whole, F1 must be
    // joined from 300 and 25 bytes, and the trailing command must not end up in the audio before
    // F2.
    QTest::newRow("message split, then audio")
        << W{{"F0", "#MSG#请注"}, {"意", "F1<300"}, {"F1>300", "#CLOSEMIC#", "F2"}}
        << QStringList{"服务器消息:请注意"};
    QTest::newRow("every text between chunks")
        << W{{"F0", "#MSG#一", "F1", "#BC#二", "F2", "#TALK#", "F3", "#CLOSEMIC#", "F4"}}
        << QStringList{"服务器消息:一", "群发消息:二"};
}

// Sends mixed traffic in the given writes and sorts the outcome in two: chunks are compared with
// what the script played, texts with the boxes shown.
void TestServerClientControl::textsAndAudioInOneStream() {
    QFETCH(QList<QStringList>, writes);
    QFETCH(QStringList, boxes);
    const QList<QByteArray> chunks = korvel::testsupport::gsmChunks(5, 31);
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    QList<QByteArray> sent;
    for (const QStringList& write : writes) {
        // sent gathers the whole chunks over all the writes and is the expected playback, in
        // order.
        const QByteArray bytes = korvel::testsupport::streamWrite(write, chunks, &sent);
        peer.write(bytes);
        // Keeps the writes apart in time, so they tend to reach the control as separate arrivals.
        QTest::qWait(30);
    }
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.script->written().size()), int(sent.size()), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.dialogs.shown.size()), int(boxes.size()), 5000);
    // Both counts have been reached by now; the pause lets a surplus chunk or box appear before
    // the exact comparisons.
    QTest::qWait(200);
    // Every chunk played whole and in order, no text played, every message shown once.
    QCOMPARE(rig.script->written(), sent);
    QStringList shown;
    for (const auto& box : rig.dialogs.shown)
        shown << box.title + u':' + box.text;
    QCOMPARE(shown, boxes);
    QCOMPARE(rig.control.partialLength(), 0);
    QCOMPARE(rig.control.talkBorderStyle(), 0);
}

// The peer answers the request by closing the connection. talkAction waits for the grant, so it
// has to notice the close or it would not return.
void TestServerClientControl::grantWaitEndsWhenConnectionCloses() {
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    peer.onReceive = [&] {
        if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) peer.socket->disconnectFromHost();
    };
    rig.control.talkAction(); // no grant ever comes
    QVERIFY(!rig.control.talkEnabled());
    QCOMPARE(rig.control.talkBorderStyle(), 0);
    QVERIFY(!rig.control.chat_time().isActive());
    QCOMPARE(rig.control.wStream().Recording, VB_FALSE);
    // The microphone is opened only after a grant, so here the device was not touched.
    QCOMPARE(rig.script->count(QStringLiteral("waveInOpen")), 0);
    QCOMPARE(peer.tokens.mid(1), QStringList{QStringLiteral("#TALKREQUEST#")});
}

// The connection goes away in the middle of capture. talkAction must still come back, with the
// recording device released and the limit timer stopped.
void TestServerClientControl::serverCloseWhileTalking() {
    ScriptedPeer peer;
    Rig rig;
    QVERIFY(rig.connectTo(peer));
    peer.onReceive = [&] {
        if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) peer.write("#TALK#");
        if (peer.frames() == 2) peer.socket->disconnectFromHost();
    };
    rig.control.talkAction(); // capture ends with the connection
    QVERIFY(!rig.control.talkEnabled());
    QCOMPARE(rig.control.talkBorderStyle(), 0);
    QCOMPARE(rig.control.wStream().RecDeviceFree, VB_TRUE);
    QCOMPARE(rig.control.wStream().Recording, VB_FALSE);
    QVERIFY(!rig.control.chat_time().isActive());
    QCOMPARE(rig.control.TCPSocket().state(), int(korvel::net::StateClosed));
}

void TestServerClientControl::terminationEndsTalk() {
    ScriptedPeer peer;
    auto rig = std::make_unique<Rig>();
    QVERIFY(rig->connectTo(peer));
    bool ended = false;
    peer.onReceive = [&] {
        if (peer.tokens.last() == QLatin1String("#TALKREQUEST#")) peer.write("#TALK#");
        // Termination arrives from inside the running talk, so the capture further up the stack
        // has to wind down and free the device before talkAction returns.
        if (peer.frames() == 2 && !ended) {
            ended = true;
            rig->control.terminate();
        }
    };
    rig->control.talkAction();
    QVERIFY(ended);
    QCOMPARE(rig->control.CLOSINGAPPLICATION(), VB_TRUE);
    QCOMPARE(rig->control.wStream().RecDeviceFree, VB_TRUE);
    QVERIFY(!rig->control.hotkey().isActive());
    QTRY_VERIFY_WITH_TIMEOUT(peer.socket->state() != QAbstractSocket::ConnectedState, 5000);
    // A terminated control ignores everything.
    rig->control.talkAction();
    QCOMPARE(rig->control.setConnectServer(peer.connectionText()), CR::Superseded);
}

// A plain core application is enough, because dialogs and wave device are doubles and no window is
// created.
QTEST_GUILESS_MAIN(TestServerClientControl)
#include "tst_serverclient_control.moc"
