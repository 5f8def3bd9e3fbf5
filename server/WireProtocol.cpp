// The management protocol's rules.
#include "server/WireProtocol.h"

namespace korvel::voice {

// Sorts reads by their size alone and cuts command text at a "#".
ReadKind classifyRead(qsizetype byteCount) {
    if (byteCount <= 60) return ReadKind::Command;
    const qsizetype half = byteCount / 2;
    return (half == 162 || half == 325) ? ReadKind::Audio : ReadKind::Dropped;
}

// The search skips a leading "#": "#a#b" splits into "#a#" and "b".
CommandParts splitCommand(const QString& text) {
    const qsizetype p = text.indexOf(u'#', 1);
    if (p < 0) return {QString(), text};
    return {text.left(p + 1), text.mid(p + 1)};
}

} // namespace korvel::voice
