// Stream cutting for roomhost's client side.
#include "tools/roomvoice/RoomStreamParser.h"

namespace korvel::roomvoice {

namespace {
bool isControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t';
}
} // namespace

QList<RoomStreamParser::Unit> RoomStreamParser::feed(const QByteArray& arrival) {
    QList<Unit> out;
    if (arrival.isEmpty()) return out;
    const bool wholeFrame = arrival.size() == kFrameBytes || arrival.size() == kShortFrameBytes;
    if (wholeFrame && m_buf.isEmpty()) {
        out.append({Unit::Audio, arrival});
        return out;
    }
    if (wholeFrame && m_inAudio) {
        // The server writes a frame in one piece: a lone whole frame behind a partial one means the
        // partial one was misjudged; keep the stream aligned with the server's writes.
        m_buf.clear();
        m_inAudio = false;
        ++m_resyncs;
        out.append({Unit::Audio, arrival});
        return out;
    }
    m_buf += arrival;
    while (!m_buf.isEmpty()) {
        if (!m_inAudio) {
            qsizetype p = 0;
            while (p < m_buf.size() && !isControl(m_buf.at(p)))
                ++p;
            if (p < m_buf.size() && m_buf.at(p) == '\r') {
                if (p + 1 == m_buf.size()) break; // the LF is still to come
                if (m_buf.at(p + 1) == '\n') {
                    out.append({Unit::Text, m_buf.left(p)});
                    m_buf.remove(0, p + 2);
                    continue;
                }
            }
            if (p == m_buf.size()) {
                if (m_buf.size() < kMaxLineBytes) break; // a line still arriving
            }
            m_inAudio = true;
        }
        if (m_buf.size() < kFrameBytes) break;
        out.append({Unit::Audio, m_buf.left(kFrameBytes)});
        m_buf.remove(0, kFrameBytes);
        m_inAudio = false;
    }
    return out;
}

} // namespace korvel::roomvoice
