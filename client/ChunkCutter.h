// Cuts the audio of one relay connection into chunks, holding an incomplete chunk for the next arrival.
#pragma once

#include <QByteArray>
#include <QList>

namespace korvel::palcast {

class ChunkCutter {
public:
    // The chunks completed by `bytes`, in order. A held chunk is completed first, and chunks are only
    // given out whole, so a remainder that itself arrives in pieces keeps the receiver on frame borders.
    QList<QByteArray> feed(const QByteArray& bytes, int chunkSize);

    int partialLength() const { return int(partialChunk.size()); }
    void clear() { partialChunk.clear(); }

    QByteArray partialChunk;
};

} // namespace korvel::palcast
