// The events of the pool sckServer: commands dispatched to the register, audio relayed within its room.
#pragma once

#include "platform/net/EventLoop.h"

#include <QByteArray>
#include <QObject>

namespace korvel::voice {

class ConnectionTable;
class Register;

class SckServer : public QObject {
    Q_OBJECT
public:
    SckServer(ConnectionTable& table, Register& reg, QObject* parent = nullptr);

    void dispatch_command(const QByteArray& bytes, int index);
    // Writes the bytes to every other connected member whose room text equals the sender's, in index order.
    void relay(const QByteArray& bytes, int index);

private:
    void onDataArrival(int index, qint64 bytesTotal);
    void onClose(int index);
    void onError(int index);

    ConnectionTable& m_table;
    Register& m_register;
    // The relay yields after every receiver; a turn every 200 us keeps the others served without a
    // system call per receiver.
    korvel::TurnPacer m_relayTurns{200};
};

} // namespace korvel::voice
