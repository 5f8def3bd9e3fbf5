// Chunk cutting with a held partial chunk.
#include "serverclient/ChunkAssembler.h"

namespace korvel::serverclient {

// Turns a byte stream into whole chunks, carrying the remainder from call to call in
// m_partialChunk.
QList<QByteArray> ChunkAssembler::feed(const QByteArray& bytes, int chunkSize) {
    QList<QByteArray> chunks;
    // A size of 0 would never advance pos below, and the loop would not end.
    if (chunkSize <= 0) return chunks;
    qsizetype pos = 0;
    while (pos < bytes.size()) {
        if (!m_partialChunk.isEmpty()) {
            // With size 4, 3 bytes held and 6 arriving, 1 byte completes the held chunk, 4 form
            // the next and 1 is kept.
            const qsizetype need = chunkSize - m_partialChunk.size();
            const QByteArray more = bytes.mid(pos, need);
            pos += more.size();
            m_partialChunk += more;
            if (m_partialChunk.size() < chunkSize) break;
            chunks.append(std::exchange(m_partialChunk, QByteArray()));
        } else if (bytes.size() - pos >= chunkSize) {
            chunks.append(bytes.mid(pos, chunkSize));
            pos += chunkSize;
        } else {
            m_partialChunk = bytes.mid(pos);
            pos = bytes.size();
        }
    }
    return chunks;
}

} // namespace korvel::serverclient
