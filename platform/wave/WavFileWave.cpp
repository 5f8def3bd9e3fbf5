// File-backed microphone and speaker, paced by a clock or by the event loop.
#include "platform/wave/WavFileWave.h"

#include "platform/wave/WavFile.h"

#include <QtEndian>
#include <cerrno>

namespace korvel::wave {

// Acts as a sound card driven by two timers, so it needs a running event loop. pumpInput takes
// samples from the loaded input and hands them on through feed; pumpOutput finishes queued
// buffers, keeps their samples, writes them to the file and reports them with outputPlayed. In
// real time the clocks decide how much is due, otherwise the timers fire on every turn. The input
// position and the output file outlast a closing of the device, so a new opening carries on from
// there.
WavFileWave::WavFileWave(Options options, QObject* parent) : QObject(parent), m_opt(std::move(options)) {
    m_inTimer.setInterval(m_opt.realTime ? 10 : 0);
    m_outTimer.setInterval(m_opt.realTime ? 5 : 0);
    connect(&m_inTimer, &QTimer::timeout, this, &WavFileWave::pumpInput);
    connect(&m_outTimer, &QTimer::timeout, this, &WavFileWave::pumpOutput);
}

WavFileWave::~WavFileWave() {
    if (m_outFile.isOpen()) patchOutputHeader();
}

MMRESULT WavFileWave::mediaInputOpen() {
    // Loaded once, so reopening goes on from m_inPos. A failed load leaves the flag unset and the
    // next opening tries again.
    if (!m_inLoaded) {
        if (!m_opt.inputFile.isEmpty()) {
            QString err;
            // Cleared so that a failure that sets no errno doesn't report a stale one.
            errno = 0;
            if (!readWavAsPcm8k(m_opt.inputFile, &m_inSamples, &err)) {
                setLastError(quint32(errno));
                return QFile::exists(m_opt.inputFile) ? WAVERR_BADFORMAT : MMSYSERR_NODRIVER;
            }
        } else {
            m_inSamples = m_opt.inputSamples;
        }
        m_inLoaded = true;
        m_inPos = 0;
    }
    return MMSYSERR_NOERROR;
}

MMRESULT WavFileWave::mediaInputStart() {
    m_inClock.start();
    // Must be reset along with the clock: with 8000 samples still counted, a restarted input would
    // stay quiet for a second.
    m_inDelivered = 0;
    m_inTimer.start();
    return MMSYSERR_NOERROR;
}

void WavFileWave::mediaInputStop() {
    m_inTimer.stop();
}
void WavFileWave::mediaInputClose() {
    m_inTimer.stop();
}

void WavFileWave::feed(qint64 n) {
    QByteArray chunk;
    chunk.reserve(n);
    const qsizetype fromFile = std::min<qsizetype>(n, m_inSamples.size() - m_inPos);
    if (fromFile > 0) {
        chunk.append(m_inSamples.constData() + m_inPos, fromFile);
        m_inPos += fromFile;
    }
    // Tops the chunk up to exactly n with 128, the zero level of unsigned 8-bit audio: with 100
    // samples left and n = 240, 140 are silence.
    chunk.append(QByteArray(n - chunk.size(), char(128)));
    deliverInput(reinterpret_cast<const quint8*>(chunk.constData()), chunk.size());
    // Signalled once per object, after the last samples were delivered; an empty input signals on
    // the first feed.
    if (m_inPos >= m_inSamples.size() && !m_exhaustedSignalled) {
        m_exhaustedSignalled = true;
        emit inputExhausted();
    }
}

void WavFileWave::pumpInput() {
    if (!inputStarted()) return;
    if (m_opt.realTime) {
        // Worked out from the total elapsed time, so late ticks don't add up: at 37 ms with 80
        // delivered, 296 - 80 = 216 are due.
        const qint64 due = m_inClock.elapsed() * 8 - m_inDelivered; // 8 samples per millisecond
        if (due <= 0) return;
        m_inDelivered += due;
        feed(due);
    } else if (qint64 room = inputFrontRoom()) {
        feed(room);
    }
}

MMRESULT WavFileWave::mediaOutputOpen() {
    if (!m_opt.outputFile.isEmpty() && !m_outFile.isOpen()) {
        // One file for the life of the backend; each opening of the device appends to it.
        m_outFile.setFileName(m_opt.outputFile);
        errno = 0;
        if (!m_outFile.open(QIODevice::ReadWrite | QIODevice::Truncate)) {
            setLastError(quint32(errno));
            return MMSYSERR_ERROR;
        }
        m_outFile.write(pcm16WavImage({}));
        m_outBytes = 0;
    }
    ++m_runs;
    m_outClock.start();
    m_outEndMs = 0;
    return MMSYSERR_NOERROR;
}

void WavFileWave::mediaOutputPlay(WAVEHDR* pwh, QVector<qint16> samples) {
    const qint64 now = m_outClock.elapsed();
    // Buffers play back to back, or from now if the queue has run dry. 1600 samples last 200 ms:
    // written at 50 ms behind an end of 200 they end at 400, written at 500 ms they end at 700.
    m_outEndMs = std::max(now, m_outEndMs) + samples.size() / 8;
    m_outPending.push_back({pwh, std::move(samples), m_outEndMs});
    if (!m_outTimer.isActive()) m_outTimer.start();
}

void WavFileWave::pumpOutput() {
    const qint64 now = m_outClock.elapsed();
    while (!m_outPending.empty() && (!m_opt.realTime || m_outPending.front().dueMs <= now)) {
        Pending p = std::move(m_outPending.front());
        // Taken off the queue before outputPlayed, so a write or reset made during that call
        // doesn't touch this entry.
        m_outPending.pop_front();
        m_played += p.samples;
        if (m_outFile.isOpen()) {
            QByteArray bytes(p.samples.size() * 2, Qt::Uninitialized);
            for (qsizetype i = 0; i < p.samples.size(); ++i)
                qToLittleEndian<qint16>(p.samples[i], bytes.data() + 2 * i);
            // Patching the header leaves the file position at 44, so without this seek a later
            // opening would overwrite the first samples.
            m_outFile.seek(44 + m_outBytes);
            m_outFile.write(bytes);
            m_outBytes += quint32(bytes.size());
        }
        outputPlayed(p.hdr);
        if (!m_opt.realTime) break; // one buffer per turn
    }
    if (m_outPending.empty()) m_outTimer.stop();
}

void WavFileWave::mediaOutputReset() {
    // Dropped buffers reach neither played() nor the file, and outputPlayed isn't called for them
    // here.
    m_outPending.clear();
    m_outTimer.stop();
}

void WavFileWave::mediaOutputClose() {
    mediaOutputReset();
    if (m_outFile.isOpen()) patchOutputHeader();
}

// Fills in the two sizes that were written as for an empty file: the RIFF size at offset 4 and the
// data length at 40. The offsets and the 36 fit the plain 44-byte PCM header: 3200 bytes give
// 3236.
void WavFileWave::patchOutputHeader() {
    char le[4];
    qToLittleEndian<quint32>(36 + m_outBytes, le);
    m_outFile.seek(4);
    m_outFile.write(le, 4);
    qToLittleEndian<quint32>(m_outBytes, le);
    m_outFile.seek(40);
    m_outFile.write(le, 4);
    m_outFile.flush();
}

} // namespace korvel::wave
