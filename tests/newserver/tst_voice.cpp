// The voice protocol, floor control and service control of roomhost over real loopback sockets.
#include "SocketHelpers.h"
#include "newserver/FloorControl.h"
#include "newserver/RoomService.h"
#include "newserver/RoomTable.h"
#include "newserver/Settings.h"
#include "newserver/VoiceServer.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/Reactor.h"
#include "platform/text/CodePage.h"
#include "tests/support/SmallReceiver.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace korvel;
using namespace korvel::roomhost;
using korvel::test::Client;

namespace {

// Builds a block that cannot pass for text: each seventh byte, starting with byte 0, is 0x80 or
// higher. At i = 7 it is 0x87, at i = 105 it is 0x85, and the highest possible value is 0xE3. The
// fill character lets a test tell one frame from another.
QByteArray frame(char fill, int size = 325) {
    QByteArray f(size, fill);
    for (int i = 0; i < size; i += 7)
        f[i] = char(0x80 + (i % 100)); // not text
    return f;
}

} // namespace

// The server under test and its Qt clients share one thread and one event loop. Waits therefore
// use QTRY_ macros, qWait or qWaitFor, which keep events running; a plain blocking wait would stop
// the server as well.
class TestVoice : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void joinRepliesAndRoomState();
    void capacityAdmitsMaxNumPlusOne();
    void relayGoesToOtherMembersOnly();
    void lengthClasses_data();
    void lengthClasses();
    void splitFrameIsText();
    void unitsBeforeJoiningDoNothing();
    void badRoomNumbers_data();
    void badRoomNumbers();
    void secondRoomMovesTheConnection();
    void peerCloseLeavesTheRoom();
    void floorRules();
    void tickClock();
    void slowMemberDoesNotHoldUpOthers();
    void mergedFramesFollowTheFloorRule();
    void memberPastTheQueueLimitIsDropped_data();
    void memberPastTheQueueLimitIsDropped();
    void arrivalOrderKeptWhileRelaysNest();
    void fiveHundredConnections();

    void serviceStartPauseStop();
    void serviceStartFailureKeepsMenu();
    void serviceRefusesPortZero();

private:
    std::unique_ptr<Client> joined(int room, QByteArray* reply = nullptr);
    // Gives the live slot, so tests can both check the server's room state and change it, as
    // floorRules does with MicTime.
    RoomSlot& slot(int r) { return m_rooms.slot(r); }

    // The voice server is built on the reactor and the room table. Being declared after them, it
    // is also destroyed before them.
    std::unique_ptr<net::Reactor> m_reactor;
    RoomTable m_rooms;
    std::unique_ptr<VoiceServer> m_voice;
    int m_port = 0;
};

void TestVoice::init() {
    // The table outlives a single test, so each one starts by clearing it. Only slots 1, 2, 3 and
    // 5 get a RoomID; tickClock relies on slot 4 having none.
    m_rooms.reset(10);
    for (int r : {1, 2, 3, 5}) {
        slot(r).RoomID = qint16(r);
        slot(r).MaxNum = 5;
    }
    slot(1).MaxNum = 1; // admits two
    m_reactor = std::make_unique<net::Reactor>();
    m_voice = std::make_unique<VoiceServer>(*m_reactor, m_rooms);
    QString why;
    m_port = test::freePort();
    QVERIFY2(m_voice->listen(m_port, &why), qPrintable(why));
    QCOMPARE(m_voice->listenerPort(), m_port);
}

void TestVoice::cleanup() {
    // The voice server was given a reference to the reactor, so it has to go first.
    m_voice.reset();
    m_reactor.reset();
}

// Connects a client and asks for a room, then waits for a reply line. Returns null if either step
// fails, so callers check the pointer before use. The reply shows that the request was answered,
// not that the room let the client in: a full room also sends "#user" before it closes the
// connection.
std::unique_ptr<Client> TestVoice::joined(int room, QByteArray* reply) {
    auto c = std::make_unique<Client>();
    if (!c->connectTo(m_port)) return nullptr;
    c->send("#room" + QByteArray::number(room));
    if (!QTest::qWaitFor([&] { return c->received.endsWith("\r\n"); }, 5000)) return nullptr;
    if (reply) *reply = c->received;
    // Clears the reply so that later comparisons see only what arrives after the join.
    c->take();
    return c;
}

void TestVoice::joinRepliesAndRoomState() {
    QByteArray r1, r2;
    auto a = joined(2, &r1);
    auto b = joined(2, &r2);
    QVERIFY(a && b);
    QCOMPARE(r1, QByteArray("#user1\r\n"));
    QCOMPARE(r2, QByteArray("#user2\r\n"));
    a->send("#user");
    // The reply is "#line0|" followed by the room's member list, here "1|2", and a line end.
    QTRY_COMPARE(a->received, QByteArray("#line0|1|2\r\n"));
    a->take();
    // Anything after "#user" is ignored.
    b->send("#userlist please");
    QTRY_COMPARE(b->received, QByteArray("#line0|1|2\r\n"));
    // Clients are numbered from 1 in the order they are accepted, and the tag holds the room
    // number as text.
    QCOMPARE(m_voice->lastAcceptedIndex(), 2);
    QCOMPARE(m_voice->SckServer().at(1)->tag(), QStringLiteral("2"));
}

void TestVoice::capacityAdmitsMaxNumPlusOne() {
    auto a = joined(1);
    auto b = joined(1);
    QVERIFY(a && b);
    Client c;
    QVERIFY(c.connectTo(m_port));
    c.send("#room1");
    QTRY_VERIFY(!c.isOpen());
    QCOMPARE(c.received, QByteArray("#user3\r\n")); // the join reply comes before the capacity test
    QCOMPARE(slot(1).UserList(), QStringLiteral("1|2"));
    QCOMPARE(int(slot(1).UserNum), 2);
    // An empty tag shows that the refused connection is not left marked as a member of room 1.
    QVERIFY(m_voice->SckServer().at(3)->tag().isEmpty());
}

void TestVoice::relayGoesToOtherMembersOnly() {
    auto a = joined(2);
    auto b = joined(2);
    auto c = joined(2);
    auto d = joined(3);
    QVERIFY(a && b && c && d);
    // The chat is sent as code page bytes and compared as bytes, so the relay must pass it on
    // unchanged apart from the added line end.
    const QByteArray chat = text::encode(QStringLiteral("大家好，hello"));
    a->send(chat);
    const QByteArray expected = chat + "\r\n";
    QTRY_COMPARE(b->received, expected);
    QTRY_COMPARE(c->received, expected);
    b->take();
    c->take();
    const QByteArray f = frame('x');
    a->send(f);
    // Audio is relayed exactly as sent, with no line end, unlike the chat above.
    QTRY_COMPARE(b->received, f);
    QTRY_COMPARE(c->received, f);
    // The wait gives a wrong copy time to arrive; without it the two empty checks could pass too
    // early.
    QTest::qWait(100);
    QVERIFY(a->received.isEmpty());
    QVERIFY(d->received.isEmpty());
    // MicUser holds the connection's number, so the first frame gave client 1 the free microphone.
    QCOMPARE(int(slot(2).MicUser), 1);
}

// The length of one read decides how it is treated. An empty relayed column means that the other
// member must receive nothing.
void TestVoice::lengthClasses_data() {
    QTest::addColumn<QByteArray>("unit");
    QTest::addColumn<QByteArray>("relayed");
    // 601 bytes is the longest text that is relayed, and it reaches the other member as 603 with
    // the line end.
    const QByteArray text601(601, 'a');
    QTest::newRow("601 bytes are text") << text601 << text601 + "\r\n";
    QTest::newRow("602 bytes are discarded") << QByteArray(602, 'a') << QByteArray();
    QTest::newRow("324 bytes are audio") << frame('y', 324) << frame('y', 324);
    QTest::newRow("325 bytes are audio") << frame('z') << frame('z');
    // Frames that TCP merged into one read: each is admitted and relayed as if it had come alone.
    QTest::newRow("two frames in one read") << frame('z') + frame('y') << frame('z') + frame('y');
    QTest::newRow("three frames in one read")
        << frame('a') + frame('b') + frame('c') << frame('a') + frame('b') + frame('c');
    // Six frames make 1950 bytes, the longest merged read that is accepted; a seventh makes 2275
    // and the whole read is dropped.
    const QByteArray six = frame('1') + frame('2') + frame('3') + frame('4') + frame('5') + frame('6');
    QTest::newRow("six frames in one read") << six << six;
    QTest::newRow("seven frames are discarded") << six + frame('7') << QByteArray();
    QTest::newRow("two frames and a byte are discarded") << frame('z') + frame('z') + "x" << QByteArray();
    // A lone block of 324 bytes counts as audio, but merged reads are accepted only in multiples
    // of 325, and 648 is not one.
    QTest::newRow("two short frames are discarded") << frame('z', 324) + frame('z', 324) << QByteArray();
    QTest::newRow("one byte is text") << QByteArray("k") << QByteArray("k\r\n");
}

void TestVoice::lengthClasses() {
    QFETCH(QByteArray, unit);
    QFETCH(QByteArray, relayed);
    auto a = joined(2);
    auto b = joined(2);
    QVERIFY(a && b);
    a->send(unit);
    if (relayed.isEmpty()) {
        // A marker afterwards shows that nothing came before it.
        QTest::qWait(150);
        a->send("marker");
        QTRY_COMPARE(b->received, QByteArray("marker\r\n"));
        QVERIFY(a->isOpen());
    } else {
        QTRY_COMPARE(b->received, relayed);
    }
}

void TestVoice::splitFrameIsText() {
    auto a = joined(2);
    auto b = joined(2);
    QVERIFY(a && b);
    const QByteArray whole(325, 'q');
    a->send(whole.left(200));
    // Waiting for the first part before sending the second keeps them as two reads, of 200 and 125
    // bytes. Each is relayed as a text with its own line end.
    QTRY_COMPARE(b->received, whole.left(200) + "\r\n");
    a->send(whole.mid(200));
    QTRY_COMPARE(b->received, whole.left(200) + "\r\n" + whole.mid(200) + "\r\n");
    QCOMPARE(int(slot(2).MicUser), 0); // text never takes the microphone
}

void TestVoice::unitsBeforeJoiningDoNothing() {
    // A member of room 2 acts as a witness: anything relayed from the stranger by mistake would
    // show up in its buffer.
    auto member = joined(2);
    QVERIFY(member);
    Client stranger;
    QVERIFY(stranger.connectTo(m_port));
    for (const QByteArray& unit :
         {QByteArray("hello"), QByteArray("#user"), QByteArray("#micc"), frame('s')}) {
        stranger.send(unit);
        // The pause lets each unit arrive as a read of its own; merged, they would form one
        // different unit.
        QTest::qWait(50);
    }
    QTest::qWait(150);
    QVERIFY(stranger.received.isEmpty());
    QVERIFY(member->received.isEmpty());
    QVERIFY(stranger.isOpen());
    QCOMPARE(int(slot(2).MicUser), 0);
}

// A number that can be read is kept in the tag even though the room is refused, while text that is
// not a number leaves the tag empty.
void TestVoice::badRoomNumbers_data() {
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QString>("tagAfter");
    QTest::newRow("beyond the table") << QByteArray("#room99") << QStringLiteral("99");
    QTest::newRow("negative") << QByteArray("#room-1") << QStringLiteral("-1");
    QTest::newRow("not a number") << QByteArray("#roomabc") << QString();
    QTest::newRow("no number") << QByteArray("#room") << QString();
}

void TestVoice::badRoomNumbers() {
    QFETCH(QByteArray, command);
    QFETCH(QString, tagAfter);
    Client c;
    QVERIFY(c.connectTo(m_port));
    c.send(command);
    QTRY_VERIFY(!c.isOpen());
    QVERIFY(c.received.isEmpty());
    QCOMPARE(m_voice->SckServer().at(1)->tag(), tagAfter);
    for (int r = 0; r < m_rooms.slotCount(); ++r)
        QCOMPARE(int(slot(r).UserNum), 0);

    // The element is reused by the next client, which starts outside any room.
    Client next;
    QVERIFY(next.connectTo(m_port));
    // Index 1 is given out again, and "#user" then has to be ignored, which shows that a tag such
    // as "99" from the previous client does not carry over.
    QTRY_COMPARE(m_voice->lastAcceptedIndex(), 1);
    next.send("#user");
    QTest::qWait(150);
    QVERIFY(next.isOpen());
    QVERIFY(next.received.isEmpty());
}

void TestVoice::secondRoomMovesTheConnection() {
    auto a = joined(2);
    auto b = joined(2);
    QVERIFY(a && b);
    a->send(" #room 3 "); // not a command: a chat text
    QTRY_COMPARE(b->received, QByteArray(" #room 3 \r\n"));
    // Without the leading blank this is a command, and the blanks around the number do no harm.
    a->send("#room 3 ");
    QTRY_COMPARE(a->received, QByteArray("#user1\r\n"));
    QCOMPARE(slot(2).UserList(), QStringLiteral("2"));
    QCOMPARE(int(slot(2).UserNum), 1);
    // The connection keeps its number 1 when it changes rooms; only the member lists and counts
    // change.
    QCOMPARE(slot(3).UserList(), QStringLiteral("1"));
    QCOMPARE(int(slot(3).UserNum), 1);
}

void TestVoice::peerCloseLeavesTheRoom() {
    auto a = joined(5);
    auto b = joined(5);
    QVERIFY(a && b);
    a->socket->disconnectFromHost();
    // The close is noticed through events, so no tick is needed to take the member out of the list
    // and the count.
    QTRY_COMPARE(slot(5).UserList(), QStringLiteral("2"));
    QCOMPARE(int(slot(5).UserNum), 1);
    QVERIFY(m_voice->SckServer().at(1)->tag().isEmpty());
}

// Follows the microphone through its changes of hands: a frame takes it when it is free, a tick or
// the holder's "#micc" frees it, and another member takes it over once MicTime is above 30.
void TestVoice::floorRules() {
    auto a = joined(2);
    auto b = joined(2);
    QVERIFY(a && b);
    const QByteArray fa = frame('a'), fb = frame('b');
    a->send(fa);
    QTRY_COMPARE(b->received, fa);
    b->take();
    QCOMPARE(int(slot(2).MicUser), 1);
    // The holder's frames pass, the other member's are dropped while MicTime is 30 or less.
    for (int i = 0; i < 3; ++i) {
        // Each tick adds 3, so the loop sees 3, 6 and 9 with the holder unchanged, and a frame
        // from the other member is refused at each step.
        m_voice->tick();
        QCOMPARE(int(slot(2).MicTime), 3 * (i + 1));
        QCOMPARE(int(slot(2).MicUser), 1);
        b->send(fb);
        QTest::qWait(60);
    }
    QVERIFY(a->received.isEmpty());
    b->send("#micc"); // not the holder: nothing changes
    QTest::qWait(60);
    QCOMPARE(int(slot(2).MicUser), 1);
    m_voice->tick(); // 12: freed
    QCOMPARE(int(slot(2).MicUser), 0);
    b->send(fb);
    QTRY_COMPARE(a->received, fb);
    QCOMPARE(int(slot(2).MicUser), 2);
    b->send("#micc");
    QTRY_COMPARE(int(slot(2).MicUser), 0);

    // Take-over once the clock has passed 30.
    a->take();
    b->send(fb);
    QTRY_COMPARE(a->received, fb);
    a->take();
    // The clock is set by hand because ticks would have freed the microphone at 12, long before
    // 30. At exactly 30 the holder still keeps it.
    slot(2).MicTime = 30;
    a->send(fa);
    QTest::qWait(100);
    QVERIFY(b->received.isEmpty());
    QCOMPARE(int(slot(2).MicUser), 2);
    // 33 is the first multiple of 3 above 30. The same frame that was refused a moment ago now
    // takes the microphone, and the clock starts again from 0.
    slot(2).MicTime = 33;
    a->send(fa);
    QTRY_COMPARE(b->received, fa);
    QCOMPARE(int(slot(2).MicUser), 1);
    QCOMPARE(int(slot(2).MicTime), 0);

    // A holder who leaves keeps the microphone until the clock frees it.
    a->socket->disconnectFromHost();
    QTRY_COMPARE(slot(2).UserList(), QStringLiteral("2"));
    // MicUser still names the client that has left, and with the clock at 0 the remaining member's
    // frame cannot take over.
    QCOMPARE(int(slot(2).MicUser), 1);
    b->send(fb);
    QTest::qWait(60);
    QCOMPARE(int(slot(2).MicUser), 1);
}

void TestVoice::tickClock() {
    RoomSlot s;
    s.RoomID = 1;
    s.MicUser = 4;
    // One step gives 32766. Another would give 32769, past the 32767 that a signed 16-bit number
    // can hold, so the clock must stay where it is.
    s.MicTime = 32763;
    advanceClock(s);
    QCOMPARE(int(s.MicTime), 32766);
    advanceClock(s);
    QCOMPARE(int(s.MicTime), 32766);
    QCOMPARE(int(s.MicUser), 0);

    // A slot without a catalogue row never runs its clock, but its dead members are swept.
    auto a = joined(4);
    QVERIFY(a);
    QByteArray f = frame('c');
    a->send(f);
    QTRY_COMPARE(int(slot(4).MicUser), 1);
    // Five ticks would bring a running clock to 15, past the 12 at which floorRules sees the
    // microphone freed. Here the clock stays at 0 and the holder stays in place.
    for (int i = 0; i < 5; ++i)
        m_voice->tick();
    QCOMPARE(int(slot(4).MicTime), 0);
    QCOMPARE(int(slot(4).MicUser), 1);
    m_voice->closeAll(); // closes without DropConnection: the member stays until the sweep
    QCOMPARE(slot(4).UserList(), QStringLiteral("1"));
    m_voice->tick();
    QCOMPARE(slot(4).UserList(), QString());
    QCOMPARE(int(slot(4).UserNum), 0);
}

void TestVoice::slowMemberDoesNotHoldUpOthers() {
    auto a = joined(2);
    auto b = joined(2);
    QVERIFY(a && b);
    // A raw socket with a tiny receive buffer that never reads.
    const int fd = korvel::testsupport::connectSmallReceiver(m_port);
    QVERIFY(fd >= 0);
    QByteArray join("#room2");
    QCOMPARE(::send(fd, join.constData(), size_t(join.size()), 0), ssize_t(join.size()));
    // The raw socket never reads its reply, so the join is confirmed from the room's member count
    // instead.
    QTRY_COMPARE(slot(2).UserNum, qint16(3));
    net::Connection* slow = m_voice->SckServer().at(3);

    // Keep sending until the kernel's buffers towards the slow member are full and the server's own queue
    // has reached the bound, then some more; the fast member must get every frame meanwhile.
    QByteArray expected;
    qint64 worst = 0;
    int sentAfterFull = 0;
    // The loop normally ends 200 frames after the queue first reaches the bound. The limit of
    // 40000 frames, 13,000,000 bytes, only stops it if that never happens.
    for (int i = 0; i < 40000 && sentAfterFull < 200; ++i) {
        QByteArray f = frame(char('A' + i % 26));
        expected += f;
        a->send(f);
        // Each frame must arrive as its own read for the server to see 325 bytes.
        QTRY_VERIFY_WITH_TIMEOUT(b->received.size() >= expected.size(), 5000);
        worst = std::max(worst, slow->bytesToSend());
        // worst never goes down, so once the bound has been reached each further frame is counted.
        // Without dropping, those 200 frames could add 65,000 bytes to the queue.
        if (worst >= VoiceServer::kAudioBacklogBytes) ++sentAfterFull;
    }
    QCOMPARE(sentAfterFull, 200);
    QCOMPARE(b->received, expected);
    // One frame of 325 bytes may go over, because a frame accepted just below the bound is queued
    // whole.
    QVERIFY2(worst <= VoiceServer::kAudioBacklogBytes + 325, qPrintable(QString::number(worst)));
    b->take();

    // Text is never dropped for it.
    const qint64 before = slow->bytesToSend();
    a->send("still there?");
    QTRY_COMPARE(b->received, QByteArray("still there?\r\n"));
    // The text has 12 characters and the line end adds 2. The exact sum works because the slow
    // member never reads, so its full queue does not drain.
    QCOMPARE(slow->bytesToSend(), before + 14);
    ::close(fd);
}

// Each frame of a merged read goes through the admission rule on its own: frames of a member who does not
// hold the microphone are all dropped, and the read takes a free microphone as its first frame would.
void TestVoice::mergedFramesFollowTheFloorRule() {
    auto a = joined(2);
    auto b = joined(2);
    auto c = joined(2);
    QVERIFY(a && b && c);
    // Arriving together, these make a read of 650 bytes. The first frame takes the free microphone
    // and the second follows as the holder's own.
    a->send(frame('a') + frame('b'));
    QTRY_COMPARE(b->received, frame('a') + frame('b'));
    QTRY_COMPARE(c->received, frame('a') + frame('b'));
    QCOMPARE(int(slot(2).MicUser), 1);
    b->take();
    c->take();
    b->send(frame('x') + frame('y') + frame('z'));
    QTest::qWait(150);
    // Both other members must receive the marker and nothing else, so none of client 2's three
    // frames got through, not even the last.
    a->send("marker");
    QTRY_COMPARE(c->received, QByteArray("marker\r\n"));
    QTRY_COMPARE(b->received, QByteArray("marker\r\n"));
    QCOMPARE(int(slot(2).MicUser), 1);
}

// A member that never reads while replies or relayed texts keep coming: once its queue would pass the
// limit it is dropped (out of the room, closed); until then nothing meant for it was left out.
void TestVoice::memberPastTheQueueLimitIsDropped_data() {
    QTest::addColumn<bool>("ownReplies");
    QTest::newRow("relayed chat texts") << false;
    QTest::newRow("its own #user replies") << true;
}

void TestVoice::memberPastTheQueueLimitIsDropped() {
    QFETCH(bool, ownReplies);
    // The room will hold 63 members, far more than the 5 that init allows.
    slot(2).MaxNum = 100;
    auto a = joined(2);
    auto b = joined(2);
    QVERIFY(a && b);
    const int fd = korvel::testsupport::connectSmallReceiver(m_port);
    QVERIFY(fd >= 0);
    // MSG_NOSIGNAL makes a send on a closed connection return an error. Without it SIGPIPE could
    // end the whole test program once the server drops this member.
    const auto rawSend = [fd](const QByteArray& bytes) {
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == ssize_t(bytes.size());
    };
    QVERIFY(rawSend("#room2"));
    QTRY_COMPARE(slot(2).UserNum, qint16(3));
    net::Connection* silent = m_voice->SckServer().at(3);
    QCOMPARE(silent->sendQueueLimit(), VoiceServer::kSendQueueLimit);

    // A full room: the #line reply grows with the member list.
    std::vector<std::unique_ptr<Client>> crowd;
    for (int k = 0; k < 60; ++k) {
        crowd.push_back(joined(2));
        QVERIFY(crowd.back());
    }
    const QByteArray chat(601, 'c');
    qint64 worst = 0;
    qint64 lastQueued = 0;
    int sends = 0;
    bool thinned = false;
    for (; sends < 40000 && silent->isConnected(); ++sends) {
        if (ownReplies) {
            // One request per read; it has to be taken before the next is sent.
            if (!rawSend("#user")) break;
            // These turns let the server take the request before the next is sent. Two merged into
            // "#user#user" would get only one reply, since anything after "#user" is ignored.
            for (int turn = 0; turn < 3; ++turn)
                QCoreApplication::processEvents();
        } else {
            a->send(chat);
            // Each text arrives as 603 bytes, so the total expected after the first send is 603
            // and after the second 1206. Waiting for it keeps the texts from merging.
            const qsizetype want = qsizetype(sends + 1) * (chat.size() + 2);
            QTRY_VERIFY_WITH_TIMEOUT(b->received.size() >= want, 5000);
        }
        const qint64 queued = silent->bytesToSend();
        // Text is never thinned: the queue only ever grows until the member goes.
        if (silent->isConnected() && queued != 0 && queued < lastQueued) thinned = true;
        // Once the member is gone its queue no longer counts, so the last value seen while it was
        // connected is kept.
        lastQueued = silent->isConnected() ? queued : lastQueued;
        worst = std::max(worst, queued);
    }
    QVERIFY2(!thinned, "a queued text went missing");
    QTRY_VERIFY(!silent->isConnected());
    QVERIFY2(worst <= VoiceServer::kSendQueueLimit, qPrintable(QString::number(worst)));
    // The queue must have come close to the limit before the drop. A relayed text adds 603 bytes
    // and a member list of 63 about 188, so either kind gets well within 4096 of it.
    QVERIFY2(worst > VoiceServer::kSendQueueLimit - 4096, qPrintable(QString::number(worst)));
    QVERIFY(!slot(2).UserList().split(QLatin1Char('|')).contains(QStringLiteral("3")));
    // Two clients, the silent member and the crowd of 60 make 63; only the silent one has left.
    QCOMPARE(int(slot(2).UserNum), 62);
    QVERIFY(silent->tag().isEmpty());
    // The others are served as before.
    b->take();
    a->send("after");
    QTRY_COMPARE(b->received, QByteArray("after\r\n"));
    ::close(fd);
}

// Frames that arrive while a relay of the same room is still giving turns between its members wait for
// it: every member gets the frames in the order the sender sent them. The sender's next frame is written
// as soon as the first receiver has the last one, i.e. from inside the relay's turns.
void TestVoice::arrivalOrderKeptWhileRelaysNest() {
    m_voice->setRelayTurnInterval(0);
    auto talker = joined(2);
    QVERIFY(talker);
    std::vector<std::unique_ptr<Client>> members;
    for (int k = 0; k < 5; ++k) {
        members.push_back(joined(2));
        QVERIFY(members.back());
    }
    constexpr int kFrames = 40;
    // Writes a four-digit number over the first four bytes, so frame 7 starts with "1007". The
    // size stays 325 and the later high bytes still mark it as audio.
    const auto frameNo = [](int n) {
        QByteArray f = frame('f');
        f.replace(0, 4, QByteArray::number(1000 + n));
        return f;
    };
    int next = 1;
    Client* first = members.front().get();
    // Qt calls slots in the order they were connected, so this one sees a buffer that is already
    // up to date. It captures local variables by reference, so events must not deliver data to
    // this socket after the test body has ended.
    QObject::connect(first->socket.get(), &QTcpSocket::readyRead, first->socket.get(), [&] {
        // The Client's own slot has appended the bytes already.
        while (next < kFrames && first->received.size() >= qsizetype(next) * 325) {
            talker->send(frameNo(next));
            ++next;
        }
    });
    // Only frame 0 is sent from here; its arrival at the first member sets off the rest.
    talker->send(frameNo(0));
    for (auto& m : members)
        QTRY_VERIFY_WITH_TIMEOUT(m->received.size() >= kFrames * 325, 10000);
    for (size_t k = 0; k < members.size(); ++k) {
        const QByteArray got = members[k]->received;
        QCOMPARE(got.size(), qsizetype(kFrames) * 325);
        for (int n = 0; n < kFrames; ++n)
            QVERIFY2(got.mid(qsizetype(n) * 325, 325) == frameNo(n),
                     qPrintable(QStringLiteral("member %1, position %2 holds frame %3")
                                    .arg(k)
                                    .arg(n)
                                    .arg(QString::fromLatin1(got.mid(qsizetype(n) * 325, 4)))));
    }
}

void TestVoice::fiveHundredConnections() {
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    for (int i = 0; i < VoiceServer::kMaxIndex; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost(QHostAddress::LocalHost, quint16(m_port));
        QVERIFY(s->waitForConnected(5000));
        clients.push_back(std::move(s));
    }
    // The system completes a TCP connection before the server accepts it, so all the clients may
    // be connected while some still wait. This lets the server catch up.
    QTRY_COMPARE(m_voice->lastAcceptedIndex(), VoiceServer::kMaxIndex);
    QTRY_VERIFY(m_voice->SckServer().at(VoiceServer::kMaxIndex) &&
                m_voice->SckServer().at(VoiceServer::kMaxIndex)->isConnected());
    // The 501st gets no element; the server never serves it.
    QTcpSocket extra;
    extra.connectToHost(QHostAddress::LocalHost, quint16(m_port));
    // The result is not checked, because the system may complete this connection even though the
    // server has no element for it. What counts is that "#room2" has no effect.
    extra.waitForConnected(2000);
    extra.write("#room2");
    QTest::qWait(300);
    QVERIFY(!m_voice->SckServer().exists(VoiceServer::kMaxIndex + 1));
    QCOMPARE(int(slot(2).UserNum), 0);
    extra.abort();

    // As soon as one leaves, its index goes to the next request.
    clients[41]->disconnectFromHost();
    QTRY_VERIFY(!m_voice->SckServer().at(42)->isConnected());
    Client next;
    QVERIFY(next.connectTo(m_port));
    next.send("#room2");
    QTRY_COMPARE(next.received, QByteArray("#user42\r\n"));
    QCOMPARE(m_voice->lastAcceptedIndex(), 42);
}

namespace {
// The service is declared last and so destroyed first, which keeps the settings alive for as long
// as it exists.
struct ServiceRig {
    Settings settings;
    std::unique_ptr<RoomService> service;
};
} // namespace

void TestVoice::serviceStartPauseStop() {
    m_voice.reset(); // the service brings its own voice server
    ServiceRig rig;
    rig.settings.webPort = qint16(test::freePort());
    rig.settings.voicePort = qint16(test::freePort());
    // The service gets the fixture's own room table, so slot() shows the rooms that it serves.
    rig.service = std::make_unique<RoomService>(*m_reactor, rig.settings, m_rooms,
                                                makePlaceholderWebListener(*m_reactor, rig.settings.webPort));
    RoomService& s = *rig.service;
    // A fixed clock makes the log lines exact. Month, day and hour are written without a leading
    // zero, minutes and seconds with one.
    s.log().setClock([] { return QDateTime(QDate(2024, 5, 1), QTime(14, 3, 5)); });
    s.open();
    QCOMPARE(s.log().text(), QStringLiteral("服务已启动2024/5/1 14:03:05\r\n"));
    // The three flags read as start, pause and stop being available: a running service offers the
    // last two, a paused one start and stop, and a stopped one only start.
    QCOMPARE(s.menuFlags(), (MenuFlags{false, true, true}));
    QVERIFY(s.timer().isActive());
    QCOMPARE(s.timer().interval(), 3000);

    Client a, b;
    QVERIFY(a.connectTo(rig.settings.voicePort));
    QVERIFY(b.connectTo(rig.settings.voicePort));
    a.send("#room2");
    QTRY_COMPARE(a.received, QByteArray("#user1\r\n"));
    b.send("#room2");
    QTRY_COMPARE(b.received, QByteArray("#user2\r\n"));
    a.take();
    b.take();
    QCOMPARE(s.userNum(), 2);
    Client web;
    QVERIFY(web.connectTo(rig.settings.webPort));

    s.SetServiceState(QStringLiteral("pause"));
    QCOMPARE(s.menuFlags(), (MenuFlags{true, false, true}));
    QVERIFY(s.log().text().endsWith(QStringLiteral("服务已暂停2024/5/1 14:03:05\r\n")));
    Client late;
    // Pausing closes the door to new clients, while those already connected go on talking, as the
    // next lines show.
    QVERIFY(!late.connectTo(rig.settings.voicePort, 1000));
    a.send("still talking");
    QTRY_COMPARE(b.received, QByteArray("still talking\r\n"));

    // An unknown word changes nothing: the flags stay as they were and the log still has its two
    // lines.
    s.SetServiceState(QStringLiteral("bogus"));
    QCOMPARE(s.menuFlags(), (MenuFlags{true, false, true}));
    QCOMPARE(s.log().text().count(QStringLiteral("\r\n")), 2);

    s.SetServiceState(QStringLiteral("stop"));
    QCOMPARE(s.menuFlags(), (MenuFlags{true, false, false}));
    QTRY_VERIFY(!a.isOpen() && !b.isOpen());
    QCOMPARE(slot(2).UserList(), QStringLiteral("1|2")); // the sweep takes them out, not the stop
    s.tick();
    QCOMPARE(slot(2).UserList(), QString());
    QCOMPARE(int(slot(2).UserNum), 0);

    s.SetServiceState(QStringLiteral("start"));
    QCOMPARE(s.menuFlags(), (MenuFlags{false, true, true}));
    Client again;
    QVERIFY(again.connectTo(rig.settings.voicePort));
    again.send("#room3");
    QTRY_COMPARE(again.received, QByteArray("#user1\r\n"));
    Client web2;
    QVERIFY(web2.connectTo(rig.settings.webPort));
}

void TestVoice::serviceStartFailureKeepsMenu() {
    m_voice.reset();
    // Holds the web port so that the service's attempt to listen on it fails.
    QTcpServer squatter;
    const int webPort = test::freePort();
    QVERIFY(squatter.listen(QHostAddress::Any, quint16(webPort)));
    ServiceRig rig;
    rig.settings.webPort = qint16(webPort);
    rig.settings.voicePort = qint16(test::freePort());
    rig.service = std::make_unique<RoomService>(*m_reactor, rig.settings, m_rooms,
                                                makePlaceholderWebListener(*m_reactor, webPort));
    RoomService& s = *rig.service;
    QSignalSpy menu(&s, &RoomService::menuFlagsChanged);
    s.open();
    QCOMPARE(s.menuFlags(), (MenuFlags{true, false, false}));
    // The flags already stand at "only start" before open(), so a failed start has no change to
    // announce.
    QCOMPARE(menu.count(), 0);
    // The operator's line (listener, port, reason), then the failure's description, each with the date.
    const QString log = s.log().text();
    QCOMPARE(log.count(QStringLiteral("\r\n")), 2);
    const QStringList lines = log.split(QStringLiteral("\r\n"));
    QVERIFY2(
        lines.at(0).startsWith(QStringLiteral("网页服务无法监听端口 %1：端口已被其他程序占用").arg(webPort)),
        qPrintable(log));
    // The real clock is running here, so the date is matched by its form. The dollar sign ties it
    // to the end of the line, after the message.
    const QString date = QStringLiteral("\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}:\\d{2}$");
    QVERIFY2(QRegularExpression(QStringLiteral("^Address in use") + date).match(lines.at(1)).hasMatch(),
             qPrintable(log));
    QVERIFY(QRegularExpression(QStringLiteral("占用") + date).match(lines.at(0)).hasMatch());
    // The voice listener was not opened.
    Client c;
    QVERIFY(!c.connectTo(rig.settings.voicePort, 1000));

    // With the port free, the same service object starts on the second attempt, so a failed start
    // leaves nothing behind that blocks a retry.
    squatter.close();
    s.SetServiceState(QStringLiteral("start"));
    QCOMPARE(s.menuFlags(), (MenuFlags{false, true, true}));
    QVERIFY(s.log().text().contains(QStringLiteral("服务已启动")));
    QVERIFY(c.connectTo(rig.settings.voicePort));
}

void TestVoice::serviceRefusesPortZero() {
    m_voice.reset();
    // The first pair has an unusable web port and the second a free web port with a negative voice
    // port, so each listener's check is reached in turn.
    for (const auto& [web, voice] : {std::pair<int, int>{0, 9999}, {test::freePort(), -5}}) {
        ServiceRig rig;
        rig.settings.webPort = qint16(web);
        rig.settings.voicePort = qint16(voice);
        rig.service = std::make_unique<RoomService>(*m_reactor, rig.settings, m_rooms,
                                                    makePlaceholderWebListener(*m_reactor, web));
        rig.service->open();
        QCOMPARE(rig.service->menuFlags(), (MenuFlags{true, false, false}));
        QVERIFY2(rig.service->log().text().contains(QStringLiteral("port")),
                 qPrintable(rig.service->log().text()));
        // Clients count from 1, and element 0 below them has to be closed after either refusal.
        QCOMPARE(rig.service->voice().SckServer().at(0)->state(), int(net::StateClosed));
    }
}

QTEST_GUILESS_MAIN(TestVoice)
#include "tst_voice.moc"
