// Speech through voice between Korvel_Palcast controls on the WAV backend: frames unchanged, playback as
// libgsm decodes it, and the microphone held by the first speaker while a second one asks for it.
#include "E2eSinkChecks.h"
#include "E2eVoiceChecks.h"
#include "VoiceServer.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/text/CodePage.h"
#include "platform/wave/WavFile.h"
#include "serverclient/VoiceControl.h"
#include "tests/sound/SoundSupport.h"
#include "tests/support/SplittingProxy.h"

#include <QTemporaryDir>
#include <QtTest>

using korvel::audio::VB_FALSE;
using korvel::serverclient::VoiceControl;
using CR = VoiceControl::ConnectResult;

namespace {

// A Korvel_Palcast control on the WAV backend: it speaks the WAV file mic, or listens (and records to record
// when given).
struct Korvel {
    explicit Korvel(const QString& mic, const QString& record = {}) {
        auto owned =
            std::make_unique<e2e::WaveTap>(korvel::wave::WavFileWave::Options{mic, {}, record, true});
        tap = owned.get();
        waveSet = control.setWaveApi(std::move(owned));
        control.setDialogs(&boxes);
        // Speaker and listener share one thread here: a listener's long playback run would hold the speaker's
        // capture loop below it on the stack. Playback starts on arrival, as before the start-up slack
        // (tests/sound covers the slack with a speaker on a thread of its own).
        if (mic.isEmpty()) control.playbackStart().setWaits(0, 0);
    }
    // The speaker talks until its file runs out, then gives the microphone back.
    void speakTheFile() {
        QObject::connect(&tap->inner(), &korvel::wave::WavFileWave::inputExhausted, &control, [this] {
            if (control.talkBorderStyle() == 1) control.talkAction();
        });
        control.talkAction();
    }
    // True once the listener played as many frames as speaker sent and its playback ended.
    bool waitUntilPlayed(const Korvel& speaker) {
        return QTest::qWaitFor(
            [&] {
                return tap->playedBytes().size() >= speaker.tap->sent().size() &&
                       control.wStream().Playing == VB_FALSE && control.wStream().PlayDeviceFree != VB_FALSE;
            },
            20000);
    }

    korvel::ui::TestDialogs boxes;
    VoiceControl control;
    e2e::WaveTap* tap = nullptr;
    bool waveSet = false;
};

} // namespace

class TestE2eVoiceKorvel : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void speechWithASecondSpeakerWaiting();
    void speechThroughASplittingProxy();
    void speechPlaysOnASink();

private:
    QTemporaryDir m_dir;
    e2e::VoiceServer m_voice;
    QString m_speech;
    int m_frames = 0;
};

void TestE2eVoiceKorvel::initTestCase() {
    QString why;
    QVERIFY2(QFile::exists(e2e::binPath("e2e_voice_peer")), "e2e_voice_peer is not built");
    QVERIFY2(m_voice.start(&why), qPrintable(why));
    m_speech = m_dir.filePath(QStringLiteral("sentence.wav"));
    QVERIFY2(
        e2e::makeSpeech(QStringLiteral("Only one of us may speak at a time in this room."), m_speech, &why),
        qPrintable(why));
    QByteArray pcm;
    QVERIFY2(korvel::wave::readWavAsPcm8k(m_speech, &pcm, &why), qPrintable(why));
    m_frames = int((pcm.size() + 1599) / 1600);
}

void TestE2eVoiceKorvel::speechWithASecondSpeakerWaiting() {
    Korvel listener({}, m_dir.filePath(QStringLiteral("heard.wav")));
    Korvel speaker(m_speech);
    QVERIFY(listener.waveSet && speaker.waveSet);
    e2e::WaveTap& heard = *listener.tap;
    e2e::WaveTap& spoken = *speaker.tap;

    QCOMPARE(listener.control.setConnectServer(m_voice.connectText(QStringLiteral("listener"))),
             CR::LoggedIn);
    QCOMPARE(speaker.control.setConnectServer(m_voice.connectText(QStringLiteral("first"))), CR::LoggedIn);
    e2e::Child second(QStringLiteral("second speaker"));
    second.start(e2e::binPath("e2e_voice_peer"), {m_voice.connectText(QStringLiteral("second"))});
    QVERIFY2(second.waitFor("LOGGED_IN"), qPrintable(second.describe()));
    // Give voice time to handle the three logins before anyone asks for the microphone.
    QTest::qWait(300);

    // Once the first speaker holds the microphone the second asks for it. Any member's "#USERTALK#0" frees
    // the room's microphone; the listener sends one when its play queue is empty, which in real time is only
    // at the end of the speech (each next frame arrives while the one before still plays).
    bool askedWhileHeld = false;
    bool requestSeenBeforeRelease = false;
    connect(&speaker.control, &VoiceControl::viewChanged, this, [&] {
        if (speaker.control.talkBorderStyle() == 0 && askedWhileHeld && !requestSeenBeforeRelease)
            requestSeenBeforeRelease = second.out().contains("REQUESTING");
        if (speaker.control.talkBorderStyle() != 1 || askedWhileHeld) return;
        askedWhileHeld = true;
        second.process().write("talk\n");
    });
    speaker.speakTheFile();
    QVERIFY(askedWhileHeld);
    QVERIFY2(requestSeenBeforeRelease, qPrintable(second.describe()));
    QCOMPARE(speaker.control.talkBorderStyle(), 0);

    QVERIFY(listener.waitUntilPlayed(speaker));
    QTest::qWait(500); // anything more, from either speaker, would arrive now
    QVERIFY(second.out().contains("REQUESTING"));
    QVERIFY2(!second.out().contains("GRANTED"), qPrintable(second.describe()));
    QVERIFY2(!second.out().contains("FRAMES"), qPrintable(second.describe()));

    e2e::compareFrames(spoken, heard, m_frames);
    int multiChunkRuns = 0;
    e2e::comparePlaybackRuns(heard, &multiChunkRuns);
    QVector<qint16> file;
    QVERIFY(korvel::wave::readPcm16Wav(m_dir.filePath(QStringLiteral("heard.wav")), &file));
    QVERIFY(file == heard.inner().played());
    QVERIFY(speaker.boxes.shown.isEmpty() && listener.boxes.shown.isEmpty());
    qInfo("frames %d, playback runs %d (%d of more than one chunk)", m_frames, int(heard.runs().size()),
          multiChunkRuns);

    // The refusal was a refusal: now that the room's microphone is free, the second speaker's next request
    // is granted.
    second.process().write("talk\n");
    QVERIFY2(second.waitFor("GRANTED", 5000), qPrintable(second.describe()));
    second.process().write("quit\n");
    QVERIFY(second.waitForEnd(5000));
}

// Between voice and the listener a proxy splits and joins what voice sends at random, and puts every text
// the server sends between the chunks: the listener still plays exactly the frames sent and shows the
// messages once each.
void TestE2eVoiceKorvel::speechThroughASplittingProxy() {
    korvel::testsupport::SplittingProxy proxy(quint16(m_voice.port()));
    QVERIFY(proxy.listen());
    using korvel::text::encode;
    proxy.insertAfter(0, "#TALK#");
    proxy.insertAfter(3 * 325, encode(QStringLiteral("#BC#服务器将在十分钟后维护")));
    proxy.insertAfter(5 * 325, "#CLOSEMIC#");
    proxy.insertAfter(8 * 325, encode(QStringLiteral("#MSG#请注意发言#文明")));
    proxy.insertAfter(8 * 325, "#CLOSEMIC#");

    Korvel listener(QString{});
    Korvel speaker(m_speech);
    QVERIFY(listener.waveSet && speaker.waveSet);
    e2e::WaveTap& heard = *listener.tap;
    e2e::WaveTap& spoken = *speaker.tap;

    const QString viaProxy =
        QStringLiteral("proxied#127.0.0.1#") + QString::number(proxy.port()) + QStringLiteral("#1");
    QCOMPARE(listener.control.setConnectServer(viaProxy), CR::LoggedIn);
    QCOMPARE(speaker.control.setConnectServer(m_voice.connectText(QStringLiteral("direct"))), CR::LoggedIn);
    QTest::qWait(300);
    speaker.speakTheFile();
    QVERIFY(listener.waitUntilPlayed(speaker));
    QTest::qWait(500);

    // The last slice may go or not, as the talk ends at the microphone's end.
    QVERIFY(spoken.sent().size() >= m_frames - 1);
    e2e::compareFrames(spoken, heard, int(spoken.sent().size()));
    int multiChunkRuns = 0;
    e2e::comparePlaybackRuns(heard, &multiChunkRuns);
    QStringList shown;
    for (const auto& box : listener.boxes.shown)
        shown << box.title + u':' + box.text;
    QCOMPARE(shown, (QStringList{QStringLiteral("群发消息:服务器将在十分钟后维护"),
                                 QStringLiteral("服务器消息:请注意发言#文明")}));
    QVERIFY(speaker.boxes.shown.isEmpty());
    e2e::checkProxySplitAndJoined(proxy, int(spoken.sent().size()), int(heard.runs().size()));
}

// A Korvel_Palcast listener on the qt backend, its speaker a sink of the test's own (the private
// PulseAudio server), with the real start-up slack; the speaker, in a process of its own, talks a sentence
// through voice at the real pace. The sink's monitor holds one libgsm decode of the frames sent, sample
// for sample, with no gap.
void TestE2eVoiceKorvel::speechPlaysOnASink() {
    QString why;
    KORVEL_REQUIRE(sound::pulseReady(&why), why);
    sound::Modules modules;
    const QString sink = sound::uniqueName("korvel_speaker");
    QVERIFY(modules.nullSink(sink));
    sound::MonitorRecorder monitor;
    QVERIFY(monitor.start(sink));

    korvel::ui::TestDialogs boxes;
    VoiceControl listener;
    korvel::wave::WaveSettings settings;
    settings.outputDevice = sink;
    QVERIFY(listener.setAudioBackend(settings));
    listener.setDialogs(&boxes);
    QCOMPARE(listener.setConnectServer(m_voice.connectText(QStringLiteral("sink_listener"))), CR::LoggedIn);
    const QString framesOut = m_dir.filePath(QStringLiteral("sink-frames.bin"));
    e2e::Child speaker(QStringLiteral("speaker"));
    speaker.start(e2e::binPath("e2e_voice_peer"),
                  {m_voice.connectText(QStringLiteral("sink_speaker")), m_speech, framesOut});
    QVERIFY2(speaker.waitFor("LOGGED_IN"), qPrintable(speaker.describe()));
    QTest::qWait(300);
    speaker.process().write("talk\n");
    QVERIFY2(speaker.waitFor("SPOKEN", 30000), qPrintable(speaker.describe()));
    QTest::qWait(300); // the last frame on its way
    QTRY_VERIFY_WITH_TIMEOUT(
        listener.wStream().Playing == VB_FALSE && listener.wStream().PlayDeviceFree != VB_FALSE, 10000);
    QTest::qWait(500);
    const QVector<qint16> recorded = monitor.stop();
    speaker.process().write("quit\n");
    QVERIFY(speaker.waitForEnd(5000));
    QVERIFY(boxes.shown.isEmpty());

    QFile f(framesOut);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray all = f.readAll();
    QCOMPARE(int(all.size()), m_frames * 325);
    QList<QByteArray> frames;
    for (qsizetype at = 0; at < all.size(); at += 325)
        frames << all.mid(at, 325);
    e2e::comparePlayedOnSink(recorded, frames, sink);
}

QTEST_GUILESS_MAIN(TestE2eVoiceKorvel)
#include "tst_e2e_voice_korvel.moc"
