// Cuts received audio into chunks of the engine's chunk size, holding an incomplete chunk for later.
#pragma once

#include <QByteArray>
#include <QList>

namespace korvel::serverclient {

class ChunkAssembler {
public:
    // The chunks completed by `bytes`, in order. The bytes of an incomplete chunk are kept.
    // A held chunk is completed before anything else, and a chunk is only given out whole, so pieces
    // that arrive split stay aligned with the sender's frames.
    QList<QByteArray> feed(const QByteArray& bytes, int chunkSize);

    int partialLength() const { return int(m_partialChunk.size()); }
    const QByteArray& partialChunk() const { return m_partialChunk; }
    void clear() { m_partialChunk.clear(); }

private:
    QByteArray m_partialChunk;
};

} // namespace korvel::serverclient
