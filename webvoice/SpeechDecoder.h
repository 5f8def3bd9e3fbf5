// What the room says, on its way to the browser: GSM 6.10 frames decoded and sent on as mu-law.
#pragma once

#include "platform/wave/GsmCodec.h"

#include <QByteArray>

namespace korvel::webvoice {

// One decoder per upstream connection: the codec state runs on from frame to frame of one stream.
class SpeechDecoder {
public:
    // Every whole 65-byte block of the frame (a 325-byte frame has five, 1600 samples); a trailing part
    // block is left out.
    QByteArray decode(const QByteArray& frame);
    int badBlocks() const { return m_bad; }

private:
    wave::GsmCodec m_codec{wave::GsmCodec::Direction::Decode};
    int m_bad = 0;
};

} // namespace korvel::webvoice
