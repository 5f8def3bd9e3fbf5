// Qt Multimedia devices: the source is read as it fills, the sink is fed as it drains.
#include "platform/wave/QtWave.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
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

} // namespace

QtWave::QtWave(QObject* parent) : QObject(parent) {
    m_outTimer.setInterval(10);
    connect(&m_outTimer, &QTimer::timeout, this, &QtWave::pumpOutput);
}

QtWave::~QtWave() {
    mediaInputClose();
    mediaOutputClose();
}

MMRESULT QtWave::mediaInputOpen() {
    const QAudioDevice dev = QMediaDevices::defaultAudioInput();
    if (dev.isNull()) return MMSYSERR_NODRIVER;
    // Prefer the engine's own format; otherwise take 16-bit and narrow it here.
    m_inFormat = format8k(QAudioFormat::UInt8);
    if (!dev.isFormatSupported(m_inFormat)) m_inFormat = format8k(QAudioFormat::Int16);
    if (!dev.isFormatSupported(m_inFormat)) return WAVERR_BADFORMAT;
    m_source = new QAudioSource(dev, m_inFormat, this);
    return MMSYSERR_NOERROR;
}

MMRESULT QtWave::mediaInputStart() {
    if (!m_source) return MMSYSERR_INVALHANDLE;
    m_sourceIo = m_source->start();
    if (!m_sourceIo || m_source->error() != QAudio::NoError) {
        m_sourceIo = nullptr;
        return MMSYSERR_ALLOCATED;
    }
    connect(m_sourceIo, &QIODevice::readyRead, this, &QtWave::readInput);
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
    deliverInput(reinterpret_cast<const quint8*>(data.constData()), data.size());
}

void QtWave::mediaInputStop() {
    if (m_source) m_source->stop();
    m_sourceIo = nullptr;
}

void QtWave::mediaInputClose() {
    mediaInputStop();
    delete m_source;
    m_source = nullptr;
}

MMRESULT QtWave::mediaOutputOpen() {
    const QAudioDevice dev = QMediaDevices::defaultAudioOutput();
    if (dev.isNull()) return MMSYSERR_NODRIVER;
    const QAudioFormat f = format8k(QAudioFormat::Int16);
    if (!dev.isFormatSupported(f)) return WAVERR_BADFORMAT;
    m_sink = new QAudioSink(dev, f, this);
    m_sinkIo = m_sink->start();
    if (!m_sinkIo || m_sink->error() == QAudio::OpenError) {
        delete m_sink;
        m_sink = nullptr;
        m_sinkIo = nullptr;
        return MMSYSERR_ALLOCATED;
    }
    m_outPending.clear();
    m_outMarks.clear();
    m_outQueued = m_outTotal = 0;
    return MMSYSERR_NOERROR;
}

void QtWave::mediaOutputPlay(WAVEHDR* pwh, QVector<qint16> samples) {
    const qsizetype start = m_outPending.size();
    m_outPending.resize(start + samples.size() * 2);
    for (qsizetype i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(samples[i], m_outPending.data() + start + 2 * i);
    m_outTotal += samples.size() * 2;
    m_outMarks.push_back({pwh, m_outTotal});
    if (!m_outTimer.isActive()) m_outTimer.start();
    pumpOutput();
}

void QtWave::pumpOutput() {
    if (!m_sink || !m_sinkIo) return;
    const qint64 room = m_sink->bytesFree();
    if (room > 0 && !m_outPending.isEmpty()) {
        const qint64 n =
            m_sinkIo->write(m_outPending.constData(), std::min<qint64>(room, m_outPending.size()));
        if (n > 0) {
            m_outPending.remove(0, n);
            m_outQueued += n;
        }
    }
    // 16 bytes per millisecond at 8 kHz, 16 bits.
    const qint64 playedBytes = m_sink->processedUSecs() * 16 / 1000;
    while (!m_outMarks.empty() && m_outMarks.front().endByte <= std::max(playedBytes, qint64(0))) {
        WAVEHDR* h = m_outMarks.front().hdr;
        m_outMarks.pop_front();
        outputPlayed(h);
    }
    // A sink that fell idle has played everything it was given.
    if (m_outPending.isEmpty() && m_sink->state() == QAudio::IdleState) {
        while (!m_outMarks.empty()) {
            WAVEHDR* h = m_outMarks.front().hdr;
            m_outMarks.pop_front();
            outputPlayed(h);
        }
    }
    if (m_outMarks.empty() && m_outPending.isEmpty()) m_outTimer.stop();
}

void QtWave::mediaOutputReset() {
    m_outPending.clear();
    m_outMarks.clear();
    m_outTimer.stop();
    if (m_sink) {
        m_sink->reset();
        m_sinkIo = m_sink->start();
        m_outQueued = m_outTotal = 0;
    }
}

void QtWave::mediaOutputClose() {
    m_outTimer.stop();
    m_outPending.clear();
    m_outMarks.clear();
    if (m_sink) m_sink->stop();
    delete m_sink;
    m_sink = nullptr;
    m_sinkIo = nullptr;
}

} // namespace korvel::wave
