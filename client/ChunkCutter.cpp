// Chunk cutting for one connection.
#include "client/ChunkCutter.h"

namespace korvel::palcast {

// Joins arriving bytes to the remainder held from the last call and gives out whole chunks: with
// size 4, 3 bytes held and 6 arriving, two chunks come out and 1 byte is held.
QList<QByteArray> ChunkCutter::feed(const QByteArray& bytes, int chunkSize) {
    QList<QByteArray> chunks;
    // The cutting loop below would never end with a size of 0.
    if (chunkSize <= 0) return chunks;
    qsizetype pos = 0;
    if (!partialChunk.isEmpty()) {
        const qsizetype take = qMin<qsizetype>(chunkSize - partialChunk.size(), bytes.size());
        partialChunk.append(bytes.constData(), take);
        pos = take;
        if (partialChunk.size() < chunkSize) return chunks;
        chunks.append(partialChunk);
        partialChunk.clear();
    }
    while (bytes.size() - pos >= chunkSize) {
        chunks.append(bytes.mid(pos, chunkSize));
        pos += chunkSize;
    }
    partialChunk = bytes.mid(pos);
    return chunks;
}

} // namespace korvel::palcast
