// The room state as a person reads it.
#include "tools/roomvoice/RoomStateText.h"

#include <QStringList>

namespace korvel::roomvoice {

namespace {
QString who(int index, int self) {
    return index == self ? QStringLiteral("%1 (you)").arg(index) : QString::number(index);
}
} // namespace

QString describeRoomState(int room, int micUser, const QList<int>& members, int self) {
    QString mic;
    if (micUser == 0)
        mic = QStringLiteral("microphone free");
    else
        // A holder who left keeps the microphone until the server frees it.
        mic = who(micUser, self) + QStringLiteral(" holds the microphone") +
              (members.contains(micUser) ? QString() : QStringLiteral(" (not in the room)"));
    QString people;
    if (members.isEmpty()) {
        people = QStringLiteral("nobody in the room");
    } else {
        QStringList names;
        for (int m : members)
            names << who(m, self);
        people =
            QStringLiteral("%1 in the room: %2").arg(members.size()).arg(names.join(QStringLiteral(", ")));
    }
    return QStringLiteral("room %1: %2; %3").arg(room).arg(mic, people);
}

} // namespace korvel::roomvoice
