// The register of online users and the microphone of each room.
#include "server/Register.h"

#include "platform/net/EventLoop.h"
#include "server/ConnectionTable.h"
#include "server/ManagementDatabase.h"
#include "server/OperationLog.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

namespace korvel::voice {

// Keeps the active table in step with logins, logouts and talk reports, and holds in memory who
// has the microphone of each room. A login fills the connection's record, from which the later
// calls read name and room; grant_talk takes a floor, and the holder's own 0, its logout or a
// reset frees it. A room text that roomNumber refuses still gets its rows and replies, but has no
// floor.
std::optional<int> roomNumber(const QString& roomText) {
    // Nine digits at most keep toInt clear of overflow, since 999999999 fits an int. Leading zeros
    // pass, so 007 and 7 share floor 7.
    if (roomText.isEmpty() || roomText.size() > 9) return std::nullopt;
    // Signs and spaces, which toInt would accept, are refused here.
    for (QChar c : roomText)
        if (c < u'0' || c > u'9') return std::nullopt;
    const int room = roomText.toInt();
    if (room >= kRoomFloorCount) return std::nullopt;
    return room;
}

namespace {

QString entryText(const online_user& r, const QString& what) {
    return QStringLiteral("用户：") + r.name + u'\n' + QStringLiteral("IP：") + r.remoteip + u':' +
           r.remoteport + u'\n' + QStringLiteral("房间号：") + r.roomid + u'\n' + what;
}

} // namespace

Register::Register(ConnectionTable& table, ManagementDatabase& db, OperationLog& log, QObject* parent)
    : QObject(parent), m_table(table), m_db(db), m_log(log), room_floors(kRoomFloorCount) {}

void Register::user_login(const QString& fields, int index) {
    if (!m_table.hasRecord(index)) return;
    const QStringList parts = fields.split(u'#');
    online_user r;
    // value() gives an empty string for a missing field, so a short message such as name#ip is
    // turned away by the check below.
    r.name = parts.value(0);
    r.remoteip = parts.value(1);
    r.remoteport = parts.value(2);
    r.roomid = parts.value(3);
    m_table.setRecord(index, r);

    if (r.name.isEmpty() || r.roomid.isEmpty()) {
        // Closed with neither a row nor a log entry.
        m_table.close(index);
        return;
    }

    const QDateTime now = QDateTime::currentDateTime();
    QSqlQuery found = m_db.makeQuery();
    // Keeps a failed select apart from one that found nothing: after a failure neither the update
    // nor the insert is tried.
    const bool looked = m_db.select(found, QStringLiteral("select name from active where name=?"), {r.name});
    if (looked && found.next()) {
        // Ends the select before the same table is written.
        found.finish();
        m_db.execute(QStringLiteral("update active set name=?,remoteip=?,remoteport=?,roomid=?,logintime=?,"
                                    "talk=0,socketindex=? where name=?"),
                     {r.name, r.remoteip, r.remoteport, r.roomid, now, index, r.name});
    } else if (looked) {
        found.finish();
        m_db.execute(QStringLiteral("insert into active (name,remoteip,remoteport,roomid,logintime,talk,"
                                    "socketindex) values (?,?,?,?,?,0,?)"),
                     {r.name, r.remoteip, r.remoteport, r.roomid, now, index});
    }

    m_log.write_log(entryText(r, QStringLiteral("进入聊天室")));
}

void Register::user_logout(int index) {
    if (m_table.hasRecord(index) && !m_table.record(index).name.isEmpty()) {
        // A copy: the record may be rewritten by a login while this runs.
        const online_user r = m_table.record(index);
        if (const auto room = roomNumber(r.roomid)) {
            room_floor& f = room_floors[size_t(*room)];
            // The name stays in talker after a release, so mic_free alone tells whether the floor
            // is held.
            if (f.talker == r.name && !f.mic_free) f.mic_free = true;
        }
        m_db.execute(QStringLiteral("delete from active where name=?"), {r.name});
        m_log.write_log(entryText(r, QStringLiteral("退出聊天室")));
    }
    // Outside the check, so a connection that never logged in is closed too.
    m_table.close(index);
}

void Register::user_talk(const QString& fields, int index) {
    if (!m_table.hasRecord(index)) return;
    const online_user r = m_table.record(index);
    int digit = 0;
    // Just the first character counts: 1#x gives 1, while empty text or a letter gives 0.
    if (!fields.isEmpty() && fields.at(0) >= u'0' && fields.at(0) <= u'9')
        digit = fields.at(0).unicode() - u'0';
    if (digit == 0) {
        if (const auto room = roomNumber(r.roomid)) {
            room_floor& f = room_floors[size_t(*room)];
            // A listener reports 0 whenever its playback runs dry, also while the speaker still speaks:
            // only the holder's own 0 gives the floor back, and a listener's 0 is about that listener.
            const bool holder = !f.mic_free && f.talker == r.name;
            if (!holder) {
                m_db.execute(QStringLiteral("update active set talk=0 where name=?"), {r.name});
                return;
            }
            f.mic_free = true;
        }
    }
    // The room's rows to 0 and the sender's to its digit, in one statement: one wait at most when
    // another program holds the table.
    m_db.execute(QStringLiteral("update active set talk=case when name=? then ? else 0 end "
                                "where roomid=? or name=?"),
                 {r.name, digit, r.roomid, r.name});
}

void Register::grant_talk(int index) {
    if (!m_table.hasRecord(index)) return;
    const online_user& r = m_table.record(index);
    if (const auto room = roomNumber(r.roomid)) {
        room_floor& f = room_floors[size_t(*room)];
        // While the floor is held no reply goes out, not even to its holder.
        if (!f.mic_free) return;
        f.mic_free = false;
        f.talker = r.name;
    }
    m_table.sendText(index, QStringLiteral("#TALK#"));
}

void Register::close_mic(int index) {
    if (m_table.isConnected(index)) m_table.sendText(index, QStringLiteral("#CLOSEMIC#"));
}

bool Register::close_all_mics() {
    const int size = m_table.poolSize();
    for (int index = 0; index < size; ++index) {
        // Only logged-in controls have a microphone; a bare relay connection takes every byte for audio.
        if (m_table.hasRecord(index) && m_table.record(index).name.isEmpty()) continue;
        close_mic(index);
        // Events handled here may change the table, so each pass looks its index up afresh.
        korvel::doEvents();
    }
    return reset_rooms();
}

bool Register::reset_rooms() {
    QSqlQuery rooms = m_db.makeQuery();
    bool ok = m_db.select(rooms, QStringLiteral("select * from room order by room_id"));
    int count = 0;
    while (ok && rooms.next())
        ++count;
    // next() also returns false on a read error, and a count cut short must not pass for the full
    // one.
    if (ok && rooms.lastError().isValid()) ok = false;
    rooms.finish();
    // 3000 rooms pass and 3001 fail; on failure the floors and the active table stay as they were.
    if (!ok || count > kMaxRooms) {
        emit roomSetupFailed();
        return false;
    }
    for (room_floor& f : room_floors)
        f = room_floor{};
    m_db.execute(QStringLiteral("update active set talk=0"));
    return true;
}

} // namespace korvel::voice
