// Takes apart the bytes a control receives on one connection: the server's text commands and the audio
// chunks between them, whatever the boundaries of the reads that brought them.
#pragma once

#include <QByteArray>
#include <QList>

namespace korvel::audio {

class StreamTaker {
public:
    struct Unit {
        enum class Kind { Text, Chunk };
        Kind kind;
        QByteArray bytes;
        bool operator==(const Unit&) const = default;
    };

    // The longest text the server sends as one command, its word included; the controls read nothing
    // longer as a command.
    static constexpr int kMaxTextBytes = 100;

    // chunkSize: the engine's waveChunkSize. gsm: chunks are GSM 06.10 (tag 49) and are recognised by their
    // content; otherwise every chunkSize bytes between texts are taken as one chunk.
    explicit StreamTaker(int chunkSize = 325, bool gsm = true) : m_chunkSize(chunkSize), m_gsm(gsm) {}
    void setChunkFormat(int chunkSize, bool gsm);

    // The units completed by these bytes, in order. A chunk is given out whole; unknown bytes are dropped up
    // to the next unit that can be recognised.
    QList<Unit> take(const QByteArray& bytes);
    // Nothing more has come for a while: a message or broadcast held at the end of the bytes ends there.
    QList<Unit> finish();
    // True while a message or broadcast waits for more bytes to show where it ends.
    bool holdsText() const { return m_holdsText; }
    // Bytes held for a unit not yet complete.
    int partialLength() const { return int(m_pending.size() - m_kept); }
    // Bytes dropped since construction because no unit could be recognised in them.
    qint64 droppedBytes() const { return m_dropped; }
    void clear();

private:
    struct TextEnd {
        enum class Kind { NeedMore, At, TooLong } kind;
        qsizetype at = 0;
    };
    QList<Unit> run(bool final);
    TextEnd textEnd(qsizetype pos, qsizetype wordLength, bool final) const;
    bool isChunk(qsizetype pos) const;
    bool mayBeChunk(qsizetype pos) const;
    bool mayBeUnit(qsizetype pos) const;
    struct Inside {
        enum class Kind { None, At, NeedMore } kind;
        qsizetype at;
    };
    // A whole chunk, followed by what may be a unit, that begins after `from` and before `to`.
    Inside chunkInside(qsizetype from, qsizetype to) const;

    int m_chunkSize;
    bool m_gsm;
    QByteArray m_pending;
    qsizetype m_kept = 0; // bytes at the front of m_pending already given out: the last chunk
    bool m_holdsText = false;
    qint64 m_dropped = 0;
};

} // namespace korvel::audio
