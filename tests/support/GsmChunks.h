// Real audio chunks for tests: 325-byte GSM 06.10 frames (tag 49) that libgsm encoded, as a control's
// microphone makes them. Needs korvel::wave.
#pragma once

#include "platform/wave/GsmCodec.h"

#include <QByteArray>
#include <QList>
#include <QRandomGenerator>
#include <cmath>

namespace korvel::testsupport {

// `count` chunks of one encoder run over a tone with noise; the same seed gives the same chunks.
inline QList<QByteArray> gsmChunks(int count, quint32 seed = 1) {
    QRandomGenerator random(seed);
    wave::GsmCodec encoder(wave::GsmCodec::Direction::Encode);
    const double hz = 150 + random.bounded(400);
    QList<QByteArray> out;
    for (int c = 0; c < count; ++c) {
        QByteArray chunk(325, '\0');
        for (int b = 0; b < 5; ++b) {
            qint16 samples[320];
            for (int i = 0; i < 320; ++i) {
                const double t = double((c * 5 + b) * 320 + i) / 8000.0;
                samples[i] = qint16(6000 * std::sin(2 * M_PI * hz * t) + random.bounded(4000) - 2000);
            }
            encoder.encodeBlock(samples, reinterpret_cast<quint8*>(chunk.data()) + b * 65);
        }
        out << chunk;
    }
    return out;
}

inline QByteArray gsmChunkBytes(int count, quint32 seed = 1) {
    QByteArray all;
    for (const QByteArray& c : gsmChunks(count, seed))
        all += c;
    return all;
}

} // namespace korvel::testsupport
