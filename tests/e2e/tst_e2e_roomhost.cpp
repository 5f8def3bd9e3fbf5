// Speech through roomhost between roomvoice clients: frames unchanged, audio as libgsm decodes it (also
// played by the qt backend on a PulseAudio sink), floor rules.
#include "E2eSinkChecks.h"
#include "E2eSupport.h"
#include "platform/wave/WavFile.h"
#include "tests/sound/SoundSupport.h"
#include "tools/roomvoice/FrameLog.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using korvel::roomvoice::FrameRecord;
using korvel::roomvoice::readFrameLog;

namespace {

const char kSentenceA[] = "The quick brown fox jumps over the lazy dog.";
const char kSentenceB[] = "Seven silver swans swam silently across the lake at dawn, one after another.";

int frameCount(const QString& wav) {
    QByteArray pcm;
    QString why;
    if (!korvel::wave::readWavAsPcm8k(wav, &pcm, &why)) return -1;
    return int((pcm.size() + 1599) / 1600);
}

} // namespace

class TestE2eRoomhost : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void speechArrivesUnchanged();
    void speechPlaysOnASink();
    void secondSpeakerWaitsForTheFloor();
    void refusedJoins_data();
    void refusedJoins();

private:
    QStringList client(int room, const QStringList& extra) const {
        return QStringList{QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--port"), QString::number(m_voicePort),
                           QStringLiteral("--room"), QString::number(room)} +
               extra;
    }
    QString path(const char* name) const { return m_tmp->filePath(QLatin1String(name)); }

    std::unique_ptr<QTemporaryDir> m_fixtures;
    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<e2e::Child> m_server;
    QString m_speechA, m_speechB;
    int m_voicePort = 0;
};

void TestE2eRoomhost::initTestCase() {
    QVERIFY2(QFile::exists(e2e::binPath("roomhost")), "roomhost is not built");
    QVERIFY2(QFile::exists(e2e::binPath("roomvoice")), "roomvoice is not built");
    QVERIFY2(QFile::exists(e2e::sampleCatalogue()), "the sample catalogue is not built");
    m_fixtures = std::make_unique<QTemporaryDir>();
    m_speechA = m_fixtures->filePath(QStringLiteral("a.wav"));
    m_speechB = m_fixtures->filePath(QStringLiteral("b.wav"));
    QString why;
    QVERIFY2(e2e::makeSpeech(QLatin1String(kSentenceA), m_speechA, &why), qPrintable(why));
    QVERIFY2(e2e::makeSpeech(QLatin1String(kSentenceB), m_speechB, &why), qPrintable(why));
    QVERIFY(frameCount(m_speechA) > 10);
    QVERIFY(frameCount(m_speechB) > frameCount(m_speechA) + 5);
}

// A fresh server for every case: the floor clock of a room starts with the console, and a room that has
// run for 12 seconds frees its microphone at every tick.
void TestE2eRoomhost::init() {
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    QDir(m_tmp->path()).mkpath(QStringLiteral("DataBase"));
    QVERIFY(QFile::copy(e2e::sampleCatalogue(), path("DataBase/Web.mdb")));
    m_voicePort = e2e::freePort();
    int webPort = e2e::freePort();
    while (webPort == m_voicePort)
        webPort = e2e::freePort();
    QFile ini(path("config.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[Data]\r\nPassword=\r\n[Web]\r\nPort=" + QByteArray::number(webPort) + "\r\nDataport=" +
              QByteArray::number(m_voicePort) + "\r\nDataHostIP=127.0.0.1\r\nDefaulttitle=e2e\r\n");
    ini.close();
    m_server = std::make_unique<e2e::Child>(QStringLiteral("roomhost"));
    m_server->start(e2e::binPath("roomhost"),
                    {QStringLiteral("--dir"), m_tmp->path(), QStringLiteral("--headless")});
    QVERIFY2(m_server->waitFor("服务已启动"), qPrintable(m_server->describe()));
}

void TestE2eRoomhost::cleanup() {
    m_server.reset();
    m_tmp.reset();
}

void TestE2eRoomhost::speechArrivesUnchanged() {
    e2e::Child listener(QStringLiteral("listener"));
    listener.start(e2e::binPath("roomvoice"),
                   client(5, {QStringLiteral("--record"), path("heard.wav"), QStringLiteral("--frames-in"),
                              path("in.log"), QStringLiteral("--seconds"), QStringLiteral("60")}));
    QVERIFY2(listener.waitFor("joined room 5 as "), qPrintable(listener.describe()));
    // The room state as people read it, and with --raw-who as the server sent it.
    QVERIFY2(listener.waitFor("room 5: microphone free; 1 in the room: "), qPrintable(listener.describe()));
    QVERIFY2(listener.out().contains(" (you)"), qPrintable(listener.describe()));

    e2e::Child speaker(QStringLiteral("speaker"));
    speaker.start(e2e::binPath("roomvoice"),
                  client(5, {QStringLiteral("--speak"), m_speechA, QStringLiteral("--frames-out"),
                             path("out.log"), QStringLiteral("--say"), QStringLiteral("大家好，我来说一句"),
                             QStringLiteral("--exit-after-speak"), QStringLiteral("--raw-who")}));
    QVERIFY2(speaker.waitForEnd(30000), qPrintable(speaker.describe()));
    QVERIFY2(speaker.endedCleanly(), qPrintable(speaker.describe()));
    QVERIFY2(speaker.out().contains("microphone given back"), qPrintable(speaker.describe()));
    // The speaker saw both members in the room state it asked for.
    QVERIFY2(QRegularExpression(QStringLiteral("#line0\\|\\d+\\|\\d+"))
                 .match(QString::fromUtf8(speaker.out()))
                 .hasMatch(),
             qPrintable(speaker.describe()));

    QVERIFY2(listener.waitFor("chat: 大家好，我来说一句", 5000), qPrintable(listener.describe()));
    const int expected = frameCount(m_speechA);
    // The last frame is on its way or playing; the listener ends cleanly on SIGTERM and writes it all.
    QTest::qWait(1500);
    QVERIFY2(listener.stop(), qPrintable(listener.describe()));
    QVERIFY2(listener.endedCleanly(), qPrintable(listener.describe()));

    QList<FrameRecord> sent, heard;
    QVERIFY(readFrameLog(path("out.log"), &sent));
    QVERIFY(readFrameLog(path("in.log"), &heard));
    QCOMPARE(sent.size(), expected);
    for (const FrameRecord& r : sent)
        QCOMPARE(r.bytes.size(), 325);
    // Real-time pace: a slice cannot be sent before it has been captured, 200 ms after the one before.
    QVERIFY2(sent.last().second - sent.first().second >= qint64(expected - 1) * 200000 - 30000,
             qPrintable(QString::number(sent.last().second - sent.first().second)));
    QCOMPARE(e2e::frameBytes(heard), e2e::frameBytes(sent));
    for (qsizetype i = 0; i < heard.size(); ++i) {
        QVERIFY(heard[i].first >= sent[i].second);  // arrived after it was sent
        QVERIFY(heard[i].second >= heard[i].first); // played after it arrived
    }

    // The recording is what one libgsm decoder makes of the sent frames, bit for bit, from start to end.
    QVector<qint16> recorded;
    QVERIFY(korvel::wave::readPcm16Wav(path("heard.wav"), &recorded));
    const QVector<qint16> reference = e2e::libgsmDecode(e2e::frameBytes(sent));
    QCOMPARE(recorded.size(), reference.size());
    QVERIFY(recorded == reference);
    // And it is speech, not silence.
    int loud = 0;
    for (qint16 s : recorded)
        loud += std::abs(int(s)) > 2000;
    QVERIFY(loud > 1000);
    qInfo().noquote() << QString::fromUtf8(listener.out()).trimmed().split(QLatin1Char('\n')).last();
}

// The listener plays with the qt backend on a sink of the test's own (the private PulseAudio server): what
// the sink's monitor records is one libgsm decode of the frames sent, sample for sample, with no gap.
void TestE2eRoomhost::speechPlaysOnASink() {
    QString why;
    KORVEL_REQUIRE(sound::pulseReady(&why), why);
    sound::Modules modules;
    const QString sink = sound::uniqueName("roomvoice_speaker");
    QVERIFY(modules.nullSink(sink));
    sound::MonitorRecorder monitor;
    QVERIFY(monitor.start(sink));

    e2e::Child listener(QStringLiteral("listener"));
    listener.start(e2e::binPath("roomvoice"), client(5, {QStringLiteral("--output-device"), sink,
                                                         QStringLiteral("--seconds"), QStringLiteral("60")}));
    QVERIFY2(listener.waitFor("room 5: microphone free; 1 in the room: "), qPrintable(listener.describe()));
    e2e::Child speaker(QStringLiteral("speaker"));
    speaker.start(e2e::binPath("roomvoice"),
                  client(5, {QStringLiteral("--speak"), m_speechA, QStringLiteral("--frames-out"),
                             path("out.log"), QStringLiteral("--exit-after-speak")}));
    // The loop runs meanwhile, so the recorder keeps reading.
    QTRY_VERIFY_WITH_TIMEOUT(speaker.process().state() == QProcess::NotRunning, 30000);
    QVERIFY2(speaker.process().exitCode() == 0, qPrintable(speaker.describe()));
    QTest::qWait(1500); // the last frame arrives and plays
    const QVector<qint16> recorded = monitor.stop();
    QVERIFY2(listener.stop(), qPrintable(listener.describe()));
    QVERIFY2(listener.endedCleanly(), qPrintable(listener.describe()));

    QList<FrameRecord> sent;
    QVERIFY(readFrameLog(path("out.log"), &sent));
    QCOMPARE(sent.size(), frameCount(m_speechA));
    e2e::comparePlayedOnSink(recorded, e2e::frameBytes(sent), sink);
}

void TestE2eRoomhost::secondSpeakerWaitsForTheFloor() {
    e2e::Child first(QStringLiteral("first speaker"));
    e2e::Child second(QStringLiteral("second speaker"));
    // The first speaker joins and starts; the second joins and talks over it a second later.
    first.start(
        e2e::binPath("roomvoice"),
        client(8, {QStringLiteral("--speak"), m_speechA, QStringLiteral("--frames-out"), path("a-out.log"),
                   QStringLiteral("--frames-in"), path("a-in.log"), QStringLiteral("--record"),
                   path("a-heard.wav"), QStringLiteral("--seconds"), QStringLiteral("60")}));
    QVERIFY2(first.waitFor("speaking "), qPrintable(first.describe()));
    QTest::qWait(1000);
    second.start(
        e2e::binPath("roomvoice"),
        client(8, {QStringLiteral("--speak"), m_speechB, QStringLiteral("--frames-out"), path("b-out.log"),
                   QStringLiteral("--frames-in"), path("b-in.log"), QStringLiteral("--exit-after-speak"),
                   QStringLiteral("--linger"), QStringLiteral("1")}));
    QVERIFY2(second.waitForEnd(40000), qPrintable(second.describe()));
    QVERIFY2(second.endedCleanly(), qPrintable(second.describe()));
    QVERIFY2(first.waitFor("microphone given back", 5000), qPrintable(first.describe()));
    QTest::qWait(1000);
    QVERIFY2(first.stop(), qPrintable(first.describe()));

    QList<FrameRecord> aSent, aHeard, bSent, bHeard;
    QVERIFY(readFrameLog(path("a-out.log"), &aSent));
    QVERIFY(readFrameLog(path("a-in.log"), &aHeard));
    QVERIFY(readFrameLog(path("b-out.log"), &bSent));
    QVERIFY(readFrameLog(path("b-in.log"), &bHeard));
    QCOMPARE(aSent.size(), frameCount(m_speechA));
    QCOMPARE(bSent.size(), frameCount(m_speechB));

    // The second speaker heard the first from the moment it joined, and only the first.
    QVERIFY(!bHeard.isEmpty());
    const QList<QByteArray> aFrames = e2e::frameBytes(aSent);
    const qsizetype from = aFrames.indexOf(bHeard.first().bytes);
    QVERIFY2(from >= 0 && from < 10, qPrintable(QString::number(from)));
    QCOMPARE(e2e::frameBytes(bHeard), aFrames.mid(from));

    // The first heard none of the second's frames while it held the microphone: only a run of them that
    // began after its own last frame (the release follows it), and then every later one.
    const qint64 released = aSent.last().second;
    QVERIFY2(!aHeard.isEmpty(), "the second speaker never got the microphone after the release");
    const QList<QByteArray> bFrames = e2e::frameBytes(bSent);
    const qsizetype k = bFrames.indexOf(aHeard.first().bytes);
    QVERIFY(k > 0);
    QCOMPARE(e2e::frameBytes(aHeard), bFrames.mid(k));
    QVERIFY2(bSent[k].second > released,
             "a frame of the second speaker got through while the first held the floor");
    QVERIFY2(bSent[k - 1].second < released + 400000, "frames after the release were dropped");
    // Many frames of the second speaker were sent while the first held the microphone, and were dropped.
    QVERIFY(k >= 5);

    QVector<qint16> recorded;
    QVERIFY(korvel::wave::readPcm16Wav(path("a-heard.wav"), &recorded));
    QVERIFY(recorded == e2e::libgsmDecode(bFrames.mid(k)));
}

void TestE2eRoomhost::refusedJoins_data() {
    QTest::addColumn<int>("room");
    QTest::addColumn<bool>("deadPort");
    QTest::addColumn<QString>("message");
    // The sample catalogue's largest room number is 20.
    QTest::newRow("room beyond the table") << 999 << false << "before the join reply";
    QTest::newRow("nobody listening") << 5 << true << "connection error";
}

void TestE2eRoomhost::refusedJoins() {
    QFETCH(int, room);
    QFETCH(bool, deadPort);
    QFETCH(QString, message);
    if (deadPort) m_voicePort = e2e::freePort();
    e2e::Child c(QStringLiteral("client"));
    c.start(e2e::binPath("roomvoice"), client(room, {QStringLiteral("--seconds"), QStringLiteral("20")}));
    QVERIFY2(c.waitForEnd(10000), qPrintable(c.describe()));
    QCOMPARE(c.process().exitCode(), 1);
    QVERIFY2(QString::fromUtf8(c.err()).contains(message), qPrintable(c.describe()));
}

QTEST_GUILESS_MAIN(TestE2eRoomhost)
#include "tst_e2e_roomhost.moc"
