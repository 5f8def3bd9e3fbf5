// A scripted server for the control tests: accepts one connection and splits what it receives into the
// control's messages and 325-byte audio frames.
#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <functional>
#include <memory>

namespace serverclienttest {

// The control takes its port as a 16-bit signed number, so the test servers listen on a free port below
// 32768, found by trying ports from a random start (the ephemeral range lies above it).
inline bool listenBelow32768(QTcpServer& server) {
    const int start = 20000 + int(QRandomGenerator::global()->bounded(12000));
    for (int i = 0; i < 400; ++i)
        if (server.listen(QHostAddress::LocalHost, quint16(start + (i * 37) % 12700))) return true;
    return false;
}

inline int freePortBelow32768() {
    QTcpServer probe;
    return listenBelow32768(probe) ? probe.serverPort() : 0;
}

class ScriptedPeer : public QObject {
public:
    ScriptedPeer() {
        QVERIFY(listenBelow32768(server));
        connect(&server, &QTcpServer::newConnection, this, [this] {
            socket.reset(server.nextPendingConnection());
            connect(socket.get(), &QTcpSocket::readyRead, this, [this] {
                received += socket->readAll();
                parse();
                if (onReceive) onReceive();
            });
        });
    }
    int port() const { return server.serverPort(); }
    QString connectionText(const QString& user = QStringLiteral("小王"),
                           const QString& room = QStringLiteral("5")) const {
        return user + QStringLiteral("#127.0.0.1#") + QString::number(port()) + QLatin1Char('#') + room;
    }
    void write(const QByteArray& bytes) {
        socket->write(bytes);
        socket->flush();
    }
    int frames() const { return int(tokens.count(QStringLiteral("F"))); }

    QTcpServer server;
    std::unique_ptr<QTcpSocket> socket;
    QByteArray received;
    // "#TALKREQUEST#", "#USERTALK#1", "#USERTALK#0", "F" for a frame, the login text, or "?" + bytes.
    QStringList tokens;
    std::function<void()> onReceive;

private:
    void parse() {
        while (m_pos < received.size()) {
            const QByteArray rest = received.mid(m_pos);
            if (rest.startsWith("#TALKREQUEST#")) {
                take(13);
            } else if (rest.startsWith("#USERTALK#")) {
                if (rest.size() < 11) return;
                take(11);
            } else if (rest.startsWith("#USERLOGIN#")) {
                // The login is the first thing sent and arrives alone.
                take(int(rest.size()));
            } else {
                if (rest.size() < 325) return;
                tokens << QStringLiteral("F");
                m_pos += 325;
            }
        }
    }
    void take(int n) {
        tokens << QString::fromUtf8(received.mid(m_pos, n));
        m_pos += n;
    }
    qsizetype m_pos = 0;
};

} // namespace serverclienttest
