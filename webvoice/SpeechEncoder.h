// The browser's speech on its way to the room: mu-law samples gathered into 325-byte GSM 6.10 frames.
#pragma once

#include "platform/wave/GsmCodec.h"

#include <QByteArray>
#include <QList>
#include <vector>

namespace korvel::webvoice {

class SpeechEncoder {
public:
    static constexpr int kFrameSamples = 1600; // 200 ms at 8 kHz
    static constexpr int kFrameBytes = 325;    // five 65-byte blocks

    // Takes mu-law samples at 8 kHz; returns the frames they completed, in order.
    QList<QByteArray> push(const QByteArray& muLaw);
    // The frame being filled, completed with silence; empty when nothing is held.
    QByteArray flush();
    int heldSamples() const { return int(m_pcm.size()); }

private:
    QByteArray encodeHeld();
    wave::GsmCodec m_codec{wave::GsmCodec::Direction::Encode};
    std::vector<qint16> m_pcm;
};

} // namespace korvel::webvoice
