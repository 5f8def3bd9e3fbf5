// Chat text cutting and padding.
#include "tools/roomvoice/ChatText.h"

#include "platform/text/CodePage.h"

namespace korvel::roomvoice {

namespace {
bool looksLikeCommand(const QByteArray& bytes) {
    return bytes.startsWith("#room") || bytes.startsWith("#user") || bytes.startsWith("#micc");
}
} // namespace

QList<QByteArray> chatUnits(const QByteArray& encoded) {
    constexpr int kMaxText = 601;
    QList<QByteArray> units;
    QByteArray rest = encoded;
    while (!rest.isEmpty()) {
        const bool guard = looksLikeCommand(rest);
        QByteArray piece = text::truncateBytes(rest, guard ? kMaxText - 1 : kMaxText);
        if (piece.isEmpty()) piece = rest.left(1); // never loop on a byte the cutter will not take
        rest.remove(0, piece.size());
        if (guard) piece.prepend(' ');
        if (piece.size() >= 322 && piece.size() <= 325) piece.append(QByteArray(326 - piece.size(), ' '));
        units.append(piece);
    }
    return units;
}

} // namespace korvel::roomvoice
