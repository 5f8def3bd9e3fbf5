// The register of online users and the microphone of each room.
#pragma once

#include <QObject>
#include <QString>
#include <optional>
#include <vector>

namespace korvel::voice {

class ConnectionTable;
class ManagementDatabase;
class OperationLog;

struct room_floor {
    bool mic_free = true;
    QString talker;
};

// Room numbers 0 to 3000 have a microphone entry.
constexpr int kRoomFloorCount = 3001;
constexpr int kMaxRooms = 3000;

// The room number a room text converts to, when it is a whole number with a microphone entry.
std::optional<int> roomNumber(const QString& roomText);

class Register : public QObject {
    Q_OBJECT
public:
    Register(ConnectionTable& table, ManagementDatabase& db, OperationLog& log, QObject* parent = nullptr);

    void user_login(const QString& fields, int index);
    void user_logout(int index);
    void user_talk(const QString& fields, int index);
    void grant_talk(int index);
    void close_mic(int index);
    // Returns false when the room check failed (roomSetupFailed was raised).
    bool close_all_mics();
    bool reset_rooms();

    const room_floor& floor(int room) const { return room_floors.at(size_t(room)); }

signals:
    // More than 3000 rooms, or a room table that cannot be read: the program must end.
    void roomSetupFailed();

private:
    ConnectionTable& m_table;
    ManagementDatabase& m_db;
    OperationLog& m_log;
    std::vector<room_floor> room_floors;
};

} // namespace korvel::voice
