// GSM 6.10 blocks to mu-law.
#include "webvoice/SpeechDecoder.h"

#include "webvoice/MuLaw.h"

namespace korvel::webvoice {

// Runs the blocks through one codec in stream order, because its state carries over, and turns
// each block's 320 samples into 320 mu-law bytes.
QByteArray SpeechDecoder::decode(const QByteArray& frame) {
    const qsizetype blocks = frame.size() / 65;
    QByteArray out;
    out.reserve(blocks * 320);
    qint16 pcm[320];
    for (qsizetype b = 0; b < blocks; ++b) {
        if (!m_codec.decodeBlock(reinterpret_cast<const quint8*>(frame.constData()) + b * 65, pcm)) ++m_bad;
        out += muLawEncode(pcm, 320);
    }
    return out;
}

} // namespace korvel::webvoice
