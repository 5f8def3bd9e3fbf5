// The engine WaveStream: members, formats, capture and playback runs and their failures, store and queue.
#include "audio/AudioErrorHandler.h"
#include "audio/WaveFormats.h"
#include "audio/WaveStream.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/wave/GsmCodec.h"
#include "platform/wave/ScriptedWave.h"
#include "platform/wave/WavFile.h"
#include "platform/wave/WavFileWave.h"
#include "tests/audio/AudioTestSupport.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <memory>

using namespace korvel::audio;
using namespace korvel::wave;
using korvel::audio::testing::FakeTarget;

namespace {

// An engine on the scripted backend over the file backend, reporting as palcast into a test double.
struct Rig {
    // The default input is the three-second tone held in memory, with no file and no real-time
    // pacing. The last option is true only in the test that measures time.
    explicit Rig(WavFileWave::Options o = {QString(), tone(), QString(), false})
        : device(std::move(o)), script(device), reporter(dialogs), engine(script, reporter) {
        // Puts the engine on GSM with slices of 0.2 s, so 1600 bytes of PCM become chunks of 325
        // bytes.
        engine.InitACMCodec(49, 0.2f);
    }
    static QByteArray tone() {
        QByteArray s(8000 * 3, Qt::Uninitialized);
        // The two sines add up to at most 80, so the bytes stay between 48 and 208 and do not
        // wrap. The loop writes the whole array, which is what allows it to start uninitialized.
        for (int i = 0; i < s.size(); ++i)
            s[i] = char(128 + int(60 * std::sin(i * 0.05) + 20 * std::sin(i * 0.31)));
        return s;
    }
    // The call names of the boxes shown, in order.
    QStringList reported() const {
        // Splits the message at spaces and takes the third part: "Error In WaveInOpen rc= ..."
        // gives WaveInOpen. This fits the palcast wording only, so the reporter in Rig cannot be
        // exchanged freely.
        QStringList names;
        for (const auto& s : dialogs.shown)
            names << s.text.section(QLatin1Char(' '), 2, 2);
        return names;
    }
    // The order of these members matters. script refers to device, reporter to dialogs, and engine
    // to script and reporter, so each must be declared after what it uses. Destruction then runs
    // the other way and takes the engine first.
    WavFileWave device;
    ScriptedWave script;
    korvel::ui::TestDialogs dialogs;
    PalcastErrorReporter reporter;
    WaveStream engine;
};

QByteArray chunk(int n, char fill) {
    return QByteArray(n, fill);
}

// Real GSM frames, so the playback path decodes speech-like data.
QList<QByteArray> encodedFrames(int count) {
    // One encoder makes all the frames, so each depends on those before it. The output is
    // repeatable, and a shorter list equals the start of a longer one.
    GsmCodec enc(GsmCodec::Direction::Encode);
    const QByteArray pcm = Rig::tone();
    QList<QByteArray> frames;
    qint16 s[320];
    for (int f = 0; f < count; ++f) {
        QByteArray frame(325, '\0');
        for (int b = 0; b < 5; ++b) {
            // Frame f starts at byte f * 1600, and its block b lies 320 bytes further for each
            // step. The tone has 24000 bytes, enough for 15 frames, and the modulo starts it over
            // after that.
            for (int i = 0; i < 320; ++i)
                s[i] = GsmCodec::fromPcm8(quint8(pcm[(f * 1600 + b * 320 + i) % pcm.size()]));
            enc.encodeBlock(s, reinterpret_cast<quint8*>(frame.data()) + b * 65);
        }
        frames << frame;
    }
    return frames;
}

} // namespace

// Most tests build a Rig, let RecordWave or PlayWave run to its end, and then compare the result,
// the boxes shown, the call log and the device state. Both calls return only when the run is over,
// so a test that wants to stop one must lower Recording or Playing from inside it, through a hook,
// the target's afterSend or a timer. Slots ending in _data supply the rows for the slot of the
// same name.
class TestWaveStream : public QObject {
    Q_OBJECT
private slots:
    void constructionValues();
    void waveFormatTable_data();
    void waveFormatTable();
    void chunkSizes_data();
    void chunkSizes();
    void palcastMessage_data();
    void palcastMessage();
    void korvelMessage();

    void captureSendsWholeFrames();
    void recordingFallsWhileFirstBufferFills();
    void recordingFallsInRealTime();
    void noConnectedTargetSendsNothing();
    void captureWaitsForPlayDevice();
    void noMicrophone();
    void captureStopOrder();
    void captureFailures_data();
    void captureFailures();
    void captureCleanupOrder();

    void ringDropsThe502ndChunk();
    void ringWrapsAround();
    void shortChunksAreNeverPlayed();
    void longChunkIsSplit();
    void invalidStreamIsRejected();
    void queue();
    void removeClosesGap_data();
    void removeClosesGap();

    void emptyStreamPlaysNothing();
    void oneChunkStreamPlays();
    void playingFalseEndsAfterPair();
    void playbackFailures_data();
    void playbackFailures();
};

void TestWaveStream::constructionValues() {
    Rig r;
    // A second engine is needed because the constructor of Rig has already switched its own to
    // GSM.
    WaveStream fresh(r.script, r.reporter);
    QCOMPARE(fresh.Recording, VB_FALSE);
    QCOMPARE(fresh.Playing, VB_FALSE);
    // -1 is VB_TRUE, so both devices start out free.
    QCOMPARE(fresh.RecDeviceFree, qint16(-1));
    QCOMPARE(fresh.PlayDeviceFree, qint16(-1));
    QCOMPARE(fresh.waveCodec, 1);
    QCOMPARE(fresh.waveChunkSize, 1600);
    QCOMPARE(fresh.TIMESLICE, 0.2f);
    QCOMPARE(fresh.StreamInQueue(), 0);
    // Streams are numbered from 1 to 32, and each has its own write and read position.
    for (int s = 1; s <= 32; ++s) {
        QCOMPARE(fresh.streamWriteIdx(s), 0);
        QCOMPARE(fresh.streamReadIdx(s), 0);
    }
}

void TestWaveStream::waveFormatTable_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<QList<int>>("fields"); // tag, channels, rate, avg, align, bits, cbSize, extra 0-5
    QTest::newRow("PCM") << 1 << QList<int>{1, 1, 8000, 8000, 1, 8, 0, 0, 0, 0, 0, 0, 0};
    QTest::newRow("IMA ADPCM") << 17 << QList<int>{17, 1, 8000, 4055, 256, 4, 2, 0xF9, 0x01, 0, 0, 0, 0};
    QTest::newRow("GSM 6.10") << 49 << QList<int>{49, 1, 8000, 1625, 65, 0, 2, 0x40, 0x01, 0, 0, 0, 0};
    QTest::newRow("MSN Audio") << 50 << QList<int>{50, 1, 8000, 1025, 41, 0, 4, 0x40, 0x01, 0x08, 0x20, 0, 0};
    // A tag without an entry gives a record of zeros, its own wFormatTag included.
    QTest::newRow("other") << 2 << QList<int>(13, 0);
}

void TestWaveStream::waveFormatTable() {
    QFETCH(int, tag);
    QFETCH(QList<int>, fields);
    WAVEFORMATEX f;
    f.wFormatTag = 0xAB, f.nAvgBytesPerSec = 77, f.extra[5] = 9; // the record is cleared first
    GetWaveFormat(f, tag);
    const QList<int> got{f.wFormatTag,
                         f.nChannels,
                         int(f.nSamplesPerSec),
                         int(f.nAvgBytesPerSec),
                         f.nBlockAlign,
                         f.wBitsPerSample,
                         f.cbSize,
                         f.extra[0],
                         f.extra[1],
                         f.extra[2],
                         f.extra[3],
                         f.extra[4],
                         f.extra[5]};
    QCOMPARE(got, fields);
}

// The chunk is 0.2 s of the format's average byte rate: 1625 gives 325, 8000 gives 1600, 4055
// gives 811 and 1025 gives 205. An unknown tag has a rate of 0 and so a chunk of 0.
void TestWaveStream::chunkSizes_data() {
    QTest::addColumn<int>("tag");
    QTest::addColumn<int>("chunk");
    QTest::newRow("GSM") << 49 << 325;
    QTest::newRow("PCM") << 1 << 1600;
    QTest::newRow("IMA ADPCM") << 17 << 811;
    QTest::newRow("MSN Audio") << 50 << 205;
    QTest::newRow("unknown") << 3 << 0;
}

void TestWaveStream::chunkSizes() {
    QFETCH(int, tag);
    QFETCH(int, chunk);
    Rig r;
    // The engine was already set to GSM by Rig, so this also shows that a second call replaces
    // codec and chunk size.
    r.engine.InitACMCodec(tag, 0.2f);
    QCOMPARE(r.engine.waveCodec, tag);
    QCOMPARE(r.engine.waveChunkSize, chunk);
    // The product is taken from the float 0.2 (0.200000003), not the decimal 0.2: 0.2 x 4055 = 811.0000012.
    QCOMPARE(sliceBytes(0.2f, 8000), 1600);
    QCOMPARE(sliceBytes(0.5f, 3), 2); // 1.5 rounds to even
    QCOMPARE(sliceBytes(0.5f, 5), 2); // 2.5 rounds to even
}

// The rows fix the details of the wording. The DLL error is printed in upper-case hex without a
// prefix, so 0xABC becomes ABC. A positive rc has two blanks before it and a negative one has a
// single blank, the minus sign taking the other place. A code without an entry, such as 20, reads
// as unknown.
void TestWaveStream::palcastMessage_data() {
    QTest::addColumn<int>("rc");
    QTest::addColumn<QString>("name");
    QTest::addColumn<uint>("lastDll");
    QTest::addColumn<QString>("text");
    QTest::newRow("allocated")
        << 4 << "WaveInOpen" << 0u
        << "Error In WaveInOpen rc=  4 MSG= device already allocated LastDllError= 0 Source= \r\n";
    QTest::newRow("hex upper")
        << 32 << "waveOutOpen" << 0xABCu
        << "Error In waveOutOpen rc=  32 MSG= unsupported wave format LastDllError= ABC Source= \r\n";
    QTest::newRow("unknown 20")
        << 20 << "acmStreamConvert_x" << 2u
        << "Error In acmStreamConvert_x rc=  20 MSG= Unknown MM Error! LastDllError= 2 Source= \r\n";
    QTest::newRow("negative")
        << -1 << "waveOutWrite" << 0u
        << "Error In waveOutWrite rc= -1 MSG= Unknown MM Error! LastDllError= 0 Source= \r\n";
    QTest::newRow("acm 515") << 515 << "acmStreamOpen" << 0u
                             << "Error In acmStreamOpen rc=  515 MSG= The acm operation has been canceled "
                                "LastDllError= 0 Source= \r\n";
}

void TestWaveStream::palcastMessage() {
    QFETCH(int, rc);
    QFETCH(QString, name);
    QFETCH(uint, lastDll);
    QFETCH(QString, text);
    // The text is checked once from the function and once through the reporter, which must show it
    // unchanged in a single box.
    QCOMPARE(palcastAudioErrorText(rc, name, lastDll, QString()), text);

    korvel::ui::TestDialogs dialogs;
    PalcastErrorReporter reporter(dialogs);
    reporter.showAudioError(rc, name, lastDll, QString());
    QCOMPARE(dialogs.shown.size(), 1);
    QCOMPARE(dialogs.shown[0].text, text);
    QCOMPARE(dialogs.shown[0].title, QStringLiteral("palcast"));
    QCOMPARE(dialogs.shown[0].buttons, korvel::ui::Buttons::Ok);

    // The whole code table, and the source text in its place.
    const QMap<int, QString> table{
        {1, "Unspecified Error."},           {2, "device ID out of range"},
        {3, "driver failed enable"},         {5, "device handle is invalid"},
        {6, "no device driver present"},     {7, "memory allocation error"},
        {8, "function isn't supported"},     {9, "error value out of range"},
        {10, "invalid flag passed"},         {11, "invalid parameter passed"},
        {12, "Unknown MM Error!"},           {31, "Unknown MM Error!"},
        {33, "still something playing"},     {34, "header not prepared"},
        {35, "last error in range"},         {512, "The requested operation cannot be performed"},
        {513, "The acm stream header busy"}, {514, "The acm stream header is not prepared"}};
    // 12 and 31 lie just outside the runs of known codes and must fall back to the unknown text.
    // Codes 4, 32 and 515 are covered by the data rows instead.
    for (auto it = table.begin(); it != table.end(); ++it)
        QCOMPARE(mmErrorText(it.key()), it.value());
    QCOMPARE(palcastAudioErrorText(7, "x", 0, "WaveStream"),
             QStringLiteral(
                 "Error In x rc=  7 MSG= memory allocation error LastDllError= 0 Source= WaveStream\r\n"));
}

void TestWaveStream::korvelMessage() {
    korvel::ui::TestDialogs dialogs;
    KorvelErrorReporter reporter(dialogs);
    // A known code, an unknown one, a conversion code and a negative one lead to the same box:
    // this reporter's text depends on neither the code nor the call name.
    for (int rc : {4, 20, 512, -3})
        reporter.showAudioError(rc, QStringLiteral("WaveInOpen"), 5, QStringLiteral("mic"));
    QCOMPARE(dialogs.shown.size(), 4);
    for (const auto& s : dialogs.shown) {
        QCOMPARE(s.text, QStringLiteral("[非法操作]:系统已挂起，请重新进入聊天室！"));
        QCOMPARE(s.title, QStringLiteral("错误"));
    }
    // rc 0 shows nothing and counts as success, in either form.
    Rig r;
    QVERIFY(r.engine.AudioErrorHandler(0, QStringLiteral("waveInStart")));
    QVERIFY(!r.engine.AudioErrorHandler(8, QStringLiteral("waveInStart")));
    // A single name, because the call with 0 before it must not have opened a box.
    QCOMPARE(r.reported(), QStringList{"waveInStart"});
}

// ---- capture ----

void TestWaveStream::captureSendsWholeFrames() {
    Rig r;
    FakeTarget target(2);
    // afterSend gets the number of frames sent so far. Lowering the flag at the sixth ends the run
    // with exactly six.
    target.afterSend = [&](int sent) {
        if (sent == 6) r.engine.Recording = VB_FALSE;
    };
    r.engine.Recording = VB_TRUE;
    QCOMPARE(r.engine.RecordWave(0, target), VB_TRUE);
    QCOMPARE(r.engine.RecDeviceFree, VB_TRUE);
    QVERIFY(r.dialogs.shown.isEmpty());
    QCOMPARE(target.frames[0].size(), 6);
    // Both targets must receive the same bytes, so a slice is encoded once and not once per
    // target.
    QCOMPARE(target.frames[1], target.frames[0]);
    // The frames are the input encoded slice by slice with one encoder.
    GsmCodec enc(GsmCodec::Direction::Encode);
    const QByteArray pcm = Rig::tone();
    qint16 s[320];
    // Repeats the encoding outside the engine. The encoder lives across the loop because a new one
    // per frame would lose its state and give other bytes. Six frames use 9600 of the 24000 bytes
    // of tone, so no wrap is needed here.
    for (int f = 0; f < 6; ++f) {
        QCOMPARE(target.frames[0][f].size(), 325);
        QByteArray expect(325, '\0');
        for (int b = 0; b < 5; ++b) {
            for (int i = 0; i < 320; ++i)
                s[i] = GsmCodec::fromPcm8(quint8(pcm[f * 1600 + b * 320 + i]));
            enc.encodeBlock(s, reinterpret_cast<quint8*>(expect.data()) + b * 65);
        }
        QCOMPARE(target.frames[0][f], expect);
    }
    QVERIFY(!r.device.inputOpen());
}

void TestWaveStream::recordingFallsWhileFirstBufferFills() {
    Rig r;
    FakeTarget target(3);
    // The hook sees the name and result of each scripted call. waveInStart is the last call before
    // the first buffer fills, so the flag is already down when that buffer is done.
    r.script.setHook([&](const QString& call, MMRESULT) {
        if (call == QLatin1String("waveInStart")) r.engine.Recording = VB_FALSE;
    });
    r.engine.Recording = VB_TRUE;
    QCOMPARE(r.engine.RecordWave(0, target), VB_TRUE);
    // The buffer being filled is still finished and sent whole. A short recording gives one full
    // frame rather than none.
    for (const auto& member : target.frames) {
        QCOMPARE(member.size(), 1);
        QCOMPARE(member[0].size(), 325);
    }
    QCOMPARE(r.engine.RecDeviceFree, VB_TRUE);
    QCOMPARE(r.engine.Recording, VB_FALSE); // the engine never raises it again
}

void TestWaveStream::recordingFallsInRealTime() {
    Rig r({QString(), Rig::tone(), QString(), true});
    FakeTarget target(1);
    r.engine.Recording = VB_TRUE;
    // The timer belongs to this thread, so it can fire only because RecordWave processes events
    // while it waits.
    QTimer::singleShot(60, [&] { r.engine.Recording = VB_FALSE; });
    // Two slices of 0.2 s take about 400 ms. The lower limit of 350 leaves room for timer
    // inaccuracy and still rules out a run of one slice; the upper one allows for a slow machine.
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(r.engine.RecordWave(0, target), VB_TRUE);
    QCOMPARE(target.frames[0].size(), 1);
    // One slice for A, then one more while B fills.
    QVERIFY2(clock.elapsed() >= 350 && clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
}

void TestWaveStream::noConnectedTargetSendsNothing() {
    Rig r;
    FakeTarget target(0);
    int converted = 0;
    // With nobody to send to, the number of frames cannot end the run, so conversions are counted
    // instead. The third lowers the flag, and no fourth may follow.
    r.script.setHook([&](const QString& call, MMRESULT) {
        if (call == QLatin1String("acmStreamConvert") && ++converted == 3) r.engine.Recording = VB_FALSE;
    });
    r.engine.Recording = VB_TRUE;
    QCOMPARE(r.engine.RecordWave(0, target), VB_TRUE);
    QCOMPARE(converted, 3);
    QVERIFY(r.dialogs.shown.isEmpty());
}

void TestWaveStream::captureWaitsForPlayDevice() {
    Rig r;
    FakeTarget target(1);
    // Pretends that playback holds the device, which makes RecordWave wait before it opens the
    // input.
    r.engine.PlayDeviceFree = VB_FALSE;
    bool checked = false;
    // Fires during that wait. The engine must already have marked the recording device as taken,
    // yet not have opened it. Freeing the play device then lets the run go on.
    QTimer::singleShot(30, [&] {
        QCOMPARE(r.engine.RecDeviceFree, VB_FALSE);
        QCOMPARE(r.script.count("waveInOpen"), 0);
        checked = true;
        r.engine.PlayDeviceFree = VB_TRUE;
    });
    r.script.setHook([&](const QString& call, MMRESULT) {
        if (call == QLatin1String("waveInStart")) r.engine.Recording = VB_FALSE;
    });
    r.engine.Recording = VB_TRUE;
    QCOMPARE(r.engine.RecordWave(0, target), VB_TRUE);
    // checked is set after both comparisons, and a failed QCOMPARE leaves only the lambda. Without
    // this line a timer that never fired would go unnoticed.
    QVERIFY(checked);
    QCOMPARE(target.frames[0].size(), 1);
}

void TestWaveStream::noMicrophone() {
    korvel::ui::TestDialogs dialogs;
    PalcastErrorReporter reporter(dialogs);
    // The input file does not exist, so the open fails with code 6 from the device itself and not
    // from a script.
    WavFileWave device({QStringLiteral("/nonexistent/mic.wav"), {}, {}, false});
    WaveStream engine(device, reporter);
    engine.InitACMCodec(49, 0.2f);
    FakeTarget target(1);
    engine.Recording = VB_TRUE;
    // The failed open ends the run with one box, no frames, and the device marked free again for
    // the next try.
    QCOMPARE(engine.RecordWave(0, target), VB_FALSE);
    QCOMPARE(engine.RecDeviceFree, VB_TRUE);
    QCOMPARE(dialogs.shown.size(), 1);
    QVERIFY(
        dialogs.shown[0].text.startsWith(QStringLiteral("Error In WaveInOpen rc=  6 MSG= no device driver")));
    QVERIFY(target.frames[0].isEmpty());
    QCOMPARE(engine.Recording, VB_TRUE); // left to the control
}

void TestWaveStream::captureStopOrder() {
    Rig r;
    FakeTarget target(1);
    // Stops after the first frame, so the log holds one conversion and no buffer is queued a
    // second time.
    target.afterSend = [&](int) { r.engine.Recording = VB_FALSE; };
    r.engine.Recording = VB_TRUE;
    QCOMPARE(r.engine.RecordWave(0, target), VB_TRUE);
    // Two buffers, A and B, take turns, which is why prepare, queue and unprepare come in pairs.
    // The conversion stream is released before the device is stopped, and the device is closed
    // last, when both headers have been unprepared.
    const QStringList expected{"waveInOpen",
                               "waveInPrepareHeader",
                               "waveInPrepareHeader",
                               "waveInAddBuffer",
                               "waveInAddBuffer",
                               "acmStreamOpen",
                               "acmStreamSize",
                               "acmStreamSize",
                               "acmStreamPrepareHeader",
                               "acmStreamPrepareHeader",
                               "waveInStart",
                               "acmStreamConvert",
                               "acmStreamUnprepareHeader",
                               "acmStreamUnprepareHeader",
                               "acmStreamClose",
                               "waveInStop",
                               "waveInUnprepareHeader",
                               "waveInUnprepareHeader",
                               "waveInClose"};
    QCOMPARE(r.script.calls(), expected);
}

// Each row makes one occurrence of one call fail and gives the expected outcome. The occurrence
// picks the buffer: wave headers are prepared A then B, conversion headers B then A. Reported
// names mostly carry the suffix _x for A. Results are 0 for VB_FALSE and -1 for VB_TRUE.
void TestWaveStream::captureFailures_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("stopAfter"); // frames sent before Recording falls
    QTest::addColumn<QStringList>("reported");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("recDeviceFree");
    QTest::addColumn<int>("framesSent");
    QTest::addColumn<bool>("deviceReleased");

    // released defaults to true; the row with a failing waveInClose is the one that passes false.
    auto row = [](const char* name, const char* call, int occ, int code, int stopAfter, QStringList rep,
                  int res, int free, int sent, bool released = true) {
        QTest::newRow(name) << QString(call) << occ << code << stopAfter << rep << res << free << sent
                            << released;
    };
    // In this and the following rows stopAfter is 3 but at most two frames are sent, so it is the
    // failure that ends the run and not the flag.
    row("open", "waveInOpen", 1, 4, 3, {"WaveInOpen"}, 0, -1, 0);
    row("prepare A", "waveInPrepareHeader", 1, 7, 3, {"waveInPrepareHeader_x"}, 0, -1, 0);
    row("prepare B", "waveInPrepareHeader", 2, 7, 3, {"waveInPrepareHeader"}, 0, -1, 0);
    row("queue A", "waveInAddBuffer", 1, 11, 3, {"waveInAddBuffer_x"}, 0, -1, 0);
    row("queue B", "waveInAddBuffer", 2, 11, 3, {"waveInAddBuffer"}, 0, -1, 0);
    row("start", "waveInStart", 1, 1, 3, {"waveInStart"}, 0, -1, 0);
    // A failed acmStreamOpen does not stop the run. The size and prepare calls after it have no
    // stream to work on and fail too, and the run ends at the first conversion. One scripted
    // failure therefore shows six boxes.
    row("stream open", "acmStreamOpen", 1, 512, 3,
        {"acmStreamOpen", "acmStreamSize", "acmStreamSize", "acmStreamPrepareHeader",
         "acmStreamPrepareHeader_x", "acmStreamConvert_x"},
        0, -1, 0);
    // Only B is affected. A converts and sends its frame, then B fails in turn at prepare and
    // convert, so one frame goes out before the run ends.
    row("sizing B", "acmStreamSize", 1, 512, 3,
        {"acmStreamSize", "acmStreamPrepareHeader", "acmStreamConvert"}, 0, -1, 1);
    row("prepare conv B", "acmStreamPrepareHeader", 1, 513, 3, {"acmStreamPrepareHeader", "acmStreamConvert"},
        0, -1, 1);
    // The second prepare belongs to A, which is converted first, so nothing is sent.
    row("prepare conv A", "acmStreamPrepareHeader", 2, 513, 3,
        {"acmStreamPrepareHeader_x", "acmStreamConvert_x"}, 0, -1, 0);
    row("convert A", "acmStreamConvert", 1, 514, 3, {"acmStreamConvert_x"}, 0, -1, 0);
    row("convert B", "acmStreamConvert", 2, 514, 3, {"acmStreamConvert"}, 0, -1, 1);
    // The first two waveInAddBuffer calls queue A and B before the start. The third returns A
    // after its frame was sent, the fourth returns B after the second frame, hence 1 and 2 frames.
    row("requeue A", "waveInAddBuffer", 3, 33, 3, {"waveInAddBuffer_x"}, 0, -1, 1);
    row("requeue B", "waveInAddBuffer", 4, 33, 3, {"waveInAddBuffer"}, 0, -1, 2);
    // From here on the flag falls after one frame and the failure lies in the normal stop. Trouble
    // in releasing the conversion stream is reported, but the run still counts as successful with
    // -1.
    row("stop: unprepare conv A", "acmStreamUnprepareHeader", 1, 514, 1, {"acmStreamUnprepareHeader_x"}, -1,
        -1, 1);
    row("stop: unprepare conv B", "acmStreamUnprepareHeader", 2, 514, 1, {"acmStreamUnprepareHeader"}, -1, -1,
        1);
    row("stop: close stream", "acmStreamClose", 1, 5, 1, {"acmStreamClose"}, -1, -1, 1);
    // Failures of the recording device during the stop do turn the result into 0, although the
    // frame was sent.
    row("stop: stop", "waveInStop", 1, 5, 1, {"waveInStop"}, 0, -1, 1);
    // The stop unprepares B before A, so the first occurrence is B. The reported name has a
    // capital P, unlike the call.
    row("stop: unprepare B", "waveInUnprepareHeader", 1, 33, 1, {"waveInUnPrepareHeader"}, 0, -1, 1);
    row("stop: unprepare A", "waveInUnprepareHeader", 2, 33, 1, {"waveInUnPrepareHeader_x"}, 0, -1, 1);
    // When the close itself fails in a normal stop, the device stays open and RecDeviceFree stays
    // 0, so the engine does not count it as free.
    row("stop: close", "waveInClose", 1, 33, 1, {"waveInClose"}, 0, 0, 1, false);
}

void TestWaveStream::captureFailures() {
    QFETCH(QString, call);
    QFETCH(int, occurrence);
    QFETCH(int, code);
    QFETCH(int, stopAfter);
    QFETCH(QStringList, reported);
    QFETCH(int, result);
    QFETCH(int, recDeviceFree);
    QFETCH(int, framesSent);
    QFETCH(bool, deviceReleased);

    Rig r;
    r.script.failCall(call, MMRESULT(code), occurrence);
    FakeTarget target(1);
    target.afterSend = [&](int sent) {
        if (sent >= stopAfter) r.engine.Recording = VB_FALSE;
    };
    r.engine.Recording = VB_TRUE;
    QCOMPARE(int(r.engine.RecordWave(0, target)), result);
    QCOMPARE(r.reported(), reported);
    // The first box must carry the scripted code. Later boxes in the same run are consequences and
    // may show other codes.
    QVERIFY(r.dialogs.shown[0].text.contains(QStringLiteral(" rc=  %1 ").arg(code)));
    QCOMPARE(int(r.engine.RecDeviceFree), recDeviceFree);
    QCOMPARE(target.frames[0].size(), framesSent);
    // However the run ends, a target must not get part of a frame.
    for (const QByteArray& f : target.frames[0])
        QCOMPARE(f.size(), 325);
    // What the run held is given back, except a device whose close failed.
    QCOMPARE(r.device.inputOpen(), !deviceReleased);
    // Conversion streams too, except one whose close failed during the stop.
    QCOMPARE(r.device.openConversionStreams(), call == QLatin1String("acmStreamClose") ? 1 : 0);
}

void TestWaveStream::captureCleanupOrder() {
    Rig r;
    // Start is a useful place to fail, because by then both buffers are queued and the conversion
    // stream is ready, so the cleanup has everything to release.
    r.script.failCall("waveInStart", 1);
    FakeTarget target(1);
    r.engine.Recording = VB_TRUE;
    QCOMPARE(r.engine.RecordWave(0, target), VB_FALSE);
    const QStringList calls = r.script.calls();
    // The log entry holds the code after the name. What follows it is the cleanup and nothing
    // else.
    const qsizetype at = calls.indexOf("waveInStart=1");
    QVERIFY(at > 0);
    const QStringList cleanup = calls.mid(at + 1);
    // Unlike the normal stop, this path calls waveInReset before it unprepares. Both buffers are
    // still queued, and the device refuses to unprepare a queued header.
    QCOMPARE(cleanup, (QStringList{"acmStreamUnprepareHeader", "acmStreamUnprepareHeader", "acmStreamClose",
                                   "waveInStop", "waveInReset", "waveInUnprepareHeader",
                                   "waveInUnprepareHeader", "waveInClose"}));
    QCOMPARE(r.reported(), QStringList{"waveInStart"}); // nothing in the cleanup is reported
    QVERIFY(!r.device.inputOpen());

    // A failure inside the cleanup is ignored and what follows still runs.
    Rig r2;
    r2.script.failCall("waveInStart", 1);
    // With the reset scripted to fail, the device does not hand its buffers back. The later steps
    // are then refused by the device itself, which is the harder case for the cleanup.
    r2.script.failCall("waveInReset", 9);
    r2.script.failCall("acmStreamClose", 9);
    r2.engine.Recording = VB_TRUE;
    QCOMPARE(r2.engine.RecordWave(0, target), VB_FALSE);
    QCOMPARE(r2.reported(), QStringList{"waveInStart"});
    // The device kept a buffer it was never made to give back, so it refuses to close; the engine keeps
    // that buffer's memory alive and still frees itself for the next try.
    QCOMPARE(r2.script.calls().last(), QStringLiteral("waveInClose=33"));
    // This differs from a normal stop, where a failed close leaves RecDeviceFree at 0.
    QCOMPARE(r2.engine.RecDeviceFree, VB_TRUE);
    QVERIFY(r2.device.inputOpen());
}

// ---- stream store and queue ----

void TestWaveStream::ringDropsThe502ndChunk() {
    Rig r;
    // A stream has 501 slots, numbered 0 to 500, so this fills it completely. The fill values run
    // from 1 to 200 so that neighbouring slots differ.
    for (int i = 0; i < 501; ++i)
        QVERIFY(r.engine.SaveStreamBuffer(7, chunk(325, char(i % 200 + 1))));
    QCOMPARE(r.engine.streamWriteIdx(7), 0); // wrapped from 500
    // The ring is full and the chunk is dropped, but the call still returns true. False is what an
    // invalid stream number gives, so a caller cannot detect the loss from the result.
    QVERIFY(r.engine.SaveStreamBuffer(7, chunk(325, 'Z')));
    QCOMPARE(r.engine.streamWriteIdx(7), 0);
    QCOMPARE(r.engine.streamSlot(7, 0), chunk(325, char(1))); // the first chunk is kept
    // Checks the whole ring, so a chunk written to some other slot would be found as well.
    for (int i = 0; i < 501; ++i)
        QCOMPARE(r.engine.streamSlot(7, i), chunk(325, char(i % 200 + 1)));
    QCOMPARE(r.engine.streamWriteIdx(8), 0); // other streams untouched
}

void TestWaveStream::ringWrapsAround() {
    Rig r;
    const QList<QByteArray> frames = encodedFrames(600);
    // Saving and playing 400 frames moves both positions to 400, so the next 200 have to cross the
    // end of the ring: 101 go into slots 400 to 500 and 99 into slots 0 to 98.
    for (int i = 0; i < 400; ++i)
        r.engine.SaveStreamBuffer(1, frames[i]);
    r.engine.Playing = VB_TRUE;
    QCOMPARE(r.engine.PlayWave(0, 1), VB_TRUE);
    QCOMPARE(r.script.written().size(), 400);
    QCOMPARE(r.engine.streamReadIdx(1), 400);
    for (int i = 400; i < 600; ++i)
        r.engine.SaveStreamBuffer(1, frames[i]);
    QCOMPARE(r.engine.streamWriteIdx(1), 600 - 501);
    QCOMPARE(r.engine.PlayWave(0, 1), VB_TRUE);
    QCOMPARE(r.engine.streamReadIdx(1), 600 - 501);
    // Comparing all 600 frames shows that none was lost, repeated or moved at the wrap.
    QCOMPARE(r.script.written(), frames);
}

void TestWaveStream::shortChunksAreNeverPlayed() {
    Rig r;
    const QList<QByteArray> frames = encodedFrames(3);
    r.engine.SaveStreamBuffer(2, frames[0]);
    // Slots 0 to 3 now hold a frame, 1 byte, 2 bytes and a frame.
    r.engine.SaveStreamBuffer(2, chunk(1, 'x'));
    r.engine.SaveStreamBuffer(2, chunk(2, 'y'));
    r.engine.SaveStreamBuffer(2, frames[1]);
    r.engine.Playing = VB_TRUE;
    QCOMPARE(r.engine.PlayWave(0, 2), VB_TRUE);
    // Playback ends at the first short slot, so the whole frame in slot 3 is not reached.
    QCOMPARE(r.script.written(), QList<QByteArray>{frames[0]});
    QCOMPARE(r.engine.streamReadIdx(2), 1); // waits at the short slot
    QCOMPARE(r.engine.streamSlot(2, 1), chunk(1, 'x'));
    // A short slot counts as free: the writer overwrites it when it comes round again.
    for (int i = 4; i < 501; ++i)
        r.engine.SaveStreamBuffer(2, frames[2]);
    // Four chunks and then 497 more make 501, which brings the writer back to slot 0.
    QCOMPARE(r.engine.streamWriteIdx(2), 0);
    QVERIFY(r.engine.SaveStreamBuffer(2, frames[2])); // slot 0 was emptied by playing
    QVERIFY(r.engine.SaveStreamBuffer(2, frames[1]));
    QCOMPARE(r.engine.streamSlot(2, 1), frames[1]);
    QCOMPARE(r.engine.streamWriteIdx(2), 2);
    QVERIFY(r.engine.SaveStreamBuffer(2, frames[0])); // over the 2-byte slot as well
    QCOMPARE(r.engine.streamSlot(2, 2), frames[0]);
    QCOMPARE(r.engine.streamWriteIdx(2), 3);
    // The write position stays on a slot that still waits to be played, and the older chunk wins.
    QVERIFY(r.engine.SaveStreamBuffer(2, frames[2])); // slot 3 still holds a whole chunk: dropped
    QCOMPARE(r.engine.streamWriteIdx(2), 3);
    QCOMPARE(r.engine.streamSlot(2, 3), frames[1]);
}

void TestWaveStream::longChunkIsSplit() {
    Rig r;
    // The second half comes from a longer run of the same encoder, so it continues the first, and
    // the two halves differ enough to show a wrong split.
    QByteArray twice = encodedFrames(1)[0] + encodedFrames(2)[1];
    QVERIFY(r.engine.SaveStreamBuffer(3, twice + QByteArray(10, 'q')));
    // 325 + 325 + 10 bytes take three slots. The last 10 are stored as they are, without padding,
    // and so form a short chunk.
    QCOMPARE(r.engine.streamWriteIdx(3), 3);
    QCOMPARE(r.engine.streamSlot(3, 0), twice.left(325));
    QCOMPARE(r.engine.streamSlot(3, 1), twice.mid(325));
    QCOMPARE(r.engine.streamSlot(3, 2), QByteArray(10, 'q'));
}

void TestWaveStream::invalidStreamIsRejected() {
    Rig r;
    QVERIFY(!r.engine.SaveStreamBuffer(0, chunk(325, 'a')));
    QVERIFY(!r.engine.SaveStreamBuffer(33, chunk(325, 'a')));
    QVERIFY(!r.engine.SaveStreamBuffer(-1, chunk(325, 'a')));
    // The stream number is checked before the device is touched: no open is logged and the device
    // still counts as free.
    QCOMPARE(r.engine.PlayWave(0, 0), VB_FALSE);
    QCOMPARE(r.script.count("waveOutOpen"), 0);
    QCOMPARE(r.engine.PlayDeviceFree, VB_TRUE);
}

void TestWaveStream::queue() {
    Rig r;
    QCOMPARE(r.engine.AddStreamToQueue(5), std::optional<bool>(true));
    // Adding a queued stream again reports success without a second entry, as the empty position 2
    // shows.
    QCOMPARE(r.engine.AddStreamToQueue(5), std::optional<bool>(true));
    QCOMPARE(r.engine.playQueueEntry(1), 5);
    QCOMPARE(r.engine.playQueueEntry(2), 0);
    for (qint16 s = 1; s <= 32; ++s)
        if (s != 5) QCOMPARE(r.engine.AddStreamToQueue(s), std::optional<bool>(true));
    // Stream 5 holds position 1, streams 1 to 4 move to positions 2 to 5, and from 6 on stream and
    // position agree. Position 32, the last, is therefore stream 32.
    QCOMPARE(r.engine.playQueueEntry(32), 32);
    // A 33rd distinct stream finds no room; the queue is unchanged.
    QList<int> before;
    for (int i = 1; i <= 32; ++i)
        before << r.engine.playQueueEntry(i);
    // A full queue is reported as nullopt, which is a different answer from true or false.
    QCOMPARE(r.engine.AddStreamToQueue(33), std::nullopt);
    QList<int> after;
    for (int i = 1; i <= 32; ++i)
        after << r.engine.playQueueEntry(i);
    QCOMPARE(after, before);
    // StreamInQueue gives the entry at the front and does not remove it.
    QCOMPARE(r.engine.StreamInQueue(), 5);
    QCOMPARE(r.engine.AddStreamToQueue(7), std::optional<bool>(true)); // already there
}

void TestWaveStream::removeClosesGap_data() {
    QTest::addColumn<QList<int>>("queue");
    QTest::addColumn<int>("remove");
    QTest::addColumn<QList<int>>("expected");
    QTest::newRow("front") << QList<int>{3, 5, 7} << 3 << QList<int>{5, 7};
    QTest::newRow("middle") << QList<int>{5, 3, 7} << 3 << QList<int>{5, 7};
    QTest::newRow("last") << QList<int>{5, 7, 3} << 3 << QList<int>{5, 7};
    QTest::newRow("absent") << QList<int>{5, 7} << 3 << QList<int>{5, 7};
    QTest::newRow("only") << QList<int>{9} << 9 << QList<int>{};
    QList<int> full;
    for (int i = 1; i <= 32; ++i)
        full << i;
    QList<int> rest = full.mid(1);
    // With no free position at the end, 31 entries move up by one and the last position has to be
    // cleared, or 32 would appear twice.
    QTest::newRow("full, front") << full << 1 << rest;
}

void TestWaveStream::removeClosesGap() {
    QFETCH(QList<int>, queue);
    QFETCH(int, remove);
    QFETCH(QList<int>, expected);
    Rig r;
    for (int s : queue)
        r.engine.AddStreamToQueue(qint16(s));
    r.engine.RemoveStreamFromQueue(qint16(remove));
    // Collecting only the nonzero entries would hide a hole between them, so the loop further down
    // checks separately that the first positions are filled.
    QList<int> got;
    for (int i = 1; i <= 32; ++i)
        if (int e = r.engine.playQueueEntry(i)) got << e;
    QCOMPARE(got, expected);
    for (int i = 1; i <= expected.size(); ++i)
        QVERIFY(r.engine.playQueueEntry(i) != 0); // contiguous
    QCOMPARE(r.engine.StreamInQueue(), expected.isEmpty() ? 0 : expected[0]);
}

// ---- playback ----

void TestWaveStream::emptyStreamPlaysNothing() {
    Rig r;
    r.engine.Playing = VB_TRUE;
    // Having nothing to play gives false, but it is not an error: no box is shown and the device
    // is free again.
    QCOMPARE(r.engine.PlayWave(0, 4), VB_FALSE);
    QVERIFY(r.dialogs.shown.isEmpty());
    QCOMPARE(r.engine.PlayDeviceFree, VB_TRUE);
    QCOMPARE(r.script.count("waveOutWrite"), 0);
    QVERIFY(!r.device.outputOpen());
    // The device is opened and both headers are prepared before the engine finds no data. No
    // conversion stream is opened, and the buffers are released through the same reset, unprepare
    // and close.
    QCOMPARE(r.script.calls(),
             (QStringList{"waveOutOpen", "waveOutPrepareHeader", "waveOutPrepareHeader", "waveOutReset",
                          "waveOutUnprepareHeader", "waveOutUnprepareHeader", "waveOutClose"}));
}

void TestWaveStream::oneChunkStreamPlays() {
    Rig r;
    const QByteArray frame = encodedFrames(1)[0];
    r.engine.SaveStreamBuffer(1, frame);
    r.engine.Playing = VB_TRUE;
    // With one chunk the second buffer has nothing to carry, and that must neither fail nor hold
    // up the end.
    QCOMPARE(r.engine.PlayWave(0, 1), VB_TRUE);
    QVERIFY(r.dialogs.shown.isEmpty());
    QCOMPARE(r.engine.PlayDeviceFree, VB_TRUE);
    // The device is given the GSM bytes as stored; decoding happens behind waveOutWrite.
    QCOMPARE(r.script.written(), QList<QByteArray>{frame});
    QCOMPARE(r.device.played().size(), 1600); // played to its end
    QVERIFY(!r.device.outputOpen());
    QCOMPARE(r.device.openConversionStreams(), 0);
}

void TestWaveStream::playingFalseEndsAfterPair() {
    Rig r;
    for (const QByteArray& f : encodedFrames(10))
        r.engine.SaveStreamBuffer(1, f);
    r.engine.Playing = VB_TRUE;
    // Lowers the flag at the first write, as early as possible. B and then A are still written,
    // because the flag is looked at only after a pair.
    r.script.setHook([&](const QString& call, MMRESULT) {
        if (call == QLatin1String("waveOutWrite")) r.engine.Playing = VB_FALSE;
    });
    QCOMPARE(r.engine.PlayWave(0, 1), VB_TRUE);
    QCOMPARE(r.script.written().size(), 3); // A, B, then A again before the check after the pair
    QCOMPARE(r.device.played().size(), 3 * 1600);
    // Three of the ten chunks were taken. The other seven stay in the ring.
    QCOMPARE(r.engine.streamReadIdx(1), 3);
}

// Playback sends stored GSM straight to the device and runs a conversion beside it as a check. The
// first chunk is written before any check conversion; the second is converted as B before it is
// written, and the third as A. The written column follows from that order.
void TestWaveStream::playbackFailures_data() {
    QTest::addColumn<QString>("call");
    QTest::addColumn<int>("occurrence");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("chunks");
    QTest::addColumn<QStringList>("reported");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("playDeviceFree");
    QTest::addColumn<int>("written");
    auto row = [](const char* name, const char* call, int occ, int code, int chunks, QStringList rep, int res,
                  int free, int written) {
        QTest::newRow(name) << QString(call) << occ << code << chunks << rep << res << free << written;
    };
    row("open", "waveOutOpen", 1, 4, 3, {"waveOutOpen"}, 0, -1, 0);
    row("prepare A", "waveOutPrepareHeader", 1, 7, 3, {"waveOutPrepareHeader"}, 0, -1, 0);
    row("prepare B", "waveOutPrepareHeader", 2, 7, 3, {"waveOutPrepareHeader"}, 0, -1, 0);
    // The failed open is reported and the run goes on, as in capture. Converting the second chunk
    // is what ends it, with the first already written.
    row("check open, 3 chunks", "acmStreamOpen", 1, 512, 3,
        {"acmStreamOpen", "acmStreamSize", "acmStreamSize", "acmStreamPrepareHeader",
         "acmStreamPrepareHeader_x", "acmStreamConvert"},
        0, -1, 1);
    // With a single chunk there is no second one to convert, so nothing ends the run early. The
    // stream that was not opened then fails in the closing steps too, but the result remains -1.
    row("check open, 1 chunk", "acmStreamOpen", 1, 512, 1,
        {"acmStreamOpen", "acmStreamSize", "acmStreamSize", "acmStreamPrepareHeader",
         "acmStreamPrepareHeader_x", "acmStreamUnprepareHeader_x", "acmStreamUnprepareHeader",
         "acmStreamClose"},
        -1, -1, 1);
    row("check prepare B", "acmStreamPrepareHeader", 1, 513, 3,
        {"acmStreamPrepareHeader", "acmStreamConvert"}, 0, -1, 1);
    row("check convert B", "acmStreamConvert", 1, 514, 3, {"acmStreamConvert"}, 0, -1, 1);
    // The second conversion belongs to the third chunk, so two writes have gone through.
    row("check convert A", "acmStreamConvert", 2, 514, 3, {"acmStreamConvert_x"}, 0, -1, 2);
    row("write A", "waveOutWrite", 1, 33, 3, {"waveOutWrite_x"}, 0, -1, 0);
    row("write B", "waveOutWrite", 2, 33, 3, {"waveOutWrite"}, 0, -1, 1);
    row("write A again", "waveOutWrite", 3, 33, 3, {"waveOutWrite_x"}, 0, -1, 2);
    // In the closing steps a failure of the check conversion is reported and the result stays -1,
    // since the three chunks were played.
    row("end: unprepare check A", "acmStreamUnprepareHeader", 1, 514, 3, {"acmStreamUnprepareHeader_x"}, -1,
        -1, 3);
    row("end: close check", "acmStreamClose", 1, 5, 3, {"acmStreamClose"}, -1, -1, 3);
    // The one row that leaves PlayDeviceFree at 0, because the device could not be closed.
    row("end: close device", "waveOutClose", 1, 33, 3, {"waveOutClose"}, 0, 0, 3);
}

void TestWaveStream::playbackFailures() {
    QFETCH(QString, call);
    QFETCH(int, occurrence);
    QFETCH(int, code);
    QFETCH(int, chunks);
    QFETCH(QStringList, reported);
    QFETCH(int, result);
    QFETCH(int, playDeviceFree);
    QFETCH(int, written);
    Rig r;
    r.script.failCall(call, MMRESULT(code), occurrence);
    // Each chunk is a whole frame, so chunks is also the number of writes a run without failure
    // would make.
    for (const QByteArray& f : encodedFrames(chunks))
        r.engine.SaveStreamBuffer(1, f);
    r.engine.Playing = VB_TRUE;
    QCOMPARE(int(r.engine.PlayWave(0, 1)), result);
    QCOMPARE(r.reported(), reported);
    QVERIFY(r.dialogs.shown[0].text.contains(QStringLiteral(" rc=  %1 ").arg(code)));
    QCOMPARE(int(r.engine.PlayDeviceFree), playDeviceFree);
    QCOMPARE(r.script.written().size(), written);
    // Even after a failure the output must be closed, except where the close itself was scripted
    // to fail.
    QCOMPARE(r.device.outputOpen(), call == QLatin1String("waveOutClose"));
    // A run that breaks off must reset the device to get its buffers back. Two rows with result 0
    // are left out: a failed open has no device to reset, and a failed close comes after a run
    // that ended normally.
    if (result == 0 && call != QLatin1String("waveOutClose") && call != QLatin1String("waveOutOpen"))
        QCOMPARE(r.script.calls().contains(QStringLiteral("waveOutReset")), true);
    // A stream whose close was scripted to fail stays open in the device, and no other row may
    // leave one behind.
    QCOMPARE(r.device.openConversionStreams(), call == QLatin1String("acmStreamClose") ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestWaveStream)
#include "tst_wavestream.moc"
