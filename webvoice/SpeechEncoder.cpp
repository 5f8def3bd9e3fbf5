// One encoder state for a connection's whole life, as the engine keeps one per capture run.
#include "webvoice/SpeechEncoder.h"

#include "webvoice/MuLaw.h"

namespace korvel::webvoice {

// Gathers decoded samples in m_pcm, which never holds more than one frame; on reaching 1600,
// encodeHeld codes and empties it, so the loop has room again.
QList<QByteArray> SpeechEncoder::push(const QByteArray& muLaw) {
    QList<QByteArray> frames;
    qsizetype at = 0;
    while (at < muLaw.size()) {
        // With 1500 samples held and 300 arriving, 100 complete a frame and 200 wait for the next
        // call.
        const qsizetype take =
            std::min<qsizetype>(kFrameSamples - qsizetype(m_pcm.size()), muLaw.size() - at);
        muLawDecode(muLaw.mid(at, take), &m_pcm);
        at += take;
        if (int(m_pcm.size()) == kFrameSamples) frames.append(encodeHeld());
    }
    return frames;
}

QByteArray SpeechEncoder::flush() {
    if (m_pcm.empty()) return {};
    m_pcm.resize(kFrameSamples, 0);
    return encodeHeld();
}

// Reads 1600 samples, so callers fill m_pcm first.
QByteArray SpeechEncoder::encodeHeld() {
    QByteArray frame(kFrameBytes, Qt::Uninitialized);
    auto* out = reinterpret_cast<quint8*>(frame.data());
    for (int b = 0; b < 5; ++b)
        m_codec.encodeBlock(m_pcm.data() + b * 320, out + b * 65);
    m_pcm.clear();
    return frame;
}

} // namespace korvel::webvoice
