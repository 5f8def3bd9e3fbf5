// Loopback helpers for the roomhost tests: free 16-bit ports and a QTcpSocket client that keeps what it
// reads.
#pragma once

#include <QByteArray>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

namespace korvel::test {

// roomhost's ports are 16-bit signed, so the system's ephemeral range (above 32767) cannot be used;
// pick a free port below it at run time.
inline int freePort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + int(QRandomGenerator::global()->bounded(12000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(port))) return port;
    }
    return 0;
}

class Client {
public:
    Client() : socket(std::make_unique<QTcpSocket>()) {
        QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(),
                         [this] { received += socket->readAll(); });
    }
    bool connectTo(int port, int timeoutMs = 5000) {
        socket->connectToHost(QHostAddress::LocalHost, quint16(port));
        return socket->waitForConnected(timeoutMs);
    }
    void send(const QByteArray& bytes) {
        socket->write(bytes);
        socket->flush();
    }
    // Takes what was received so far.
    QByteArray take() {
        QByteArray r = received;
        received.clear();
        return r;
    }
    bool isOpen() const { return socket->state() == QAbstractSocket::ConnectedState; }

    std::unique_ptr<QTcpSocket> socket;
    QByteArray received;
};

} // namespace korvel::test
