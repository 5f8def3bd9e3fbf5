// Speech through voice as the relay of palcast controls on the WAV backend: frames unchanged on the wire
// and at the listener, playback as libgsm decodes it; palcast has no floor, so every frame is relayed.
#include "E2eSinkChecks.h"
#include "E2eVoiceChecks.h"
#include "VoiceServer.h"
#include "client/ChatSession.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/text/CodePage.h"
#include "platform/wave/WavFile.h"
#include "tests/sound/SoundSupport.h"
#include "tests/support/SplittingProxy.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using korvel::palcast::ChatSession;

namespace {

struct Palcast {
    Palcast(int port, const QString& mic, bool realTime = true) {
        korvel::palcast::ChatSettings s;
        s.relayPort = port;
        auto owned =
            std::make_unique<e2e::WaveTap>(korvel::wave::WavFileWave::Options{mic, {}, {}, realTime});
        tap = owned.get();
        session = std::make_unique<ChatSession>(s, std::move(owned), dialogs, registry);
        // Speaker and listener share one thread here: a listener's long playback run would hold the speaker's
        // capture loop below it on the stack. These tests keep playback starting on arrival, as before the
        // start-up slack (tests/sound covers the slack with a speaker of its own).
        session->playbackStart().setWaits(0, 0);
    }
    korvel::ui::TestDialogs dialogs;
    korvel::palcast::DirectoryRegistry registry;
    e2e::WaveTap* tap = nullptr;
    std::unique_ptr<ChatSession> session;
};

} // namespace

class TestE2eVoicePalcast : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void speechThroughTheRelay();
    void speechThroughASplittingProxy();
    void speechPlaysOnASink();

private:
    void speakTheFile(Palcast& speaker, Palcast& listener);

    QTemporaryDir m_dir;
    e2e::VoiceServer m_voice;
    QString m_speech;
    int m_frames = 0;
};

void TestE2eVoicePalcast::initTestCase() {
    QString why;
    QVERIFY2(m_voice.start(&why), qPrintable(why));
    m_speech = m_dir.filePath(QStringLiteral("sentence.wav"));
    QVERIFY2(
        e2e::makeSpeech(QStringLiteral("Every word I say goes through the relay unchanged."), m_speech, &why),
        qPrintable(why));
    QByteArray pcm;
    QVERIFY2(korvel::wave::readWavAsPcm8k(m_speech, &pcm, &why), qPrintable(why));
    m_frames = int((pcm.size() + 1599) / 1600);
}

// The speaker talks until its file runs out, then gives the microphone back; returns once the listener's
// playback ended and anything more would have arrived.
void TestE2eVoicePalcast::speakTheFile(Palcast& speaker, Palcast& listener) {
    connect(&speaker.tap->inner(), &korvel::wave::WavFileWave::inputExhausted, speaker.session.get(),
            &ChatSession::talkAction);
    bool returned = false;
    QTimer::singleShot(0, speaker.session.get(), [&] {
        speaker.session->talkAction();
        returned = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(returned, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(listener.tap->playedBytes().size() >= speaker.tap->sent().size() &&
                                 listener.session->wStream()->Playing == korvel::audio::VB_FALSE &&
                                 listener.session->wStream()->PlayDeviceFree != korvel::audio::VB_FALSE,
                             20000);
    QTest::qWait(500);
}

void TestE2eVoicePalcast::speechThroughTheRelay() {
    Palcast speaker(m_voice.port(), m_speech);
    Palcast listener(m_voice.port(), QString());
    // A plain socket on the relay as well, neither logged in nor asking for anything, like the controls: it
    // shows the bytes on the wire.
    QTcpSocket wire;
    wire.connectToHost(QHostAddress::LocalHost, quint16(m_voice.port()));
    QVERIFY(wire.waitForConnected(5000));
    QByteArray wireBytes;
    connect(&wire, &QTcpSocket::readyRead, this, [&] { wireBytes += wire.readAll(); });
    speaker.session->start();
    listener.session->start();
    QVERIFY(speaker.session->tcpsocket().at(1) && speaker.session->tcpsocket().at(1)->isConnected());
    QVERIFY(listener.session->tcpsocket().at(1) && listener.session->tcpsocket().at(1)->isConnected());
    QTest::qWait(300);

    speakTheFile(speaker, listener);
    if (QTest::currentTestFailed()) return;

    e2e::compareFrames(*speaker.tap, *listener.tap, m_frames);
    int multiChunkRuns = 0;
    e2e::comparePlaybackRuns(*listener.tap, &multiChunkRuns);
    // No floor: without a request or a grant, each frame went to every other connection, and the relay sent
    // nothing but the frames.
    QCOMPARE(wireBytes, speaker.tap->sentBytes().join());
    QVERIFY(listener.tap->sent().isEmpty());
    QVERIFY(speaker.tap->runs().isEmpty());
    QVERIFY(speaker.dialogs.shown.isEmpty() && listener.dialogs.shown.isEmpty());
    qInfo("frames %d, playback runs %d (%d of more than one chunk)", m_frames,
          int(listener.tap->runs().size()), multiChunkRuns);
}

// Between voice and the listener a proxy splits and joins what voice sends at random and puts voice's texts
// for every connection between the chunks: the listener plays exactly the frames sent, never a text.
void TestE2eVoicePalcast::speechThroughASplittingProxy() {
    korvel::testsupport::SplittingProxy proxy(quint16(m_voice.port()));
    QVERIFY(proxy.listen());
    proxy.insertAfter(2 * 325, korvel::text::encode(QStringLiteral("#BC#服务器将在十分钟后维护")));
    proxy.insertAfter(6 * 325, "#CLOSEMIC#");
    proxy.insertAfter(9 * 325, korvel::text::encode(QStringLiteral("#MSG#x")));
    Palcast speaker(m_voice.port(), m_speech);
    Palcast listener(proxy.port(), QString());
    speaker.session->start();
    listener.session->start();
    QVERIFY(listener.session->tcpsocket().at(1) && listener.session->tcpsocket().at(1)->isConnected());
    QTest::qWait(300);
    speakTheFile(speaker, listener);
    if (QTest::currentTestFailed()) return;

    QVERIFY(speaker.tap->sent().size() >= m_frames - 1);
    e2e::compareFrames(*speaker.tap, *listener.tap, int(speaker.tap->sent().size()));
    int multiChunkRuns = 0;
    e2e::comparePlaybackRuns(*listener.tap, &multiChunkRuns);
    e2e::checkProxySplitAndJoined(proxy, int(speaker.tap->sent().size()), int(listener.tap->runs().size()));
}

// A palcast listener on the qt backend, its speaker a sink of the test's own (the private PulseAudio
// server), with the real start-up slack; another client on the relay sends a sentence's frames at the real
// pace with a network's jitter (+-60 ms). The sink's monitor holds one libgsm decode of those frames,
// sample for sample, with no gap.
void TestE2eVoicePalcast::speechPlaysOnASink() {
    QString why;
    KORVEL_REQUIRE(sound::pulseReady(&why), why);
    const QVector<qint16> sentence = sound::speech(
        QStringLiteral("Every word of this sentence should reach the speaker."), m_dir.path(), &why);
    KORVEL_REQUIRE(!sentence.isEmpty(), why);
    const QList<QByteArray> frames = korvel::testsupport::libgsmEncode(sentence);
    QVERIFY(frames.size() > 10);
    sound::Modules modules;
    const QString sink = sound::uniqueName("palcast_speaker");
    QVERIFY(modules.nullSink(sink));
    sound::MonitorRecorder monitor;
    QVERIFY(monitor.start(sink));

    korvel::palcast::ChatSettings settings;
    settings.relayPort = m_voice.port();
    settings.wave.outputDevice = sink;
    korvel::ui::TestDialogs dialogs;
    korvel::palcast::DirectoryRegistry registry;
    ChatSession listener(settings, korvel::wave::createWaveBackend(settings.wave), dialogs, registry);
    listener.start();
    QVERIFY(listener.tcpsocket().at(1) && listener.tcpsocket().at(1)->isConnected());
    QTcpSocket sender;
    sender.connectToHost(QHostAddress::LocalHost, quint16(m_voice.port()));
    QVERIFY(sender.waitForConnected(5000));
    QTest::qWait(300);

    QRandomGenerator jitter(17);
    QElapsedTimer clock;
    clock.start();
    for (qsizetype i = 0; i < frames.size(); ++i) {
        const qint64 due = qint64(i) * 200 + jitter.bounded(-60, 61);
        while (clock.elapsed() < due)
            QTest::qWait(1);
        sender.write(frames[i]);
        sender.flush();
    }
    QTRY_VERIFY_WITH_TIMEOUT(listener.wStream()->Playing == korvel::audio::VB_FALSE &&
                                 listener.wStream()->PlayDeviceFree != korvel::audio::VB_FALSE,
                             10000);
    QTest::qWait(500);
    const QVector<qint16> recorded = monitor.stop();
    QVERIFY2(dialogs.shown.isEmpty(),
             qPrintable(dialogs.shown.isEmpty() ? QString() : dialogs.shown.first().text));

    e2e::comparePlayedOnSink(recorded, frames, sink);
}

QTEST_GUILESS_MAIN(TestE2eVoicePalcast)
#include "tst_e2e_voice_palcast.moc"
