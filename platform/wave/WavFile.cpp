// RIFF chunk walking and the sample conversions of the WAV backend.
#include "platform/wave/WavFile.h"

#include <QFile>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <vector>

namespace korvel::wave {
namespace {

// Reads WAV files by walking their chunks and builds WAV images in memory. parse fills this struct
// and the raw sample bytes, and each reader then decides whether it accepts the format. The
// writers get everything up to the sample bytes from header, then append the samples and, where
// the length can be odd, a pad byte. Multi-byte numbers are little-endian whatever the host.
struct Fmt {
    quint16 tag = 0, channels = 0, bits = 0, blockAlign = 0;
    quint32 rate = 0;
};

// True only when both a format and a data chunk were found, in either order; other chunks are
// skipped and a repeated one replaces the earlier. On false the outputs may be partly filled.
bool parse(const QByteArray& file, Fmt* fmt, QByteArray* data) {
    if (file.size() < 12 || !file.startsWith("RIFF") || file.mid(8, 4) != "WAVE") return false;
    bool haveFmt = false, haveData = false;
    qsizetype pos = 12;
    while (pos + 8 <= file.size()) {
        const QByteArray id = file.mid(pos, 4);
        const quint32 len = qFromLittleEndian<quint32>(file.constData() + pos + 4);
        const qsizetype body = pos + 8;
        // A length beyond the end of the file is cut to what is there, so a truncated recording
        // still gives its samples.
        const qsizetype avail = std::min<qsizetype>(len, file.size() - body);
        if (id == "fmt " && avail >= 16) {
            const char* p = file.constData() + body;
            fmt->tag = qFromLittleEndian<quint16>(p);
            fmt->channels = qFromLittleEndian<quint16>(p + 2);
            fmt->rate = qFromLittleEndian<quint32>(p + 4);
            fmt->blockAlign = qFromLittleEndian<quint16>(p + 12);
            fmt->bits = qFromLittleEndian<quint16>(p + 14);
            haveFmt = true;
        } else if (id == "data") {
            *data = file.mid(body, avail);
            haveData = true;
        }
        // Chunks start at even offsets: a length of 5 moves on by 6. The stated length is used,
        // not the cut one, so an overlong chunk ends the walk.
        pos = body + qsizetype(len) + (len & 1);
    }
    return haveFmt && haveData;
}

QByteArray header(quint16 tag, quint16 blockAlign, quint16 bits, quint32 avgBytes, int rate,
                  const QByteArray& extra, quint32 dataLen, quint32 factSamples, bool fact) {
    QByteArray h;
    auto u16 = [&h](quint16 v) { h.append(char(v & 0xff)).append(char(v >> 8)); };
    auto u32 = [&](quint32 v) { u16(quint16(v & 0xffff)), u16(quint16(v >> 16)); };
    // A null extra means no extension field at all. With the two GSM bytes the chunk is 16 + 2 + 2
    // = 20 long.
    const quint32 fmtLen = 16 + (extra.isNull() ? 0 : 2 + quint32(extra.size()));
    h.append("RIFF");
    // Counts everything after the first 8 bytes, pad byte included. For 3200 bytes of PCM: 4 + 8 +
    // 16 + 8 + 3200 = 3236.
    u32(4 + 8 + fmtLen + (fact ? 12 : 0) + 8 + dataLen + (dataLen & 1));
    h.append("WAVEfmt ");
    u32(fmtLen);
    u16(tag);
    u16(1);
    u32(quint32(rate));
    u32(avgBytes);
    u16(blockAlign);
    u16(bits);
    if (!extra.isNull()) {
        u16(quint16(extra.size()));
        h.append(extra);
    }
    if (fact) {
        h.append("fact");
        u32(4);
        u32(factSamples);
    }
    h.append("data");
    u32(dataLen);
    return h;
}

} // namespace

bool readWavAsPcm8k(const QString& path, QByteArray* samples, QString* error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = f.errorString();
        return false;
    }
    Fmt fmt;
    QByteArray data;
    // The bit, channel and rate checks also keep the divisions below from dividing by zero. On
    // failure *samples is left as it was.
    if (!parse(f.readAll(), &fmt, &data) || fmt.tag != 1 || (fmt.bits != 8 && fmt.bits != 16) ||
        fmt.channels < 1 || fmt.channels > 2 || fmt.rate == 0) {
        if (error) *error = QStringLiteral("not an 8- or 16-bit PCM WAV file");
        return false;
    }
    const int bytesPer = fmt.bits / 8;
    // An incomplete last frame is dropped: 7 bytes of 16-bit stereo make one frame.
    const qsizetype frames = data.size() / (bytesPer * fmt.channels);
    std::vector<double> mono(static_cast<size_t>(frames));
    const auto* p = reinterpret_cast<const quint8*>(data.constData());
    for (qsizetype i = 0; i < frames; ++i) {
        double sum = 0;
        for (int c = 0; c < fmt.channels; ++c) {
            const quint8* s = p + (i * fmt.channels + c) * bytesPer;
            // 8-bit samples are unsigned around 128, so they are brought to the 16-bit scale: 255
            // becomes 127 * 256 = 32512.
            sum += bytesPer == 1 ? (int(s[0]) - 128) * 256.0 : double(qFromLittleEndian<qint16>(s));
        }
        mono[size_t(i)] = sum / fmt.channels;
    }
    samples->clear();
    auto to8 = [](double v) {
        int q = int(std::lround(v / 256.0)) + 128;
        // Rounding can pass the top: 32767 / 256 rounds to 128, giving 256, which would wrap to 0
        // without the clamp.
        return char(std::clamp(q, 0, 255));
    };
    if (fmt.rate == 8000) {
        for (double v : mono)
            samples->append(to8(v));
        return true;
    }
    // Linear interpolation; good enough for test speech and demos.
    const qsizetype outCount = qsizetype(double(frames) * 8000.0 / fmt.rate);
    for (qsizetype j = 0; j < outCount; ++j) {
        // Position in source frames. From 44100 Hz, output sample 1 lies at 5.5125, so it mixes
        // frames 5 and 6 with t = 0.5125.
        const double x = double(j) * fmt.rate / 8000.0;
        const auto i = size_t(x);
        const double t = x - double(i);
        // Past the last frame, that frame is repeated. With no frames outCount is 0, so size() - 1
        // is never reached.
        const double a = mono[std::min(i, mono.size() - 1)], b = mono[std::min(i + 1, mono.size() - 1)];
        samples->append(to8(a + (b - a) * t));
    }
    return true;
}

// With no samples this is just the 44-byte header, which WavFileWave writes as a placeholder.
QByteArray pcm16WavImage(const QVector<qint16>& samples, int rate) {
    const quint32 len = quint32(samples.size() * 2);
    QByteArray out = header(1, 2, 16, quint32(rate) * 2, rate, QByteArray(), len, 0, false);
    for (qint16 s : samples)
        out.append(char(quint16(s) & 0xff)).append(char(quint16(s) >> 8));
    return out;
}

QByteArray pcm8WavImage(const QByteArray& samples, int rate) {
    QByteArray out = header(1, 1, 8, quint32(rate), rate, QByteArray(), quint32(samples.size()), 0, false);
    out.append(samples);
    // The pad byte isn't part of the data length, but header has already counted it in the RIFF
    // size.
    if (samples.size() & 1) out.append('\0');
    return out;
}

QByteArray gsm49WavImage(const QByteArray& blocks) {
    const QByteArray extra("\x40\x01", 2); // 320 samples per block
    const quint32 len = quint32(blocks.size());
    // 8000 samples/s in blocks of 320 are 25 blocks, or 25 * 65 = 1625 bytes a second. The fact
    // chunk counts whole blocks only: 650 bytes give 3200 samples.
    QByteArray out = header(49, 65, 0, 1625, 8000, extra, len, len / 65 * 320, true);
    out.append(blocks);
    if (len & 1) out.append('\0');
    return out;
}

bool readPcm16Wav(const QString& path, QVector<qint16>* samples) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return false;
    Fmt fmt;
    QByteArray data;
    // The rate isn't checked or reported, so the caller must know it.
    if (!parse(f.readAll(), &fmt, &data) || fmt.tag != 1 || fmt.bits != 16 || fmt.channels != 1) return false;
    samples->resize(data.size() / 2);
    for (qsizetype i = 0; i < samples->size(); ++i)
        (*samples)[i] = qFromLittleEndian<qint16>(data.constData() + 2 * i);
    return true;
}

} // namespace korvel::wave
