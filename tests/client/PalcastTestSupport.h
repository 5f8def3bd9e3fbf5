// Shared helpers of the palcast tests: a relay stand-in, directory databases, sessions on the WAV backend.
#pragma once

#include "client/ChatSession.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/wave/ScriptedWave.h"
#include "platform/wave/WavFileWave.h"

#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUuid>
#include <QtTest>
#include <memory>
#include <sys/socket.h>
#include <vector>

namespace korvel::palcast::testing {

// Accepts every connection at once and keeps the peers, so the pending queue never fills.
class RelayStandIn : public QObject {
public:
    RelayStandIn() {
        server.setMaxPendingConnections(1000);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = server.nextPendingConnection())
                peers.emplace_back(s);
        });
    }
    bool listen() { return server.listen(QHostAddress::LocalHost, 0); }
    quint16 port() const { return server.serverPort(); }
    // The peer at the other end of a connection whose local port is `port`.
    QTcpSocket* peerOf(int localPort) const {
        for (const auto& p : peers)
            if (p->peerPort() == localPort) return p.get();
        return nullptr;
    }
    QTcpServer server;
    std::vector<std::unique_ptr<QTcpSocket>> peers;
};

// Ends a peer with a reset, which the control sees as an error on the connection.
inline void resetPeer(QTcpSocket* peer) {
    linger l{1, 0};
    ::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    peer->abort();
}

inline quint16 closedPort() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost, 0)) return 0;
    const quint16 port = s.serverPort();
    s.close();
    return port;
}

struct FakeKeys : KeyState {
    bool down = false;
    bool isKeyDown(int vk) const override { return vk == VK_F9 && down; }
};

// The directory table the control writes, on SQLite or on PostgreSQL in a schema of its own.
class Directory {
public:
    // kind "sqlite" (a file under dir) or "postgresql" (KORVEL_TEST_PG; empty text when unset).
    bool create(const QString& kind, const QString& dir) {
        m_name = QStringLiteral("palcast_dir_") + QUuid::createUuid().toString(QUuid::Id128).left(12);
        if (kind == QLatin1String("sqlite")) {
            const QString path = dir + u'/' + m_name + QStringLiteral(".db");
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
            db.setDatabaseName(path);
            if (!db.open()) return false;
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("create table active (active_id integer primary key autoincrement, "
                                       "user_name varchar(50), login_time datetime, room_id smallint, "
                                       "login_port varchar(10), login_ip varchar(50))")))
                return false;
            text = QStringLiteral("Driver=SQLite3;Database=") + path;
            return true;
        }
        const QString pg = QProcessEnvironment::systemEnvironment().value(QStringLiteral("KORVEL_TEST_PG"));
        if (pg.isEmpty()) return false;
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), m_name);
        db.setDatabaseName(pg);
        if (!db.open()) return false;
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("create schema ") + m_name) ||
            !q.exec(
                QStringLiteral("create table %1.active (active_id serial primary key, user_name varchar(50), "
                               "login_time timestamp, room_id smallint, login_port varchar(10), "
                               "login_ip varchar(50))")
                    .arg(m_name)))
            return false;
        m_schema = m_name;
        text = pg + (pg.endsWith(u';') ? QString() : QStringLiteral(";")) +
               QStringLiteral("ConnSettings=set search_path to ") + m_name;
        return true;
    }
    ~Directory() {
        if (m_name.isEmpty()) return;
        {
            QSqlDatabase db = QSqlDatabase::database(m_name);
            if (!m_schema.isEmpty())
                QSqlQuery(db).exec(QStringLiteral("drop schema %1 cascade").arg(m_schema));
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
    }
    QString table() const { return m_schema.isEmpty() ? QStringLiteral("active") : m_schema + ".active"; }
    int rows() const {
        QSqlQuery q(QSqlDatabase::database(m_name));
        if (!q.exec(QStringLiteral("select count(*) from ") + table()) || !q.next()) return -1;
        return q.value(0).toInt();
    }
    // user_name, login_time, room_id, login_port, login_ip of the newest row; the read is finished so that
    // SQLite holds no lock against the control's next insert.
    QVariantList lastRow() const {
        QSqlQuery q(QSqlDatabase::database(m_name));
        QVariantList out;
        if (q.exec(QStringLiteral("select user_name, login_time, room_id, login_port, login_ip from ") +
                   table() + QStringLiteral(" order by active_id desc")) &&
            q.next())
            for (int i = 0; i < 5; ++i)
                out << q.value(i);
        return out;
    }
    QString text;

private:
    QString m_name;
    QString m_schema;
};

// A session on the WAV backend in fast mode: `input` is the microphone, playback stays in memory. The
// session's backend is a script over the device, which the rig keeps, so it outlives the session.
struct Rig {
    Rig(quint16 relayPort, const QString& directoryText, QByteArray input = QByteArray(3 * 1600, char(150)),
        DirectoryRegistry* registry = nullptr, bool realTime = false, const QString& inputFile = {},
        const QString& outputFile = {}) {
        ChatSettings s;
        s.relayPort = relayPort;
        s.connectionText = directoryText;
        device = std::make_unique<wave::WavFileWave>(
            wave::WavFileWave::Options{inputFile, std::move(input), outputFile, realTime});
        wav = device.get();
        auto scripted = std::make_unique<wave::ScriptedWave>(*device);
        script = scripted.get();
        session = std::make_unique<ChatSession>(s, std::move(scripted), dialogs,
                                                registry ? *registry : ownRegistry);
        errors = std::make_unique<QSignalSpy>(session.get(), &ChatSession::hostError);
        // The arrival rules as the control has them without the start-up slack (tests/sound covers it).
        session->playbackStart().setWaits(0, 0);
    }
    net::Connection* entry(int n) const { return session->tcpsocket().at(n); }
    int connectedEntries() const {
        int n = 0;
        for (int i = 0; i <= session->tcpsocket().upperBound(); ++i)
            if (entry(i) && entry(i)->isConnected()) ++n;
        return n;
    }
    ui::TestDialogs dialogs;
    DirectoryRegistry ownRegistry;
    std::unique_ptr<wave::WavFileWave> device;
    wave::WavFileWave* wav = nullptr;
    wave::ScriptedWave* script = nullptr;
    std::unique_ptr<ChatSession> session;
    std::unique_ptr<QSignalSpy> errors;
};

} // namespace korvel::palcast::testing
