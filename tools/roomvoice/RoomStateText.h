// The room state ("#line" reply) as a person reads it: who holds the microphone, who is in the room, which
// one is this client.
#pragma once

#include <QList>
#include <QString>

namespace korvel::roomvoice {

// micUser 0 is a free microphone; self is this client's connection index.
QString describeRoomState(int room, int micUser, const QList<int>& members, int self);

} // namespace korvel::roomvoice
