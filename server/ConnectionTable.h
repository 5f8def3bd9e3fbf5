// The pool sckServer with the per-connection records online_users and the room index the relay walks.
#pragma once

#include "platform/net/ConnectionPool.h"
#include "server/RoomMembers.h"

#include <QObject>
#include <QString>
#include <memory>
#include <vector>

namespace korvel::net {
class Reactor;
}

namespace korvel::voice {

struct online_user {
    QString name;
    QString remoteip;
    QString remoteport;
    QString roomid;
};

// Connection indexes 0 to 3000 have a record; a connection that would get a higher index is refused.
constexpr int kRecordCount = 3001;
constexpr int kMaxIndex = kRecordCount - 1;
// About five seconds of 325-byte frames: a receiver that stops reading loses audio, the server no memory.
constexpr qint64 kAudioBacklogLimit = 8192;
// All a connection may have queued, commands included: a receiver past it ends with an error
// (net::ErrNoBufferSpace), as on any failed send.
constexpr qint64 kSendQueueLimit = 256 * 1024;

class ConnectionTable : public QObject {
    Q_OBJECT
public:
    explicit ConnectionTable(net::Reactor& reactor, QObject* parent = nullptr);
    ~ConnectionTable() override;

    net::ConnectionPool& sckServer() { return *m_pool; }
    // Number of elements loaded, as the procedures that walk "0 to size minus 1" see it.
    int poolSize() const { return m_pool->upperBound() + 1; }
    bool isConnected(int index) const;
    // Inline: the relay asks for every receiver.
    net::Connection* connection(int index) const {
        return index <= m_pool->upperBound() ? m_pool->at(index) : nullptr;
    }

    const online_user& record(int index) const { return m_records.at(size_t(index)); }
    bool hasRecord(int index) const { return index >= 0 && index < kRecordCount; }
    void setRecord(int index, const online_user& record);

    // Accepts into the first closed element, or a new one; returns its index, or -1 when refused.
    int acceptRequest(qintptr requestId);
    // Closes from this side (no Close event follows).
    void close(int index);

    // A command: the text in the code page, in one write. Never dropped.
    bool sendText(int index, const QString& text);
    // Audio as read; dropped when the receiver already has kAudioBacklogLimit bytes waiting.
    // Takes the member's connection, which the relay has already looked up.
    bool sendAudio(net::Connection& c, const QByteArray& bytes);

    // Steps through the connected members of roomText in index order.
    RoomWalk walkRoom(const QString& roomText) const { return RoomWalk(m_members, roomText); }

private:
    std::unique_ptr<net::ConnectionPool> m_pool;
    std::unique_ptr<net::Connection> m_refuser;
    std::vector<online_user> m_records;
    RoomMembers m_members;
};

} // namespace korvel::voice
