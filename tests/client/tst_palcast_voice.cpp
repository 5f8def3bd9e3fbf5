// Two controls with the voice server as their relay hear each other's speech.
#include "platform/wave/WavFile.h"
#include "tests/client/PalcastTestSupport.h"
#include "tests/support/Require.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cmath>

using namespace korvel::palcast;
using namespace korvel::palcast::testing;

// Passes synthesized speech through a real server process in both directions. Setup builds a
// database and configuration in a temporary directory, starts the server and renders two sentences
// to WAV files. The test gives each of two rigs one file as input, lets them talk in turn, and
// correlates what the listener played with what was spoken. The port, the files and a missing
// prerequisite reach the test through the members, so setup has to run first.
class TestPalcastVoice : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void speechBothWays();
    void cleanupTestCase();

private:
    bool makeSpeech(const QString& text, const QString& path);
    // Declared before m_voice, so the process object is destroyed before its working directory is
    // removed.
    QTemporaryDir m_dir;
    QProcess m_voice;
    quint16 m_port = 0;
    QString m_skip;
};

bool TestPalcastVoice::makeSpeech(const QString& text, const QString& path) {
    // A separate intermediate name keeps sox from reading and writing the same file; a.wav gets
    // a.wav.raw.wav.
    const QString raw = path + QStringLiteral(".raw.wav");
    return QProcess::execute(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), raw, text}) == 0 &&
           QProcess::execute(QStringLiteral("sox"),
                             {raw, QStringLiteral("-r"), QStringLiteral("8000"), QStringLiteral("-b"),
                              QStringLiteral("8"), QStringLiteral("-c"), QStringLiteral("1"),
                              QStringLiteral("-e"), QStringLiteral("unsigned-integer"), path}) == 0;
}

void TestPalcastVoice::initTestCase() {
    QVERIFY(m_dir.isValid());
    const QString program = QStringLiteral(KORVEL_BIN_DIR "/voice");
    if (!QFile::exists(program)) {
        m_skip = QStringLiteral("build/bin/voice not built");
        return;
    }
    // A missing tool leaves its reason in m_skip and ends setup before the database or the server
    // is touched.
    for (const char* tool : {"sqlite3", "espeak-ng", "sox"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            m_skip = QStringLiteral("%1 missing").arg(QLatin1String(tool));
            return;
        }
    const QString db = m_dir.filePath(QStringLiteral("voice.db"));
    QProcess sqlite;
    sqlite.setStandardInputFile(QStringLiteral(KORVEL_SOURCE_DIR "/sql/management/schema.sqlite.sql"));
    sqlite.start(QStringLiteral("sqlite3"), {db});
    QVERIFY(sqlite.waitForFinished(10000) && sqlite.exitCode() == 0);
    QFile ini(m_dir.filePath(QStringLiteral("config.ini")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("Driver=SQLite3;Database=" + db.toUtf8());
    // Closing flushes the buffered text to disk before the server is started on this directory.
    ini.close();

    m_port = closedPort();
    m_voice.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_voice.start(program, {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--headless"),
                            QStringLiteral("--port"), QString::number(m_port)});
    QVERIFY(m_voice.waitForStarted(10000));
    QTcpSocket probe;
    // A started process may not be listening yet, so the connection is retried for up to ten
    // seconds. The abort resets the socket before each new attempt.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            probe.abort();
            probe.connectToHost(QHostAddress::LocalHost, m_port);
            return probe.waitForConnected(200);
        }(),
        10000);
    probe.abort();

    QVERIFY(makeSpeech(QStringLiteral("The relay carries my voice to the other room."),
                       m_dir.filePath(QStringLiteral("a.wav"))));
    QVERIFY(makeSpeech(QStringLiteral("And I answer you through the same server."),
                       m_dir.filePath(QStringLiteral("b.wav"))));
}

void TestPalcastVoice::cleanupTestCase() {
    // After a skipped setup the process was never started and there is nothing to stop.
    if (m_voice.state() != QProcess::NotRunning) {
        m_voice.terminate();
        if (!m_voice.waitForFinished(5000)) m_voice.kill();
    }
}

namespace {

// Correlation of the heard samples with the spoken ones (8-bit unsigned), at the best lag of a few blocks.
double similarity(const QByteArray& spoken, const QVector<qint16>& heard) {
    double best = 0;
    for (int lag = 0; lag <= 320; lag += 1) {
        double sx = 0, sy = 0, sxy = 0, sxx = 0, syy = 0;
        // A heard part shorter than the lag makes n zero or negative; the sums then stay 0 and the
        // variance check below drops that lag, even when 0/0 gives NaN.
        const qsizetype n = qMin(spoken.size(), heard.size() - lag);
        for (qsizetype i = 0; i < n; ++i) {
            // The cast stops bytes above 127 from turning negative where char is signed;
            // subtracting 128 moves unsigned silence to 0.
            const double x = double(quint8(spoken[i])) - 128, y = heard[i + lag];
            sx += x, sy += y, sxy += x * y, sxx += x * x, syy += y * y;
        }
        // These are covariance and variances times n, a factor that cancels in the quotient. For x
        // = 1, 3 and y = 2, 6: cov = 20 - 32/2 = 4, vx = 2, vy = 8, and 4 / sqrt(16) = 1, so
        // differing loudness does not matter.
        const double cov = sxy - sx * sy / n, vx = sxx - sx * sx / n, vy = syy - sy * sy / n;
        if (vx > 0 && vy > 0) best = qMax(best, cov / std::sqrt(vx * vy));
    }
    return best;
}

} // namespace

void TestPalcastVoice::speechBothWays() {
    KORVEL_REQUIRE(m_skip.isEmpty(), m_skip);
    const QString files[2] = {m_dir.filePath(QStringLiteral("a.wav")),
                              m_dir.filePath(QStringLiteral("b.wav"))};
    // Real time on both sides: frames reach the relay one at a time, as a sound card paces them.
    Rig a(m_port, QString(), {}, nullptr, true, files[0]);
    Rig b(m_port, QString(), {}, nullptr, true, files[1]);
    a.session->start();
    b.session->start();
    QCOMPARE(a.connectedEntries(), 1);
    QCOMPARE(b.connectedEntries(), 1);
    Rig* rigs[2] = {&a, &b};

    for (int speaker = 0; speaker < 2; ++speaker) {
        Rig& from = *rigs[speaker];
        Rig& to = *rigs[1 - speaker];
        QByteArray spoken;
        QString why;
        QVERIFY2(korvel::wave::readWavAsPcm8k(files[speaker], &spoken, &why), qPrintable(why));
        // Rounds up, since a partly filled last frame is also played as 1600 samples: 4000 samples
        // give 5599 / 1600 = 3 frames.
        const int frames = int((spoken.size() + 1599) / 1600);
        const int heardBefore = int(to.wav->played().size());
        // In the second turn the speaker already holds the samples it heard in the first, so the
        // check for self-hearing compares against this count and not 0.
        const int selfBefore = int(from.wav->played().size());
        bool returned = false;
        // The end of the input file triggers a second talkAction, which ends the talk begun below;
        // the connection must exist before the talk starts.
        auto stop = connect(from.wav, &korvel::wave::WavFileWave::inputExhausted, from.session.get(),
                            &ChatSession::talkAction);
        // Started from the event loop, so the test body can go on to wait while the talk runs; the
        // flag is set only when that call comes back.
        QTimer::singleShot(0, from.session.get(), [&] {
            from.session->talkAction();
            returned = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(returned, 30000);
        disconnect(stop);
        QTRY_COMPARE_WITH_TIMEOUT(int(to.wav->played().size()), heardBefore + frames * 1600, 10000);
        // The wait above ends as soon as the count matches; this pause gives surplus samples time
        // to show up in the repeated comparison.
        QTest::qWait(300);
        QCOMPARE(int(to.wav->played().size()), heardBefore + frames * 1600);
        // The listener's entry 1 carried every frame, as stream 1; the speaker heard nothing of itself.
        QCOMPARE(to.session->wStream()->streamWriteIdx(1), frames % 501);
        QCOMPARE(int(from.wav->played().size()), selfBefore);
        const double s = similarity(spoken, to.wav->played().mid(heardBefore));
        QVERIFY2(s > 0.6, qPrintable(QStringLiteral("similarity %1").arg(s)));
        QVERIFY(a.dialogs.shown.isEmpty() && b.dialogs.shown.isEmpty());
    }
}

// The sockets, processes and timers need an event loop but no display.
QTEST_GUILESS_MAIN(TestPalcastVoice)
#include "tst_palcast_voice.moc"
