// The control's logic without windows: registration rows, the relay pool, arrivals, talk and its limits.
#include "client/ChatSettings.h"
#include "client/Registration.h"
#include "tests/client/PalcastTestSupport.h"
#include "tests/support/GsmChunks.h"
#include "tests/support/Require.h"
#include "tests/support/StreamWrites.h"

#include <QDateTime>
#include <QTemporaryDir>

using namespace korvel::palcast;
using namespace korvel::palcast::testing;
using korvel::net::StateClosed;

class TestPalcastSession : public QObject {
    Q_OBJECT
private slots:
    void settingsAndConnectionText_data();
    void settingsAndConnectionText();
    void badSettings();
    void audioSettings();

    void registrationRow_data();
    void registrationRow();
    void failingTexts_data();
    void failingTexts();
    void databaseFailures();
    void instancesShareOneConnection();

    void unreachableRelay();
    void errorOpensNextEntry();
    void allEntriesUsed();
    void serverClose();
    void arrivalCutPerEntry();
    void textsAreNeverPlayed_data();
    void textsAreNeverPlayed();
    void lateChunkOfAShortUtterance();
    void closeEndsCapture();
    void twoEntriesEachGetFramesAndOwnStream();
    void arrivalEndsTalkAndItsLimit();
    void hotkeyStartsAndStopsTalk();
    void thirtySecondTick();
    void termination();

private:
    // Shared by all tests of the object and removed with it. Each Directory picks a random file
    // name inside, so one test's database is never another's.
    QTemporaryDir m_dir;
};

// ---- settings, cutting ----

void TestPalcastSession::settingsAndConnectionText_data() {
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("text");
    QTest::newRow("defaults") << QString()
                              << "driver={sql server};server=127.0.0.1;database=voice_db;uid=sa;pwd=";
    // The blanks around the equals sign are dropped, and the keys not given, here the database
    // name, keep their defaults.
    QTest::newRow("given") << "server = db.example\nlogin=palcast\npassword=s3cr3t\ndriver=FreeTDS"
                           << "driver={FreeTDS};server=db.example;database=voice_db;uid=palcast;pwd=s3cr3t";
    // A semicolon would end the attribute, so the value is put in braces and a closing brace
    // inside it is doubled: a;b}c becomes {a;b}}c}.
    QTest::newRow("password that would end the attribute")
        << "password=a;b}c"
        << "driver={sql server};server=127.0.0.1;database=voice_db;uid=sa;pwd={a;b}}c}";
    // The value runs from the first equals sign to the end of the line, so it may hold more of
    // them. A whole text wins over the single keys, and the comment and the blank line are
    // skipped.
    QTest::newRow("whole text") << "# a comment\n\nconnection=Driver=SQLite3;Database=/x.db\nlogin=ignored"
                                << "Driver=SQLite3;Database=/x.db";
}

void TestPalcastSession::settingsAndConnectionText() {
    QFETCH(QString, settings);
    QFETCH(QString, text);
    ChatSettings s;
    QString why;
    QVERIFY2(parseChatSettings(settings, &s, &why), qPrintable(why));
    QCOMPARE(directoryConnectionText(s), text);
    QCOMPARE(s.relayPort, 701);
}

void TestPalcastSession::badSettings() {
    ChatSettings s;
    QString why;
    // One case for each way a line can fail: a port out of range, a port that is no number, a line
    // without an equals sign, and an unknown key.
    for (const char* bad : {"relayport=0", "relayport=x", "nonsense", "colour=red"}) {
        QVERIFY2(!parseChatSettings(QString::fromLatin1(bad), &s, &why), bad);
        QVERIFY(why.startsWith(QLatin1String("settings line 1")));
    }
    // The first line is good and the second fails. The message goes to the host, so it must not
    // carry the password read before it.
    QVERIFY(!parseChatSettings(QStringLiteral("password=hunter2\nbad"), &s, &why));
    QVERIFY(!why.contains(QLatin1String("hunter2")));
    QCOMPARE(s.relayPort, 701); // nothing taken from a text that failed
}

// The audio keys reach the backend's settings; devices by name are the qt backend's.
void TestPalcastSession::audioSettings() {
    ChatSettings s;
    QString why;
    // A device name keeps its inner blank and its non-ASCII letters, while the blanks around the
    // equals sign are dropped.
    QVERIFY2(parseChatSettings(QStringLiteral("backend=qt\ninputdevice = 耳麦 mic\noutputdevice=speaker.2\n"
                                              "wavein=in.wav\nwaveout=out.wav\nrealtime=0"),
                               &s, &why),
             qPrintable(why));
    QCOMPARE(s.wave.backend, QStringLiteral("qt"));
    QCOMPARE(s.wave.inputDevice, QStringLiteral("耳麦 mic"));
    QCOMPARE(s.wave.outputDevice, QStringLiteral("speaker.2"));
    QCOMPARE(s.wave.inputFile, QStringLiteral("in.wav"));
    QCOMPARE(s.wave.outputFile, QStringLiteral("out.wav"));
    QCOMPARE(s.wave.realTime, false);
    ChatSettings defaults;
    // The pointer for the error text may be left out.
    QVERIFY(parseChatSettings(QString(), &defaults));
    QVERIFY(defaults.wave.inputDevice.isEmpty()); // the system's default
    QVERIFY(defaults.wave.outputDevice.isEmpty());
}

// ---- registration ----

void TestPalcastSession::registrationRow_data() {
    QTest::addColumn<QString>("engine");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("room");
    // Each text runs on both engines, which makes ten rows, because the two have different column
    // types and drivers.
    for (const char* engine : {"sqlite", "postgresql"}) {
        QTest::addRow("%s plain", engine) << engine << "alice%3"
                                          << "alice" << 3;
        // Blanks and tabs go from both ends of each part, but the one inside the name stays.
        QTest::addRow("%s blanks trimmed", engine) << engine << "  bob lee \t% 12 "
                                                   << "bob lee" << 12;
        // Only the first two parts between the percent signs count.
        QTest::addRow("%s further parts ignored", engine) << engine << "carol%7%x"
                                                          << "carol" << 7;
        // The room goes into a smallint column, and 32767 is the largest value of a signed 16-bit
        // number.
        QTest::addRow("%s room at the top", engine) << engine << "李雷%32767"
                                                    << "李雷" << 32767;
        QTest::addRow("%s sign", engine) << engine << "dan%-5"
                                         << "dan" << -5;
    }
}

void TestPalcastSession::registrationRow() {
    QFETCH(QString, engine);
    QFETCH(QString, text);
    QFETCH(QString, user);
    QFETCH(int, room);
    Directory dir;
    // The PostgreSQL directory depends on the machine's environment, while the SQLite one needs
    // only the temporary directory, so the two failures are told apart.
    if (!dir.create(engine, m_dir.path())) {
        KORVEL_REQUIRE(!(engine == QLatin1String("postgresql")), "KORVEL_TEST_PG not set or not usable");
        QFAIL("cannot create the SQLite directory");
    }
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), dir.text);
    rig.session->start();
    // No waiting here: the connection is already made when start() returns.
    QVERIFY(rig.entry(1) && rig.entry(1)->isConnected());
    QSignalSpy changed(rig.session.get(), &ChatSession::updateIntervalChanged);
    // A second of slack on each side, since an engine may store the time without its fraction. A
    // row written at 10:00:00.7 and stored as 10:00:00 would otherwise seem to come before the
    // start.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    const bool written = rig.session->setUpdateInterval(text);
    QVERIFY2(written, rig.errors->isEmpty() ? "" : qPrintable(rig.errors->at(0).at(0).toString()));
    QCOMPARE(changed.size(), 1);
    // The property reads as empty even after a successful assignment; the text lives on only as a
    // row.
    QCOMPARE(rig.session->updateInterval(), QString());
    QCOMPARE(dir.rows(), 1);
    const QVariantList row = dir.lastRow();
    // lastRow() gives an empty list when its query fails, so the size is checked before any value
    // is taken.
    QCOMPARE(row.size(), 5);
    QCOMPARE(row.at(0).toString(), user);
    const QDateTime at = row.at(1).toDateTime();
    QVERIFY2(at >= before && at <= QDateTime::currentDateTime().addSecs(1), qPrintable(at.toString()));
    QCOMPARE(row.at(2).toInt(), room);
    // The local end of the relay connection, as the relay sees it.
    QTRY_COMPARE(int(relay.peers.size()), 1);
    QCOMPARE(row.at(3).toString(), QString::number(relay.peers[0]->peerPort()));
    QCOMPARE(row.at(4).toString(), QStringLiteral("127.0.0.1"));
    // Each assignment writes its own row.
    QVERIFY(rig.session->setUpdateInterval(text));
    QCOMPARE(dir.rows(), 2);
}

void TestPalcastSession::failingTexts_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("no percent") << "alice 3";
    QTest::newRow("empty") << "";
    QTest::newRow("room not a number") << "alice%three";
    // Blanks are trimmed first, which leaves nothing to read as a number.
    QTest::newRow("room empty") << "alice%  ";
    // One past the largest 16-bit value. The row with -32769 is one below the smallest, so both
    // ends of the range are covered.
    QTest::newRow("room too big for 16 bits") << "alice%32768";
    QTest::newRow("room with a fraction") << "alice%3.5";
    QTest::newRow("room below the range") << "alice%-32769";
}

void TestPalcastSession::failingTexts() {
    QFETCH(QString, text);
    Directory dir;
    QVERIFY(dir.create(QStringLiteral("sqlite"), m_dir.path()));
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), dir.text);
    rig.session->start();
    QSignalSpy changed(rig.session.get(), &ChatSession::updateIntervalChanged);
    // A refused text has one visible effect, the error to the host. There is no change signal and
    // no row.
    QVERIFY(!rig.session->setUpdateInterval(text));
    QCOMPARE(rig.errors->size(), 1);
    QVERIFY(!rig.errors->at(0).at(0).toString().isEmpty());
    QCOMPARE(changed.size(), 0);
    QCOMPARE(dir.rows(), 0);
}

void TestPalcastSession::databaseFailures() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    {
        // A database that cannot be opened: told once the host listens, and again at the assignment.
        Rig rig(relay.port(),
                QStringLiteral("driver={no such driver};server=127.0.0.1;database=voice_db;uid=sa;"
                               "pwd=s3cr3tpw"));
        rig.session->start();
        QVERIFY(!rig.session->holdsDirectory());
        // The error comes from the event loop and not from within start(), so it has to be waited
        // for.
        QTRY_COMPARE(rig.errors->size(), 1);
        QVERIFY(!rig.session->setUpdateInterval(QStringLiteral("alice%3")));
        QCOMPARE(rig.errors->size(), 2);
        for (const auto& e : *rig.errors)
            QVERIFY(!e.at(0).toString().contains(QLatin1String("s3cr3tpw")));
    }
    {
        // The table is missing: the insert fails and the host hears of it.
        const QString path = m_dir.filePath(QStringLiteral("empty-directory.db"));
        {
            // The inner block ends the life of the handle and the query before removeDatabase(),
            // which must not be called while either still uses the connection.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("mk"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QVERIFY(QSqlQuery(db).exec(QStringLiteral("create table other (x int)")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("mk"));
        Rig rig(relay.port(), QStringLiteral("Driver=SQLite3;Database=") + path);
        rig.session->start();
        // Opening does not look for the table, so the session holds the directory and the fault
        // first shows at the insert.
        QVERIFY(rig.session->holdsDirectory());
        QVERIFY(!rig.session->setUpdateInterval(QStringLiteral("alice%3")));
        QCOMPARE(rig.errors->size(), 1);
    }
}

void TestPalcastSession::instancesShareOneConnection() {
    Directory dir;
    QVERIFY(dir.create(QStringLiteral("sqlite"), m_dir.path()));
    RelayStandIn relay;
    QVERIFY(relay.listen());
    // Declared before both rigs, so it is destroyed after the sessions that refer to it.
    DirectoryRegistry registry;
    // Held by pointer so that it can be released in the middle of the test while the other goes
    // on.
    auto a = std::make_unique<Rig>(relay.port(), dir.text, QByteArray(1600, char(128)), &registry);
    Rig b(relay.port(), dir.text, QByteArray(1600, char(128)), &registry);
    a->session->start();
    b.session->start();
    // Two sessions with the same connection text count as one open connection.
    QCOMPARE(registry.openCount(), 1);
    QVERIFY(a->session->setUpdateInterval(QStringLiteral("a%1")));
    // Releasing one control leaves the other's registration working.
    a.reset();
    QCOMPARE(registry.openCount(), 1);
    QVERIFY(b.session->setUpdateInterval(QStringLiteral("b%1")));
    QCOMPARE(dir.rows(), 2);
    // The last user lets go of the connection at Terminate(), without waiting for the session
    // object to be destroyed.
    b.session->Terminate();
    QCOMPARE(registry.openCount(), 0);
}

// ---- relay pool ----

void TestPalcastSession::unreachableRelay() {
    // The system picks a free port, which is then closed again, so nothing listens there. Zero
    // means that not even that worked.
    const quint16 port = closedPort();
    QVERIFY(port);
    Rig rig(port, QString());
    QVERIFY(!rig.session->talkEnabled());
    rig.session->start();
    // Talk is enabled all the same; the failed entry is gone, so the first number is free again.
    QVERIFY(rig.session->talkEnabled());
    QCOMPARE(rig.session->tcpsocket().upperBound(), 0);
    QVERIFY(!rig.session->tcpsocket().exists(1));
    // Without a connection the port is an empty text, not "0".
    QCOMPARE(rig.session->localPort(), QString());

    // Talking captures and encodes, and sends to no one.
    bool returned = false;
    // The talk action is a switch: the first call starts the talk and the next one ends it. Here
    // the end of the input makes the second call, or the capture would go on.
    connect(rig.wav, &korvel::wave::WavFileWave::inputExhausted, rig.session.get(), &ChatSession::talkAction);
    QTimer::singleShot(0, rig.session.get(), [&] {
        rig.session->talkAction();
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned, 10000);
    QVERIFY(rig.wav->inputAtEnd());
    QCOMPARE(rig.session->borderStyle(), 0);
    QCOMPARE(rig.connectedEntries(), 0);
    QVERIFY(rig.dialogs.shown.isEmpty());
    QCOMPARE(rig.session->wStream()->RecDeviceFree, korvel::audio::VB_TRUE);
}

void TestPalcastSession::errorOpensNextEntry() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString());
    rig.session->start();
    QTRY_COMPARE(int(relay.peers.size()), 1);
    // A reset and not an orderly close: an error makes the session open the next entry, while a
    // close by the relay does not, as serverClose() checks.
    resetPeer(relay.peers[0].get());
    // Entry 1 stays in the pool, closed; entry 2 is the new connection.
    QTRY_COMPARE_WITH_TIMEOUT(int(relay.peers.size()), 2, 5000);
    QTRY_VERIFY(rig.entry(2) && rig.entry(2)->isConnected());
    QVERIFY(rig.session->tcpsocket().exists(1));
    QCOMPARE(rig.entry(1)->state(), int(StateClosed));
    QVERIFY(rig.session->talkEnabled());
    // The session reports the port of its newest connection, not that of the closed first entry.
    QCOMPARE(rig.session->localPort(), QString::number(rig.entry(2)->localPort()));
}

void TestPalcastSession::allEntriesUsed() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString());
    rig.session->start();
    // start() has taken entry 1, so the loop begins at 2 and fills the pool up to 32.
    for (int i = 2; i <= ChatSession::kEntries; ++i)
        rig.session->ConnectToServer();
    QCOMPARE(rig.session->tcpsocket().upperBound(), 32);
    QCOMPARE(rig.connectedEntries(), 32);
    // A 33rd attempt finds no free number and opens nothing.
    rig.session->ConnectToServer();
    QCOMPARE(rig.session->LoadFreeSocket(), -1);
    QTRY_COMPARE(int(relay.peers.size()), 32);

    // The relay's list follows the order of accepting, which need not be that of the entries, so
    // the peer is looked up by port.
    QTcpSocket* peer = relay.peerOf(rig.entry(5)->localPort());
    QVERIFY(peer);
    resetPeer(peer);
    QTRY_COMPARE_WITH_TIMEOUT(rig.entry(5)->state(), int(StateClosed), 5000);
    // A connection that should not happen needs time to show up. Entry 5 is closed but still in
    // the pool, so its number is not free and the error opens nothing: 32 peers stay, 31 entries
    // are connected.
    QTest::qWait(200);
    QCOMPARE(int(relay.peers.size()), 32);
    QVERIFY(!relay.server.hasPendingConnections());
    QCOMPARE(rig.session->tcpsocket().upperBound(), 32);
    QCOMPARE(rig.connectedEntries(), 31);
}

void TestPalcastSession::serverClose() {
    Directory dir;
    QVERIFY(dir.create(QStringLiteral("sqlite"), m_dir.path()));
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), dir.text);
    rig.session->start();
    QVERIFY(rig.session->holdsDirectory());
    QTRY_COMPARE(int(relay.peers.size()), 1);
    // An orderly close. It disables talk and also gives up the directory, so the registration
    // further down fails with an error and writes no row.
    relay.peers[0]->disconnectFromHost();
    QTRY_VERIFY_WITH_TIMEOUT(!rig.session->talkEnabled(), 5000);
    QCOMPARE(rig.entry(1)->state(), int(StateClosed));
    QVERIFY(!rig.session->holdsDirectory());
    QTest::qWait(100);
    QCOMPARE(int(relay.peers.size()), 1); // a close opens no new connection
    QVERIFY(!rig.session->setUpdateInterval(QStringLiteral("alice%3")));
    QCOMPARE(rig.errors->size(), 1);
    QCOMPARE(dir.rows(), 0);
}

void TestPalcastSession::arrivalCutPerEntry() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString());
    rig.session->start();
    QTRY_COMPARE(int(relay.peers.size()), 1);
    QTcpSocket* peer = relay.peers[0].get();
    korvel::audio::WaveStream& engine = *rig.session->wStream();
    // Played at once: the stream store steps as chunks come and go.
    const QByteArray audio = korvel::testsupport::gsmChunkBytes(2, 3);
    // A chunk is 325 bytes, so 200 of them wait as the partial of entry 1 and nothing reaches the
    // stream yet.
    peer->write(audio.left(200));
    QTRY_COMPARE(rig.session->partial(1).partialLength(), 200);
    QCOMPARE(engine.streamWriteIdx(1), 0);
    // The other 450 bytes bring the total to 650, which is exactly two chunks: the first is
    // completed by 125 bytes, the second follows whole and no partial is left.
    peer->write(audio.mid(200));
    QTRY_COMPARE(engine.streamWriteIdx(1), 2);
    QCOMPARE(rig.session->partial(1).partialLength(), 0);
    QTRY_COMPARE(engine.streamReadIdx(1), 2);
    QCOMPARE(engine.StreamInQueue(), 0);
    // Each chunk of 325 bytes decodes to 1600 bytes of sound.
    QTRY_COMPARE(int(rig.wav->played().size()), 2 * 1600);
}

void TestPalcastSession::textsAreNeverPlayed_data() {
    // Writes of the relay: "F0".."F3" whole chunks, "F1<300" and "F1>300" the two parts of one, anything
    // else text. voice sends its broadcast and its minute's "#CLOSEMIC#" to every connection.
    QTest::addColumn<QList<QStringList>>("writes");
    using W = QList<QStringList>;
    // The text stands first and in the same write as audio, so the cut must find where the text
    // ends and the chunk begins.
    QTest::newRow("broadcast before audio") << W{{"#BC#服务器将在十分钟后维护", "F0", "F1"}};
    QTest::newRow("close mic inside audio") << W{{"F0", "#CLOSEMIC#", "F1", "F2"}};
    QTest::newRow("broadcast after audio, then more") << W{{"F0", "#BC#大家好"}, {"F1"}};
    // The last 25 bytes come alone in a write and must be joined to the 300 before them, not taken
    // for a text.
    QTest::newRow("a chunk split 300 + 25") << W{{"F0", "F1<300"}, {"F1>300"}, {"F2"}};
    // F1 is cut at 300 with a text before its first part and another right after its last 25
    // bytes, so the partial has to survive the texts around it.
    QTest::newRow("texts between split chunks")
        << W{{"F0", "#CLOSEMIC#", "F1<300"}, {"F1>300", "#BC#注意", "F2"}, {"#MSG#x", "F3"}};
}

void TestPalcastSession::textsAreNeverPlayed() {
    QFETCH(QList<QStringList>, writes);
    const QList<QByteArray> chunks = korvel::testsupport::gsmChunks(4, 41);
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString());
    rig.session->start();
    QTRY_COMPARE(int(relay.peers.size()), 1);
    // Collects the chunks in the order they are written. Texts are not in it, so equality below
    // proves both that no chunk was lost and that no text was played.
    QList<QByteArray> sent;
    for (const QStringList& write : writes) {
        const QByteArray bytes = korvel::testsupport::streamWrite(write, chunks, &sent);
        relay.peers[0]->write(bytes);
        // TCP keeps no boundaries between writes. The flush and the pause let each one arrive on
        // its own, so the splits in the table are really met.
        relay.peers[0]->flush();
        QTest::qWait(30);
    }
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.script->written().size()), int(sent.size()), 5000);
    // The count is already right here. The extra wait gives a wrongly played text the time to
    // appear before the lists are compared.
    QTest::qWait(200);
    QCOMPARE(rig.script->written(), sent);
    QCOMPARE(rig.session->wStream()->StreamInQueue(), 0);
}

// A chunk that comes while the one before still plays is heard within a slice, not with the next utterance.
void TestPalcastSession::lateChunkOfAShortUtterance() {
    const QList<QByteArray> chunks = korvel::testsupport::gsmChunks(2, 43);
    RelayStandIn relay;
    QVERIFY(relay.listen());
    // Real time, so the first chunk takes a while to play and the second can arrive meanwhile.
    Rig rig(relay.port(), QString(), QByteArray(1600, char(128)), nullptr, true);
    rig.session->start();
    QTRY_COMPARE(int(relay.peers.size()), 1);
    QTcpSocket* peer = relay.peers[0].get();
    QElapsedTimer clock;
    qint64 secondSent = -1, secondWritten = -1;
    // Called for the device's calls. The moment counts once two buffers have been written, which
    // is when the second chunk reaches the device.
    rig.script->setHook([&](const QString& call, int) {
        if (call == QLatin1String("waveOutWrite") && rig.script->written().size() == 2)
            secondWritten = clock.elapsed();
    });
    clock.start();
    peer->write(chunks[0]);
    // The second one comes while the first plays: the timer fires inside the playback's waits.
    QTimer::singleShot(150, this, [&] {
        peer->write(chunks[1]);
        secondSent = clock.elapsed();
    });
    QTRY_VERIFY_WITH_TIMEOUT(secondWritten >= 0, 3000);
    qInfo("second chunk sent at %lld ms, written to the device at %lld ms", qlonglong(secondSent),
          qlonglong(secondWritten));
    QVERIFY(secondWritten - secondSent < 300);
    QCOMPARE(rig.script->written(), chunks);
    QTRY_COMPARE_WITH_TIMEOUT(int(rig.wav->played().size()), 2 * 1600, 2000);
}

void TestPalcastSession::closeEndsCapture() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    // A microphone that never runs dry, in real time: only the close can end this talk.
    Rig rig(relay.port(), QString(), QByteArray(2000 * 1600, char(140)), nullptr, true);
    rig.session->start();
    QTRY_COMPARE(int(relay.peers.size()), 1);
    QTcpSocket* peer = relay.peers[0].get();
    // Still -1 until the relay has closed, so the slot below closes once although readyRead comes
    // again and again.
    int borderWhenClosed = -1;
    QElapsedTimer sinceClose;
    // Runs inside the capture, which holds the stack until the talk ends.
    connect(peer, &QTcpSocket::readyRead, this, [&] {
        // Waits for a whole frame of 325 bytes, which proves that the talk is running and sending
        // before the connection is closed.
        if (borderWhenClosed >= 0 || peer->bytesAvailable() < 325) return;
        borderWhenClosed = rig.session->borderStyle();
        sinceClose.start();
        peer->disconnectFromHost();
    });
    bool returned = false;
    QTimer::singleShot(0, rig.session.get(), [&] {
        rig.session->talkAction();
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned, 5000);
    QCOMPARE(borderWhenClosed, 1);
    qInfo("capture ended %lld ms after the relay closed", qlonglong(sinceClose.elapsed()));
    // The input would last far longer in real time, so an end within a second can only come from
    // the close.
    QVERIFY(sinceClose.elapsed() < 1000);
    QVERIFY(!rig.session->talkEnabled());
    QCOMPARE(rig.session->borderStyle(), 0);
    QVERIFY(!rig.session->Timer().isActive());
    QCOMPARE(rig.session->wStream()->RecDeviceFree, korvel::audio::VB_TRUE);
}

void TestPalcastSession::twoEntriesEachGetFramesAndOwnStream() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString(), QByteArray(3 * 1600, char(170)));
    rig.session->start();
    // The second connection takes the next free number, 2.
    rig.session->ConnectToServer();
    QCOMPARE(rig.connectedEntries(), 2);
    QTRY_COMPARE(int(relay.peers.size()), 2);
    QTcpSocket* p1 = relay.peerOf(rig.entry(1)->localPort());
    QTcpSocket* p2 = relay.peerOf(rig.entry(2)->localPort());
    QVERIFY(p1 && p2 && p1 != p2);

    bool returned = false;
    connect(rig.wav, &korvel::wave::WavFileWave::inputExhausted, rig.session.get(), &ChatSession::talkAction);
    QTimer::singleShot(0, rig.session.get(), [&] {
        rig.session->talkAction();
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned, 10000);
    // Each 1600 bytes of input become one frame of 325 bytes, so three frames are due at each
    // peer.
    QTRY_VERIFY(p1->bytesAvailable() >= 3 * 325 && p2->bytesAvailable() >= 3 * 325);
    QTest::qWait(100);
    const QByteArray to1 = p1->readAll(), to2 = p2->readAll();
    QCOMPARE(to1.size() % 325, 0);
    QCOMPARE(to1, to2); // every frame to each entry

    // Audio from each entry goes to the stream of that number and plays on its own.
    korvel::audio::WaveStream& engine = *rig.session->wStream();
    const int runs = rig.wav->outputRuns();
    // Entry 1 gets two frames and entry 2 gets one, so the indexes of the two streams differ and a
    // mix-up would show. Together they make three times 1600 bytes of sound.
    p1->write(to1.left(650));
    p2->write(to1.mid(325, 325));
    QTRY_COMPARE(engine.streamReadIdx(1), 2);
    QTRY_COMPARE(engine.streamReadIdx(2), 1);
    QCOMPARE(engine.streamWriteIdx(1), 2);
    QCOMPARE(engine.streamWriteIdx(2), 1);
    // At least one run of the output for each stream, since the two are not mixed into one.
    QVERIFY(rig.wav->outputRuns() >= runs + 2);
    QTRY_COMPARE(int(rig.wav->played().size()), 3 * 1600);
}

void TestPalcastSession::arrivalEndsTalkAndItsLimit() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    // A microphone that never runs dry: only the arrival ends this talk.
    Rig rig(relay.port(), QString(), QByteArray(2000 * 1600, char(140)));
    rig.session->start();
    QTRY_COMPARE(int(relay.peers.size()), 1);
    QTcpSocket* peer = relay.peers[0].get();
    bool returned = false;
    int borderWhenSent = -1;
    bool limitRunning = false;
    // Everything below runs inside the capture, which holds the stack until the talk ends.
    connect(peer, &QTcpSocket::readyRead, this, [&] {
        // Replies once, after two frames have come in; later signals find borderWhenSent already
        // set.
        if (borderWhenSent >= 0 || peer->bytesAvailable() < 2 * 325) return;
        borderWhenSent = rig.session->borderStyle();
        limitRunning = rig.session->Timer().isActive();
        // The size of two chunks, hence the 2 * 1600 bytes expected at the end.
        peer->write(QByteArray(2 * 325, char(0x55)));
    });
    QTimer::singleShot(0, rig.session.get(), [&] {
        rig.session->talkAction();
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned, 5000);
    QCOMPARE(borderWhenSent, 1);
    QVERIFY(limitRunning);
    QCOMPARE(rig.session->borderStyle(), 0);
    QCOMPARE(rig.session->wStream()->Recording, korvel::audio::VB_FALSE);
    // The limit stops with the talk, so its tick cannot start a talk on its own.
    QVERIFY(!rig.session->Timer().isActive());
    // The audio that ended the talk played once capture had ended.
    QTRY_COMPARE(int(rig.wav->played().size()), 2 * 1600);
    QCOMPARE(rig.session->wStream()->StreamInQueue(), 0);
}

void TestPalcastSession::hotkeyStartsAndStopsTalk() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString(), QByteArray(2000 * 1600, char(140)));
    FakeKeys keys;
    rig.session->setKeyState(&keys);
    rig.session->start();
    QVERIFY(rig.session->Timer1().isActive());
    // The key is polled, so a press is noticed up to 300 ms after it happens.
    QCOMPARE(rig.session->Timer1().interval(), 300);
    int talks = 0, stops = 0;
    connect(rig.session.get(), &ChatSession::talkChanged, this, [&] {
        // The key goes up at every change, so that one press is not taken for several by the polls
        // that follow.
        keys.down = false;
        if (rig.session->borderStyle() == 1) {
            ++talks;
            // Pressed again while the capture runs inside the first press's action.
            QTimer::singleShot(350, this, [&] { keys.down = true; });
        } else {
            ++stops;
        }
    });
    keys.down = true;
    QTRY_VERIFY_WITH_TIMEOUT(stops == 1, 5000);
    QCOMPARE(talks, 1);
    QTRY_VERIFY(rig.session->wStream()->RecDeviceFree == korvel::audio::VB_TRUE);
    QVERIFY(relay.peers[0]->bytesAvailable() >= 325);
    // Long enough for two more polls, which must start nothing while the key is up.
    QTest::qWait(700);
    QCOMPARE(talks, 1); // up: nothing more
}

void TestPalcastSession::thirtySecondTick() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString(), QByteArray(2000 * 1600, char(140)));
    rig.session->start();
    QCOMPARE(rig.session->Timer().interval(), 30000);
    // The limit belongs to a talk: it is set to 30 seconds from the start but does not run until
    // one begins.
    QVERIFY(!rig.session->Timer().isActive());
    bool returned = false;
    QTimer::singleShot(0, rig.session.get(), [&] {
        rig.session->talkAction();
        returned = true;
    });
    // The tick is driven from here instead of waiting 30 seconds.
    QTimer::singleShot(200, rig.session.get(), [&] { rig.session->timerTick(); });
    QTRY_VERIFY_WITH_TIMEOUT(returned, 5000);
    QCOMPARE(rig.session->borderStyle(), 0);
    QVERIFY(!rig.session->Timer().isActive());
    QVERIFY(relay.peers[0]->bytesAvailable() >= 325);
}

void TestPalcastSession::termination() {
    RelayStandIn relay;
    QVERIFY(relay.listen());
    Rig rig(relay.port(), QString(), QByteArray(2000 * 1600, char(140)));
    rig.session->start();
    rig.session->ConnectToServer();
    QTRY_COMPARE(int(relay.peers.size()), 2);
    bool returned = false;
    QTimer::singleShot(0, rig.session.get(), [&] {
        rig.session->talkAction();
        returned = true;
    });
    // Terminated while the capture runs inside the talk action: the engine goes once the capture returns.
    QTimer::singleShot(300, rig.session.get(), [&] {
        rig.session->Terminate();
        // The capture is still on the stack below this call and uses the engine, so Terminate()
        // may only mark it for release. After the talk action has returned the pointer is null.
        QVERIFY(rig.session->wStream() != nullptr);
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned, 5000);
    QCOMPARE(rig.session->CLOSINGAPPLICATION, korvel::audio::VB_TRUE);
    QCOMPARE(rig.session->wStream(), nullptr);
    QCOMPARE(rig.connectedEntries(), 0);
    // The relay sees the connection end as well, which needs the event loop.
    QTRY_VERIFY(relay.peers[0]->state() == QAbstractSocket::UnconnectedState);
    rig.session->talkAction(); // nothing left to talk with; must not crash
}

// Makes a QCoreApplication: an event loop for sockets and timers without a window system.
QTEST_GUILESS_MAIN(TestPalcastSession)
#include "tst_palcast_session.moc"
