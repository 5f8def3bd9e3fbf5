// The qt backend's error reports name what failed. No sound server is reachable here (PULSE_SERVER points
// at nothing), so the default devices are missing, and the reports say which one.
#include "audio/AudioErrorHandler.h"
#include "audio/WaveStream.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/wave/QtWave.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/audio/SoundTestMain.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace korvel;
using audio::VB_FALSE;
using audio::VB_TRUE;

// Drives recording and playback into a failed device open and compares the resulting reports word
// for word. Both tests pass a QtWave and a reporter to a WaveStream and differ in the reporter:
// one puts the whole detail in its box, the other shows a fixed text and logs the detail. The
// environment set in initTestCase must be in place before either test creates its backend.
class TestQtWaveErrors : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void missingDevicesAreNamed();
    void korvelLogsWhatItsBoxLeavesOut();

private:
    QTemporaryDir m_dir;
};

void TestQtWaveErrors::initTestCase() {
    // Before anything in this process asks Qt for audio devices.
    qputenv("PULSE_SERVER", "unix:" + m_dir.filePath(QStringLiteral("no-server")).toUtf8());
}

void TestQtWaveErrors::missingDevicesAreNamed() {
    wave::QtWave qt;
    ui::TestDialogs dialogs;
    audio::PalcastErrorReporter reporter(dialogs);
    audio::WaveStream engine(qt, reporter);
    engine.InitACMCodec(49, 0.2f);
    audio::testing::FakeTarget target(1);
    engine.Recording = VB_TRUE;
    QCOMPARE(engine.RecordWave(0, target), VB_FALSE);
    // PlayWave needs a stored stream to play, so number 1 is filled first. Its content plays no
    // part, as the output fails to open.
    QVERIFY(engine.SaveStreamBuffer(1, QByteArray(325, '\x55')));
    engine.Playing = VB_TRUE;
    QCOMPARE(engine.PlayWave(0, 1), VB_FALSE);
    // One box per failed call, in call order: recording first, then playback.
    QCOMPARE(dialogs.shown.size(), 2);
    QCOMPARE(dialogs.shown[0].text, QStringLiteral("Error In WaveInOpen rc=  6 MSG= no device driver present "
                                                   "LastDllError= 0 Source= no default audio input\r\n"));
    QCOMPARE(dialogs.shown[1].text,
             QStringLiteral("Error In waveOutOpen rc=  6 MSG= no device driver present "
                            "LastDllError= 0 Source= no default audio output\r\n"));
}

void TestQtWaveErrors::korvelLogsWhatItsBoxLeavesOut() {
    wave::QtWave qt;
    ui::TestDialogs dialogs;
    audio::KorvelErrorReporter reporter(dialogs);
    audio::WaveStream engine(qt, reporter);
    engine.InitACMCodec(49, 0.2f);
    audio::testing::FakeTarget target(1);
    // Must be registered before RecordWave, which logs the line. Qt Test also fails the test if
    // the message never comes, so this checks the log text too.
    QTest::ignoreMessage(QtWarningMsg,
                         "audio call WaveInOpen failed: rc 6 LastDllError 0 Source no default audio input");
    engine.Recording = VB_TRUE;
    QCOMPARE(engine.RecordWave(0, target), VB_FALSE);
    QCOMPARE(dialogs.shown.size(), 1);
    QCOMPARE(dialogs.shown[0].text, QStringLiteral("[非法操作]:系统已挂起，请重新进入聊天室！"));
}

// The test object, and with it the temporary directory, is destroyed before the process is ended
// with the status of the run.
KORVEL_SOUND_TEST_MAIN(TestQtWaveErrors)
#include "tst_qtwave_errors.moc"
