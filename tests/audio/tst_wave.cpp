// The wave layer: GSM 6.10 conversion in WAV49 packing against ffmpeg, device flags, the file backend.
#include "platform/wave/AcmConverter.h"
#include "platform/wave/GsmCodec.h"
#include "platform/wave/ScriptedWave.h"
#include "platform/wave/WavFile.h"
#include "platform/wave/WavFileWave.h"
#include "tests/audio/AudioTestSupport.h"
#include "tests/support/Require.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>
#include <cmath>

using namespace korvel::wave;
using namespace korvel::audio::testing;

namespace {

// One byte per sample on one channel, so a second is 8000 bytes and the smallest unit is 1 byte.
// At 8 bits the samples are unsigned with silence at 128, which is why the tests pad with
// char(128).
WAVEFORMATEX pcmFormat() {
    WAVEFORMATEX f;
    f.wFormatTag = 1, f.nChannels = 1, f.nSamplesPerSec = 8000, f.nAvgBytesPerSec = 8000, f.nBlockAlign = 1,
    f.wBitsPerSample = 8;
    return f;
}
// A 65-byte block carries 320 samples, so a second is 8000 / 320 = 25 blocks and 25 * 65 = 1625
// bytes.
WAVEFORMATEX gsmFormat() {
    WAVEFORMATEX f;
    f.wFormatTag = 49, f.nChannels = 1, f.nSamplesPerSec = 8000, f.nAvgBytesPerSec = 1625, f.nBlockAlign = 65,
    f.cbSize = 2, f.extra[0] = 0x40, f.extra[1] = 0x01;
    return f;
}

// Returns the energy of ref over the energy of the difference, in decibels. With ref 100 and got
// 90 the ratio is 10000 / 100, which gives 20 dB. Equal vectors have no error to divide by and
// score a fixed 200, and so do two empty ones.
double snrDb(const QVector<qint16>& ref, const QVector<qint16>& got) {
    double sig = 0, err = 0;
    // The tail of the longer vector is ignored, so a caller that cares about equal lengths has to
    // compare the sizes itself.
    for (qsizetype i = 0; i < std::min(ref.size(), got.size()); ++i) {
        sig += double(ref[i]) * ref[i];
        err += double(ref[i] - got[i]) * (ref[i] - got[i]);
    }
    return err == 0 ? 200.0 : 10 * std::log10(sig / err);
}

} // namespace

// Qt Test runs initTestCase first and then the other slots in the order declared here. They share
// the temporary directory and the speech file, while converters, codecs and devices are local to
// each test, so no stream or handle carries over from one test to the next.
class TestWave : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void streamSizes();
    void framesAre325BytesAndDecodeWithFfmpeg();
    void freshDecoderPerFrameLosesQuality();
    void deviceFlags();
    void fileInputFillsBuffersInOrder();
    void scriptedFailsNamedCall();

private:
    QTemporaryDir m_dir;
    // Stays empty when no speech could be made, and that is how the ffmpeg test learns it has no
    // input.
    QString m_speech;
    QString m_why;
};

// Failing to make speech is not a failure here. It is recorded as an empty m_speech, so that only
// the test needing real speech is affected.
void TestWave::initTestCase() {
    QVERIFY(m_dir.isValid());
    const QString path = m_dir.filePath("speech.wav");
    if (makeSpeechWav(QStringLiteral("The quick brown fox jumps over the lazy dog."), path, &m_why))
        m_speech = path;
}

// Takes one encoding stream through its whole life: open, size queries, prepare, convert,
// unprepare, close. The steps build on each other, since enc from the first open is used down to
// the last line.
void TestWave::streamSizes() {
    AcmConverter acm;
    HACMSTREAM enc = 0, dec = 0;
    const WAVEFORMATEX pcm = pcmFormat(), gsm = gsmFormat();
    QCOMPARE(acm.acmStreamOpen(&enc, 0, &pcm, &gsm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
             MMSYSERR_NOERROR);
    QCOMPARE(acm.acmStreamOpen(&dec, 0, &gsm, &pcm, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
             MMSYSERR_NOERROR);
    quint32 n = 0;
    QCOMPARE(acm.acmStreamSize(enc, 1600, &n, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    // 1600 samples are five blocks of 320, and 5 * 65 = 325.
    QCOMPARE(n, 325u);
    QCOMPARE(acm.acmStreamSize(dec, 325, &n, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    QCOMPARE(n, 1600u);
    // One byte past five blocks is sized like a sixth one: 6 * 65 = 390.
    QCOMPARE(acm.acmStreamSize(enc, 1601, &n, ACM_STREAMSIZEF_SOURCE), MMSYSERR_NOERROR);
    QCOMPARE(n, 390u); // room for the output of every whole block and more
    QCOMPARE(acm.acmStreamSize(0x1, 1600, &n, 0), MMSYSERR_INVALHANDLE);
    WAVEFORMATEX pcm16 = pcm;
    pcm16.wBitsPerSample = 16;
    // Starts nonzero so that the zero checked below shows the failed open cleared the handle.
    HACMSTREAM bad = 7;
    QCOMPARE(acm.acmStreamOpen(&bad, 0, &pcm16, &gsm, nullptr, 0, 0, 0), ACMERR_NOTPOSSIBLE);
    QCOMPARE(bad, HACMSTREAM(0));

    // Only whole blocks are converted.
    QByteArray src(1700, char(128)), dst(400, '\0');
    // The 1700 source bytes are five blocks of 320 and 100 bytes over, and the 400 bytes of
    // destination exceed the 325 needed, so space is not what limits the conversion.
    ACMSTREAMHEADER h;
    h.cbStruct = sizeof h;
    h.pbSrc = reinterpret_cast<quint8*>(src.data()), h.cbSrcLength = 1700;
    h.pbDst = reinterpret_cast<quint8*>(dst.data()), h.cbDstLength = 400;
    QCOMPARE(acm.acmStreamConvert(enc, &h, ACM_STREAMCONVERTF_BLOCKALIGN), ACMERR_UNPREPARED);
    QCOMPARE(acm.acmStreamPrepareHeader(enc, &h, 0), MMSYSERR_NOERROR);
    QCOMPARE(h.fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED, ACMSTREAMHEADER_STATUSF_PREPARED);
    QCOMPARE(acm.acmStreamConvert(enc, &h, ACM_STREAMCONVERTF_BLOCKALIGN), MMSYSERR_NOERROR);
    // The 100 bytes left over do not fill a block. A caller has to look at cbSrcLengthUsed to know
    // which input still waits.
    QCOMPARE(h.cbSrcLengthUsed, 1600u);
    QCOMPARE(h.cbDstLengthUsed, 325u);
    QCOMPARE(acm.acmStreamUnprepareHeader(enc, &h, 0), MMSYSERR_NOERROR);
    QCOMPARE(h.fdwStatus, 0u);
    QCOMPARE(acm.acmStreamClose(enc, 0), MMSYSERR_NOERROR);
    // A second close must find the handle gone.
    QCOMPARE(acm.acmStreamClose(enc, 0), MMSYSERR_INVALHANDLE);
}

// Encodes a sentence in 325-byte frames, then decodes the same bytes once with GsmCodec and once
// with ffmpeg. Comparing the two decodings checks the bit packing; comparing with the input checks
// that the sound survives.
void TestWave::framesAre325BytesAndDecodeWithFfmpeg() {
    KORVEL_REQUIRE(!m_speech.isEmpty(), m_why);
    KORVEL_REQUIRE(haveTool("ffmpeg"), "ffmpeg missing");
    QByteArray pcm;
    QString err;
    QVERIFY2(readWavAsPcm8k(m_speech, &pcm, &err), qPrintable(err));
    QVERIFY(pcm.size() > 8000);
    // Fills the last slice with silence. For 8100 bytes the remainder is 100, so 1500 are added to
    // reach 9600. The outer modulo turns a full 1600 into 0 when the length already fits.
    pcm.append(QByteArray((1600 - pcm.size() % 1600) % 1600, char(128)));

    AcmConverter acm;
    HACMSTREAM enc = 0;
    const WAVEFORMATEX p = pcmFormat(), g = gsmFormat();
    QCOMPARE(acm.acmStreamOpen(&enc, 0, &p, &g, nullptr, 0, 0, ACM_STREAMOPENF_NONREALTIME),
             MMSYSERR_NOERROR);
    QByteArray frames, dst(325, '\0');
    // One stream encodes the whole sentence, because GSM carries predictor state from block to
    // block. dst is overwritten on each pass, so its bytes are appended to frames before the next.
    for (qsizetype at = 0; at < pcm.size(); at += 1600) {
        ACMSTREAMHEADER h;
        h.cbStruct = sizeof h;
        h.pbSrc = reinterpret_cast<quint8*>(pcm.data() + at), h.cbSrcLength = 1600;
        h.pbDst = reinterpret_cast<quint8*>(dst.data()), h.cbDstLength = 325;
        QCOMPARE(acm.acmStreamPrepareHeader(enc, &h, 0), MMSYSERR_NOERROR);
        QCOMPARE(acm.acmStreamConvert(enc, &h, ACM_STREAMCONVERTF_BLOCKALIGN), MMSYSERR_NOERROR);
        QCOMPARE(h.cbDstLengthUsed, 325u);
        frames += dst;
    }

    // libgsm's own round trip, one decoder for the whole sentence.
    GsmCodec dec(GsmCodec::Direction::Decode);
    // A 325-byte frame has five blocks and yields 1600 samples.
    QVector<qint16> own(frames.size() / 65 * 320);
    for (qsizetype b = 0; b < frames.size() / 65; ++b)
        QVERIFY(dec.decodeBlock(reinterpret_cast<const quint8*>(frames.constData()) + b * 65,
                                own.data() + b * 320));

    const QString file = m_dir.filePath("frames.wav");
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(gsm49WavImage(frames));
    f.close();
    const QByteArray out = ffmpegDecode(file);
    // Two bytes per sample. The sizes must match first because snrDb would pass over a missing
    // tail.
    QCOMPARE(out.size(), own.size() * 2);
    QVector<qint16> theirs(own.size());
    for (qsizetype i = 0; i < theirs.size(); ++i)
        theirs[i] = qFromLittleEndian<qint16>(out.constData() + 2 * i);
    // An independent decoder agrees with libgsm to within rounding.
    const double agree = snrDb(own, theirs);
    // 40 dB means the difference holds less than a ten-thousandth of the signal's energy.
    QVERIFY2(agree > 40, qPrintable(QString::number(agree)));
    // And the round trip is speech, not noise.
    QVector<qint16> original(own.size());
    // Brings the 8-bit input to the 16-bit scale of the decoder. The cast to quint8 keeps bytes of
    // 128 and above from turning negative.
    for (qsizetype i = 0; i < original.size(); ++i)
        original[i] = GsmCodec::fromPcm8(quint8(pcm[i]));
    const double quality = snrDb(original, own);
    QVERIFY2(quality > 3, qPrintable(QString::number(quality)));
}

// Decodes the same blocks with a lasting decoder and with new ones, and compares both with the
// input.
void TestWave::freshDecoderPerFrameLosesQuality() {
    // Why the output device keeps one decoder for a whole run.
    GsmCodec enc(GsmCodec::Direction::Encode), keep(GsmCodec::Direction::Decode);
    QVector<qint16> in(320 * 50), kept(in.size()), fresh(in.size());
    // The two sines peak at 8000 together, well inside the range of qint16.
    for (qsizetype i = 0; i < in.size(); ++i)
        in[i] = qint16(6000 * std::sin(i * 0.07) + 2000 * std::sin(i * 0.5));
    quint8 block[65];
    for (int b = 0; b < 50; ++b) {
        enc.encodeBlock(in.data() + b * 320, block);
        // This decoder gets every block, including those left out of the comparison, because its
        // state depends on all that came before.
        keep.decodeBlock(block, kept.data() + b * 320);
        // Blocks 0, 5, 10 and so on are the first of a 325-byte frame, where a decoder made per
        // frame would start without history.
        if (b % 5 == 0) {
            GsmCodec once(GsmCodec::Direction::Decode);
            once.decodeBlock(block, fresh.data() + b * 320);
        }
    }
    QVector<qint16> a, k, f;
    // Picks out the ten blocks that fresh holds. The rest of fresh is still zero and would spoil
    // its score.
    for (int b = 0; b < 50; b += 5)
        for (int i = 0; i < 320; ++i)
            a << in[b * 320 + i], k << kept[b * 320 + i], f << fresh[b * 320 + i];
    QVERIFY(snrDb(a, k) > snrDb(a, f) + 3);
}

void TestWave::deviceFlags() {
    WavFileWave dev({{}, QByteArray(8000, char(128)), {}, false});
    HWAVEIN in = 0, in2 = 0;
    const WAVEFORMATEX p = pcmFormat(), g = gsmFormat();
    // Input refuses GSM, while the output device further down accepts it.
    QCOMPARE(dev.waveInOpen(&in, WAVE_MAPPER, &g, 0, 0, 0), WAVERR_BADFORMAT);
    QCOMPARE(dev.waveInOpen(&in, 5, &p, 0, 0, 0), MMSYSERR_BADDEVICEID);
    QCOMPARE(dev.waveInOpen(&in, WAVE_MAPPER, &p, 0, 0, 0), MMSYSERR_NOERROR);
    QCOMPARE(dev.waveInOpen(&in2, WAVE_MAPPER, &p, 0, 0, 0), MMSYSERR_ALLOCATED);
    QByteArray mem(1600, '\0');
    WAVEHDR h;
    h.lpData = mem.data(), h.dwBufferLength = 1600;
    QCOMPARE(dev.waveInAddBuffer(in, &h, sizeof h), WAVERR_UNPREPARED);
    QCOMPARE(dev.waveInPrepareHeader(in, &h, sizeof h - 1), MMSYSERR_INVALPARAM);
    QCOMPARE(dev.waveInPrepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    QCOMPARE(h.dwFlags, WHDR_PREPARED);
    QCOMPARE(dev.waveInAddBuffer(in, &h, sizeof h), MMSYSERR_NOERROR);
    QCOMPARE(h.dwFlags, WHDR_PREPARED | WHDR_INQUEUE);
    // While the device holds the buffer it can be neither unprepared nor can the device close.
    // waveInReset hands it back, even though recording was never started.
    QCOMPARE(dev.waveInUnprepareHeader(in, &h, sizeof h), WAVERR_STILLPLAYING);
    QCOMPARE(dev.waveInClose(in), WAVERR_STILLPLAYING);
    QCOMPARE(dev.waveInReset(in), MMSYSERR_NOERROR);
    QCOMPARE(h.dwFlags, WHDR_PREPARED | WHDR_DONE);
    QCOMPARE(dev.waveInUnprepareHeader(in, &h, sizeof h), MMSYSERR_NOERROR);
    QCOMPARE(dev.waveInClose(in), MMSYSERR_NOERROR);
    QCOMPARE(dev.waveInStart(in), MMSYSERR_INVALHANDLE);

    HWAVEOUT out = 0;
    QCOMPARE(dev.waveOutOpen(&out, WAVE_MAPPER, &g, 0, 0, 0), MMSYSERR_NOERROR);
    WAVEHDR o;
    o.lpData = mem.data(), o.dwBufferLength = 325;
    QCOMPARE(dev.waveOutWrite(out, &o, sizeof o), WAVERR_UNPREPARED);
    QCOMPARE(dev.waveOutPrepareHeader(out, &o, sizeof o), MMSYSERR_NOERROR);
    QCOMPARE(dev.waveOutWrite(out, &o, sizeof o), MMSYSERR_NOERROR);
    QCOMPARE(dev.waveOutClose(out), WAVERR_STILLPLAYING);
    // Completion arrives while events are processed, so this waits with the event loop running.
    QTRY_COMPARE(o.dwFlags, WHDR_PREPARED | WHDR_DONE);
    // The 325 GSM bytes decode to five blocks of 320 samples.
    QCOMPARE(dev.played().size(), 1600);
    QCOMPARE(dev.waveOutUnprepareHeader(out, &o, sizeof o), MMSYSERR_NOERROR);
    QCOMPARE(dev.waveOutClose(out), MMSYSERR_NOERROR);
}

void TestWave::fileInputFillsBuffersInOrder() {
    QByteArray pcm(4000, '\0');
    // A period of 251 does not divide 1600, so the slices differ: the first starts at 0, the
    // second at 94 and the third at 188. Swapped or repeated buffers would show.
    for (int i = 0; i < pcm.size(); ++i)
        pcm[i] = char(i % 251);
    const QString path = m_dir.filePath("ramp.wav");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(pcm8WavImage(pcm));
    f.close();
    WavFileWave dev({path, {}, {}, false});
    QSignalSpy exhausted(&dev, &WavFileWave::inputExhausted);
    HWAVEIN in = 0;
    const WAVEFORMATEX p = pcmFormat();
    QCOMPARE(dev.waveInOpen(&in, WAVE_MAPPER, &p, 0, 0, 0), MMSYSERR_NOERROR);
    QByteArray a(1600, '\0'), b(1600, '\0');
    WAVEHDR ha, hb;
    ha.lpData = a.data(), ha.dwBufferLength = 1600, hb.lpData = b.data(), hb.dwBufferLength = 1600;
    dev.waveInPrepareHeader(in, &ha, sizeof ha);
    dev.waveInPrepareHeader(in, &hb, sizeof hb);
    dev.waveInAddBuffer(in, &ha, sizeof ha);
    dev.waveInAddBuffer(in, &hb, sizeof hb);
    QCOMPARE(dev.waveInStart(in), MMSYSERR_NOERROR);
    // Waits for the second buffer alone. The first must be done by then, which the next line
    // checks without waiting.
    QTRY_VERIFY(hb.dwFlags & WHDR_DONE);
    QVERIFY(ha.dwFlags & WHDR_DONE);
    QCOMPARE(a, pcm.left(1600));
    QCOMPARE(b, pcm.mid(1600, 1600));
    QCOMPARE(exhausted.count(), 0);
    // The header is still prepared and can be queued again. The wait below relies on this call
    // clearing WHDR_DONE, or it would end at once on the old flag.
    dev.waveInAddBuffer(in, &ha, sizeof ha);
    QTRY_VERIFY(ha.dwFlags & WHDR_DONE);
    QCOMPARE(a, pcm.mid(3200) + QByteArray(800, char(128))); // silence after the end
    QCOMPARE(exhausted.count(), 1);
    dev.waveInStop(in);
    dev.waveInUnprepareHeader(in, &ha, sizeof ha);
    dev.waveInUnprepareHeader(in, &hb, sizeof hb);
    QCOMPARE(dev.waveInClose(in), MMSYSERR_NOERROR);
}

// Opens three times with the second open scripted to fail, which shows that the failure hits that
// occurrence and is then used up.
void TestWave::scriptedFailsNamedCall() {
    WavFileWave dev({{}, {}, {}, false});
    ScriptedWave s(dev);
    s.failCall("waveInOpen", MMSYSERR_ALLOCATED, 2);
    HWAVEIN in = 0;
    const WAVEFORMATEX p = pcmFormat();
    QCOMPARE(s.waveInOpen(&in, WAVE_MAPPER, &p, 0, 0, 0), MMSYSERR_NOERROR);
    // Releases the device, which refuses a second open while the first is held and would otherwise
    // fail the third open by itself.
    QCOMPARE(s.waveInClose(in), MMSYSERR_NOERROR);
    QCOMPARE(s.waveInOpen(&in, WAVE_MAPPER, &p, 0, 0, 0), MMSYSERR_ALLOCATED);
    QCOMPARE(in, HWAVEIN(0));
    QVERIFY(!dev.inputOpen()); // the failing call never reached the device
    QCOMPARE(s.waveInOpen(&in, WAVE_MAPPER, &p, 0, 0, 0), MMSYSERR_NOERROR);
    // The log has a bare name for success and adds the code after a failure; 4 is
    // MMSYSERR_ALLOCATED.
    QCOMPARE(s.calls(), (QStringList{"waveInOpen", "waveInClose", "waveInOpen=4", "waveInOpen"}));
    s.waveInClose(in);
}

QTEST_GUILESS_MAIN(TestWave)
#include "tst_wave.moc"
