// Cuts what roomhost sends a client (text lines and raw audio frames on one stream) into its units.
#pragma once

#include <QByteArray>
#include <QList>

namespace korvel::roomvoice {

// roomhost sends each frame in one write and every text ends in CR LF, but TCP may join or split them.
// An arrival that is exactly one frame (324 or 325 bytes) with nothing held is audio; otherwise a run of
// bytes without control characters up to CR LF is a text line, and anything holding another control
// character is the start of a 325-byte frame (speech frames are practically never free of them).
class RoomStreamParser {
public:
    static constexpr int kFrameBytes = 325;
    static constexpr int kShortFrameBytes = 324;
    // Longest text line the server can send (601 bytes of text, CR LF) with room for re-encoding.
    static constexpr int kMaxLineBytes = 1210;

    struct Unit {
        enum Kind { Text, Audio } kind;
        QByteArray bytes; // text without CR LF, or the frame
    };

    QList<Unit> feed(const QByteArray& arrival);

    // Bytes held for the next arrival (a partial line or frame).
    qsizetype pending() const { return m_buf.size(); }
    // Partial frames thrown away because a whole frame arrived on its own behind them.
    int resyncs() const { return m_resyncs; }

private:
    QByteArray m_buf;
    bool m_inAudio = false;
    int m_resyncs = 0;
};

} // namespace korvel::roomvoice
