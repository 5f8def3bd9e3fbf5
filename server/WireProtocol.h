// The management protocol's rules: how a read is classified and how a command splits into head and tail.
#pragma once

#include <QByteArray>
#include <QString>

namespace korvel::voice {

enum class ReadKind { Command, Audio, Dropped };

// At most 60 bytes is a command; 324, 325, 650 or 651 bytes is audio; anything else is dropped.
ReadKind classifyRead(qsizetype byteCount);

struct CommandParts {
    QString head; // up to and including the first "#" from the second character on; empty without one
    QString tail;
};
CommandParts splitCommand(const QString& text);

} // namespace korvel::voice
