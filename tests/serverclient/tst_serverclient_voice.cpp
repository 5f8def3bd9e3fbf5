// End to end: two controls in one room of the real voice server; what one says the other hears.
#include "platform/net/Connection.h"
#include "platform/wave/GsmCodec.h"
#include "platform/wave/ScriptedWave.h"
#include "platform/wave/WavFile.h"
#include "platform/wave/WavFileWave.h"
#include "serverclient/VoiceControl.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/serverclient/ScriptedPeer.h"
#include "tests/support/Require.h"

#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

using namespace korvel::serverclient;
using namespace korvel::wave;
using korvel::audio::VB_FALSE;
using CR = VoiceControl::ConnectResult;

class TestServerClientVoice : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void speechOfOneIsHeardByTheOther();

private:
    QTemporaryDir m_dir;
    QProcess m_voice;
    int m_port = 0;
    QString m_speech;
    QByteArray m_log;
};

void TestServerClientVoice::initTestCase() {
    const QString program = QStringLiteral(KORVEL_BIN_DIR "/voice");
    KORVEL_REQUIRE(QFile::exists(program), "the voice program is not built");
    QString why;
    m_speech = m_dir.filePath(QStringLiteral("sentence.wav"));
    if (!korvel::audio::testing::makeSpeechWav(
            QStringLiteral("Good evening, can everybody in the room hear me?"), m_speech, &why))
        KORVEL_REQUIRE(false, why);

    // A management database with the schema and the room the two users meet in.
    const QString dbPath = m_dir.filePath(QStringLiteral("voice.db"));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("setup"));
        db.setDatabaseName(dbPath);
        QVERIFY(db.open());
        QFile schema(QStringLiteral(KORVEL_SOURCE_DIR "/sql/management/schema.sqlite.sql"));
        QVERIFY(schema.open(QIODevice::ReadOnly));
        QString sql;
        for (const QString& line : QString::fromUtf8(schema.readAll()).split(u'\n'))
            if (!line.trimmed().startsWith(QLatin1String("--"))) sql += line + u'\n';
        for (const QString& statement : sql.split(QLatin1Char(';'))) {
            if (statement.trimmed().isEmpty()) continue;
            QSqlQuery q(db);
            QVERIFY2(q.exec(statement), qPrintable(q.lastError().text()));
        }
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("insert into room (room_id, room_name, max_num, now_num, room_info) "
                                      "values (1, '大厅', 100, 0, '')")));
        QVERIFY(q.exec(
            QStringLiteral("insert into user_info (user_name, user_level) values ('小王', 1), ('小李', 1)")));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("setup"));
    QFile config(m_dir.filePath(QStringLiteral("config.ini")));
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("Driver=SQLite3;Database=" + dbPath.toUtf8());
    config.close();

    m_port = serverclienttest::freePortBelow32768();
    QVERIFY(m_port > 0);
    m_voice.start(program, {QStringLiteral("--headless"), QStringLiteral("--dir"), m_dir.path(),
                            QStringLiteral("--port"), QString::number(m_port)});
    QVERIFY(m_voice.waitForStarted(10000));
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     m_log += m_voice.readAllStandardOutput();
                     return m_log.contains(QStringLiteral("服务已启动").toUtf8()) ||
                            m_voice.state() != QProcess::Running;
                 },
                 20000) &&
                 m_voice.state() == QProcess::Running,
             m_log.constData());
}

void TestServerClientVoice::cleanupTestCase() {
    if (m_voice.state() == QProcess::Running) {
        m_voice.terminate();
        if (!m_voice.waitForFinished(10000)) m_voice.kill();
    }
}

void TestServerClientVoice::speechOfOneIsHeardByTheOther() {
    QByteArray pcm;
    QString error;
    QVERIFY2(readWavAsPcm8k(m_speech, &pcm, &error), qPrintable(error));

    // The speaker's microphone is the sentence; the listener plays into a WAV file, both in real time, as
    // sound cards go.
    VoiceControl speaker;
    auto* mic = new WavFileWave({m_speech, {}, {}, true});
    QVERIFY(speaker.setWaveApi(std::unique_ptr<WaveApi>(mic)));
    korvel::ui::TestDialogs speakerBoxes, listenerBoxes;
    speaker.setDialogs(&speakerBoxes);

    const QString heardPath = m_dir.filePath(QStringLiteral("heard.wav"));
    WavFileWave speakers({{}, {}, heardPath, true});
    auto script = std::make_unique<ScriptedWave>(speakers);
    ScriptedWave* listenerWave = script.get();
    VoiceControl listener;
    QVERIFY(listener.setWaveApi(std::move(script)));
    listener.setDialogs(&listenerBoxes);
    // Speaker and listener share one thread here: a listener's long playback run would hold the speaker's
    // capture loop below it on the stack. Playback starts on arrival, as before the start-up slack
    // (tests/sound covers the slack with a speaker on a thread of its own).
    listener.playbackStart().setWaits(0, 0);

    const QString host = QStringLiteral("#127.0.0.1#") + QString::number(m_port) + QStringLiteral("#1");
    QCOMPARE(listener.setConnectServer(QStringLiteral("小李") + host), CR::LoggedIn);
    QCOMPARE(speaker.setConnectServer(QStringLiteral("小王") + host), CR::LoggedIn);
    QVERIFY(QTest::qWaitFor(
        [&] {
            m_log += m_voice.readAllStandardOutput();
            return m_log.count(QStringLiteral("进入聊天室").toUtf8()) >= 2;
        },
        10000));

    // The speaker lets go when the sentence is over.
    connect(mic, &WavFileWave::inputExhausted, &speaker, [&] {
        if (speaker.talkBorderStyle() == 1) speaker.talkAction();
    });
    speaker.talkAction();
    QCOMPARE(speaker.talkBorderStyle(), 0);
    QVERIFY(speakerBoxes.shown.isEmpty());

    // Expected frames: the sentence encoded in 200 ms slices, the last one filled up with silence.
    GsmCodec encoder(GsmCodec::Direction::Encode);
    const int frameCount = int((pcm.size() + 1599) / 1600);
    QList<QByteArray> expected;
    for (int f = 0; f < frameCount; ++f) {
        QByteArray frame(325, '\0');
        for (int b = 0; b < 5; ++b) {
            qint16 samples[320];
            for (int i = 0; i < 320; ++i) {
                const qsizetype at = qsizetype(f) * 1600 + b * 320 + i;
                samples[i] = GsmCodec::fromPcm8(at < pcm.size() ? quint8(pcm[at]) : quint8(128));
            }
            encoder.encodeBlock(samples, reinterpret_cast<quint8*>(frame.data()) + b * 65);
        }
        expected << frame;
    }

    // The listener has played everything once nothing more comes and its devices are idle.
    int lastCount = -1;
    QElapsedTimer still;
    still.start();
    QVERIFY(QTest::qWaitFor(
        [&] {
            const int n = int(listenerWave->written().size());
            if (n != lastCount) {
                lastCount = n;
                still.restart();
            }
            return n >= frameCount ? listener.wStream().Playing == VB_FALSE : still.elapsed() > 3000;
        },
        60000));
    QTRY_VERIFY_WITH_TIMEOUT(
        listener.wStream().Playing == VB_FALSE && listener.wStream().PlayDeviceFree != VB_FALSE, 10000);
    QVERIFY(listenerBoxes.shown.isEmpty());

    // Every frame the speaker made reached the listener's output device, whole and in order.
    const QList<QByteArray>& written = listenerWave->written();
    QCOMPARE(int(written.size()), frameCount);
    for (int f = 0; f < frameCount; ++f)
        QVERIFY2(written[f] == expected[f], qPrintable(QStringLiteral("frame %1").arg(f)));

    // What came out is libgsm's decode of those frames, with a fresh decoder at each opening of the device
    // (playback restarts when the stream runs dry between two frames).
    QVector<qint16> decoded;
    std::unique_ptr<GsmCodec> decoder;
    int next = 0;
    for (const QString& call : listenerWave->calls()) {
        if (call == QLatin1String("waveOutOpen"))
            decoder = std::make_unique<GsmCodec>(GsmCodec::Direction::Decode);
        if (call == QLatin1String("waveOutWrite")) {
            QVERIFY(decoder);
            const QByteArray& w = written[next++];
            for (int b = 0; b < w.size() / 65; ++b) {
                qint16 samples[320];
                decoder->decodeBlock(reinterpret_cast<const quint8*>(w.constData()) + b * 65, samples);
                for (qint16 s : samples)
                    decoded << s;
            }
        }
    }
    QCOMPARE(next, frameCount);
    QCOMPARE(speakers.played().size(), qsizetype(frameCount) * 1600);
    QVERIFY(speakers.played() == decoded);
    QVector<qint16> heard;
    QVERIFY(readPcm16Wav(heardPath, &heard));
    QVERIFY(heard == decoded);
    double energy = 0;
    for (qint16 s : heard)
        energy += double(s) * s;
    QVERIFY2(energy / heard.size() > 1e4, "the output is silent");
    qInfo("frames %d, output runs %d, heard %lld samples", frameCount, speakers.outputRuns(),
          qlonglong(heard.size()));
}

QTEST_MAIN(TestServerClientVoice)
#include "tst_serverclient_voice.moc"
