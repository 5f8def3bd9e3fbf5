// Qt Multimedia devices: the source is read as it fills, the sink is fed as it drains.
//
// Output goes to PulseAudio's own stream where the server answers (PulseOutput): a written buffer is done
// once the server's play position, plus the latency with which its sink takes samples ahead of the ear
// and a guard of kDoneGuardUs, has passed the buffer's end: the sound server then holds the rest of it,
// and the engine's next write (or the next opening) still comes before the sink needs those samples.
// The last buffer of a run is thus done at most the sink's latency plus the guard, well within one
// slice, before its last sample is heard.
//
// Closing the device keeps that stream while it still plays, and the next opening goes on behind it
// with the same decoder: a stretch of speech that the engine plays in several runs (a chunk that came
// late ends a run) is one stream at the server, without a gap or a fresh decoder at each run.
//
// Without such a stream (no PulseAudio), Qt's sink plays, and a written buffer counts as done once two
// things hold, each needed for its audio to have been heard: the sink's processed time has passed its
// end, and its length of audio has had time to play since it was written, at the real rate, behind the
// audio before it.
#include "platform/wave/QtWave.h"

#include "platform/wave/PulseOutput.h"
#include "platform/wave/QtDevices.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QtEndian>

namespace korvel::wave {
namespace {

QAudioFormat format8k(QAudioFormat::SampleFormat s) {
    QAudioFormat f;
    f.setSampleRate(8000);
    f.setChannelCount(1);
    f.setSampleFormat(s);
    return f;
}

// At most this much input is held back for buffers still to come; older samples go first.
constexpr qsizetype kMaxHeldInput = 8000 * 3;

// The device as the user knows it, and its system name, for error reports.
QString deviceName(const QAudioDevice& dev) {
    return dev.description() + QStringLiteral(" (") + QString::fromUtf8(dev.id()) + u')';
}

QString missingDevice(const char* kind, const QString& wanted) {
    return wanted.isEmpty() ? QStringLiteral("no default audio %1").arg(QLatin1String(kind))
                            : QStringLiteral("no audio %1 named %2").arg(QLatin1String(kind), wanted);
}
// Time the engine needs, after a buffer is done, to write the next one or open the device again.
constexpr qint64 kDoneGuardUs = 60000;
// A kept stream that has played everything is closed after this long without a new opening.
constexpr qint64 kKeepIdleMs = 500;

} // namespace

QtWave::QtWave(QString inputDevice, QString outputDevice, QObject* parent)
    : QObject(parent), m_inWanted(std::move(inputDevice)), m_outWanted(std::move(outputDevice)) {
    m_outTimer.setInterval(5);
    m_outTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_outTimer, &QTimer::timeout, this, &QtWave::pumpOutput);
}

QtWave::~QtWave() {
    mediaInputClose();
    mediaOutputClose();
}

MMRESULT QtWave::mediaInputOpen() {
    const QAudioDevice dev = findQtDevice(DeviceKind::Input, m_inWanted);
    // What a failure reports: Qt's error code (QAudio::Error) where there is one, and the device.
    setLastError(0);
    setLastErrorSource(dev.isNull() ? missingDevice("input", m_inWanted) : deviceName(dev));
    if (dev.isNull()) return m_inWanted.isEmpty() ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
    // Prefer the engine's own format; otherwise take 16-bit and narrow it here.
    m_inFormat = format8k(QAudioFormat::UInt8);
    if (!dev.isFormatSupported(m_inFormat)) m_inFormat = format8k(QAudioFormat::Int16);
    if (!dev.isFormatSupported(m_inFormat)) return WAVERR_BADFORMAT;
    m_inName = QString::fromUtf8(dev.id());
    m_inDevice = deviceName(dev);
    m_source = new QAudioSource(dev, m_inFormat, this);
    // A short fragment, so the server sends the slices as they fill rather than in seconds-long bursts.
    m_source->setBufferSize(m_inFormat.bytesForDuration(40000));
    return MMSYSERR_NOERROR;
}

MMRESULT QtWave::mediaInputStart() {
    if (!m_source) return MMSYSERR_INVALHANDLE;
    m_inHeld.clear();
    m_inSeen = 0;
    m_sourceIo = m_source->start();
    setLastError(quint32(m_source->error()));
    setLastErrorSource(m_inDevice);
    if (!m_sourceIo || m_source->error() != QAudio::NoError) {
        if (!lastError()) setLastError(quint32(QAudio::OpenError));
        m_sourceIo = nullptr;
        return MMSYSERR_ALLOCATED;
    }
    connect(m_sourceIo, &QIODevice::readyRead, this, &QtWave::readInput);
    connect(m_source, &QAudioSource::stateChanged, this, [this] {
        if (m_source && (m_source->error() == QAudio::FatalError || m_source->error() == QAudio::IOError)) {
            setLastError(quint32(m_source->error()));
            setLastErrorSource(m_inDevice);
            inputLost();
        }
    });
    return MMSYSERR_NOERROR;
}

void QtWave::readInput() {
    if (!m_sourceIo) return;
    QByteArray data = m_sourceIo->readAll();
    if (m_inFormat.sampleFormat() == QAudioFormat::Int16) {
        QByteArray narrow(data.size() / 2, Qt::Uninitialized);
        for (qsizetype i = 0; i < narrow.size(); ++i)
            narrow[i] = char(GsmCodec::toPcm8(qFromLittleEndian<qint16>(data.constData() + 2 * i)));
        data = narrow;
    }
    m_inSeen += data.size();
    m_inHeld.append(data);
    if (m_inHeld.size() > kMaxHeldInput) m_inHeld.remove(0, m_inHeld.size() - kMaxHeldInput);
    mediaInputQueued();
}

void QtWave::mediaInputQueued() {
    if (!m_sourceIo || m_inHeld.isEmpty()) return;
    const qint64 taken = deliverInput(reinterpret_cast<const quint8*>(m_inHeld.constData()), m_inHeld.size());
    m_inHeld.remove(0, taken);
}

void QtWave::mediaInputStop() {
    if (m_source) m_source->stop();
    m_sourceIo = nullptr;
    m_inHeld.clear();
}

void QtWave::mediaInputClose() {
    mediaInputStop();
    delete m_source;
    m_source = nullptr;
}

MMRESULT QtWave::mediaOutputOpen() {
    const QAudioDevice dev = findQtDevice(DeviceKind::Output, m_outWanted);
    setLastError(0);
    setLastErrorSource(dev.isNull() ? missingDevice("output", m_outWanted) : deviceName(dev));
    if (dev.isNull()) return m_outWanted.isEmpty() ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
    if (!dev.isFormatSupported(format8k(QAudioFormat::Int16))) return WAVERR_BADFORMAT;
    m_outName = QString::fromUtf8(dev.id());
    m_outDevice = deviceName(dev);
    m_outOpen = true;
    // A kept stream on the same sink that still plays, or has only just finished, is gone on with.
    m_outContinues = m_pulse && m_pulse->isOpen() && !m_pulse->failed() && m_pulseSink == dev.id();
    if (!m_outContinues) dropPulse();
    // The sink itself is made at the first write: a Qt 6.4 PulseAudio sink that is deleted while its
    // stream is still being set up can crash the program, and a device opened for a whole run (roomvoice)
    // may never be written to.
    return MMSYSERR_NOERROR;
}

void QtWave::dropPulse() {
    if (m_pulse) m_pulse->close();
    m_outContinues = false;
}

MMRESULT QtWave::startSink() {
    const QAudioDevice dev = findQtDevice(DeviceKind::Output, m_outWanted);
    if (dev.isNull()) return m_outWanted.isEmpty() ? MMSYSERR_NODRIVER : MMSYSERR_BADDEVICEID;
    const QAudioFormat f = format8k(QAudioFormat::Int16);
    m_outName = QString::fromUtf8(dev.id());
    m_sink = new QAudioSink(dev, f, this);
    m_sinkIo = m_sink->start();
    setLastError(quint32(m_sink->error()));
    setLastErrorSource(deviceName(dev));
    if (!m_sinkIo || m_sink->error() == QAudio::OpenError) {
        if (!lastError()) setLastError(quint32(QAudio::OpenError));
        delete m_sink;
        m_sink = nullptr;
        m_sinkIo = nullptr;
        return MMSYSERR_ALLOCATED;
    }
    m_outPending.clear();
    m_outMarks.clear();
    m_outTotalUs = 0;
    m_outClock.start();
    m_outRealEndMs = 0;
    return MMSYSERR_NOERROR;
}

void QtWave::mediaOutputPlay(WAVEHDR* pwh, QVector<qint16> samples) {
    if (!m_sink) {
        if (!m_pulse) m_pulse = std::make_unique<PulseOutput>();
        const QByteArray sinkId = findQtDevice(DeviceKind::Output, m_outWanted).id();
        if (!m_pulse->isOpen() && !sinkId.isEmpty() && m_pulse->open(sinkId, m_outWanted.isEmpty())) {
            m_pulseSink = sinkId;
            m_outClock.start();
            m_outRealEndMs = 0;
        }
        if (m_pulse->isOpen()) {
            if (!m_pulse->write(samples.constData(), samples.size())) {
                setLastError(quint32(m_pulse->errorNumber()));
                setLastErrorSource(m_outDevice);
                dropPulse();
                outputLost();
                return;
            }
            m_outTotalUs = m_pulse->writtenUs();
            m_outRealEndMs = std::max(m_outRealEndMs, m_outClock.elapsed()) + qint64(samples.size()) / 8;
            m_outMarks.push_back({pwh, m_outTotalUs, m_outRealEndMs});
            if (!m_outTimer.isActive()) m_outTimer.start();
            return;
        }
    }
    if (!m_sink && startSink() != MMSYSERR_NOERROR) {
        outputLost();
        return;
    }
    const qsizetype start = m_outPending.size();
    m_outPending.resize(start + samples.size() * 2);
    for (qsizetype i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(samples[i], m_outPending.data() + start + 2 * i);
    const qint64 us = qint64(samples.size()) * 125; // 125 us a sample at 8 kHz
    m_outTotalUs += us;
    m_outRealEndMs = std::max(m_outRealEndMs, m_outClock.elapsed()) + us / 1000;
    m_outMarks.push_back({pwh, m_outTotalUs, m_outRealEndMs});
    if (!m_outTimer.isActive()) m_outTimer.start();
    pumpOutput();
}

void QtWave::pumpPulse() {
    if (m_pulse->failed()) {
        // The sink went away or the server stopped: nothing written will play any more.
        setLastError(quint32(m_pulse->errorNumber()));
        setLastErrorSource(m_outDevice);
        m_outMarks.clear();
        m_pulse->close();
        m_outContinues = false;
        m_outTimer.stop();
        if (m_outOpen) outputLost();
        return;
    }
    m_pulse->refreshTiming();
    const qint64 taken = m_pulse->takenUs();
    if (taken >= 0) {
        const qint64 nowMs = m_outClock.elapsed();
        while (!m_outMarks.empty() && m_outMarks.front().endUs <= taken + kDoneGuardUs &&
               m_outMarks.front().realEndMs * 1000 <= nowMs * 1000 + kDoneGuardUs) {
            WAVEHDR* h = m_outMarks.front().hdr;
            m_outMarks.pop_front();
            outputPlayed(h);
        }
    }
    if (m_outOpen) return;
    // Closed, and kept only while it plays.
    if (taken < 0 || taken < m_pulse->writtenUs() || !m_pulseIdle.isValid()) {
        m_pulseIdle.start();
    } else if (m_pulseIdle.elapsed() >= kKeepIdleMs) {
        m_pulse->close();
        m_outTimer.stop();
    }
}

void QtWave::pumpOutput() {
    if (m_pulse && m_pulse->isOpen()) {
        pumpPulse();
        return;
    }
    if (!m_sink || !m_sinkIo) return;
    if (!m_outPending.isEmpty()) {
        const qint64 n = m_sinkIo->write(m_outPending.constData(), m_outPending.size());
        if (n > 0) m_outPending.remove(0, n);
    }
    if (m_sink->error() == QAudio::FatalError || m_sink->error() == QAudio::IOError) {
        // The device went away: nothing written will play any more.
        setLastError(quint32(m_sink->error()));
        m_outMarks.clear();
        m_outPending.clear();
        m_outTimer.stop();
        outputLost();
        return;
    }
    const qint64 processed = m_sink->processedUSecs();
    const qint64 now = m_outClock.elapsed();
    while (!m_outMarks.empty() && m_outMarks.front().endUs <= processed &&
           m_outMarks.front().realEndMs <= now) {
        WAVEHDR* h = m_outMarks.front().hdr;
        m_outMarks.pop_front();
        outputPlayed(h);
    }
    if (m_outMarks.empty() && m_outPending.isEmpty()) m_outTimer.stop();
}

void QtWave::mediaOutputReset() {
    // The sink is made anew when something is written again (stopping and at once restarting it is what
    // the reset of a Qt sink would do).
    dropPulse();
    mediaOutputClose();
}

void QtWave::mediaOutputClose() {
    m_outOpen = false;
    m_outMarks.clear();
    if (m_pulse && m_pulse->isOpen()) {
        // Kept while it plays (pumpPulse closes it once it has been idle a while).
        m_pulseIdle.invalidate();
        if (!m_outTimer.isActive()) m_outTimer.start();
    } else {
        m_outTimer.stop();
    }
    m_outPending.clear();
    if (m_sink) m_sink->stop();
    delete m_sink;
    m_sink = nullptr;
    m_sinkIo = nullptr;
}

} // namespace korvel::wave
