// A TCP proxy on 127.0.0.1 between a control and its server. What the server sends is passed on in pieces
// of random size at random moments, so reads are split inside units and joined across them; the seed is
// logged and KORVEL_PROXY_SEED replays a run. Texts of the test's own can be put between the server's
// bytes. What the control sends goes on read for read, as the server expects it.
#pragma once

#include "tests/support/FreePort.h"

#include <QByteArray>
#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <map>
#include <memory>
#include <vector>

namespace korvel::testsupport {

inline const QLoggingCategory& lcSplittingProxy() {
    static const QLoggingCategory category("korvel.test.proxy");
    return category;
}

class SplittingProxy : public QObject {
public:
    // The seed comes from KORVEL_PROXY_SEED when set, otherwise it is drawn; either way it is logged.
    explicit SplittingProxy(quint16 serverPort) : m_serverPort(serverPort) {
        bool given = false;
        const quint32 fromEnv = QProcessEnvironment::systemEnvironment()
                                    .value(QStringLiteral("KORVEL_PROXY_SEED"))
                                    .toUInt(&given);
        m_seed = given ? fromEnv : QRandomGenerator::global()->generate();
        m_random.seed(m_seed);
        qInfo("splitting proxy to port %u: seed %u (KORVEL_PROXY_SEED=%u replays it)", unsigned(serverPort),
              m_seed, m_seed);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* s = m_server.nextPendingConnection())
                accept(s);
        });
    }

    // Listens below 32768: the controls keep ports in 16 signed bits.
    bool listen() {
        for (int i = 0; i < 50; ++i)
            if (m_server.listen(QHostAddress::LocalHost, quint16(freeLowPort()))) return true;
        return false;
    }
    quint16 port() const { return m_server.serverPort(); }
    quint32 seed() const { return m_seed; }

    // `bytes` go to the control of every connection once `serverBytes` bytes from its server have gone.
    void insertAfter(qint64 serverBytes, const QByteArray& bytes) { m_inserts.emplace(serverBytes, bytes); }

    // Sizes of the pieces written to the controls.
    const QList<int>& pieces() const { return m_pieces; }
    // Pieces that carried an inserted text together with the server's bytes around it.
    int joins() const { return m_joins; }
    int connections() const { return int(m_links.size()); }

private:
    struct Link {
        std::unique_ptr<QTcpSocket> control;
        std::unique_ptr<QTcpSocket> server;
        QByteArray toControl;
        qint64 fromServer = 0;
        // An inserted text held at [textStart, textEnd) of toControl until the server's next bytes come; the
        // piece that takes it carries those bytes too. textEnd 0: none held.
        qsizetype textStart = 0, textEnd = 0;
        std::multimap<qint64, QByteArray> inserts; // in the order given, for one offset
        QTimer pace;
    };

    void accept(QTcpSocket* s) {
        auto link = std::make_unique<Link>();
        Link* l = link.get();
        l->control.reset(s);
        l->control->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        l->server = std::make_unique<QTcpSocket>();
        l->server->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        l->inserts = m_inserts;
        l->pace.setSingleShot(true);
        QObject::connect(&l->pace, &QTimer::timeout, this, [this, l] { writePiece(*l); });
        QObject::connect(l->control.get(), &QTcpSocket::readyRead, this, [l] {
            // Toward the server every read stays one write: the server classifies by read.
            if (l->server->state() == QAbstractSocket::ConnectedState)
                l->server->write(l->control->readAll());
        });
        QObject::connect(l->server.get(), &QTcpSocket::connected, this, [l] {
            if (l->control->bytesAvailable()) l->server->write(l->control->readAll());
        });
        QObject::connect(l->server.get(), &QTcpSocket::readyRead, this, [this, l] { fromServer(*l); });
        QObject::connect(l->control.get(), &QTcpSocket::disconnected, this,
                         [l] { l->server->disconnectFromHost(); });
        QObject::connect(l->server.get(), &QTcpSocket::disconnected, this, [this, l] {
            // What is still held goes first.
            while (!l->toControl.isEmpty())
                writePiece(*l, true);
            l->control->disconnectFromHost();
        });
        l->server->connectToHost(QHostAddress::LocalHost, m_serverPort);
        m_links.push_back(std::move(link));
    }

    void fromServer(Link& l) {
        QByteArray bytes = l.server->readAll();
        // Inserted texts go between the server's bytes at the given offsets.
        while (!bytes.isEmpty()) {
            auto next = l.inserts.begin();
            if (next != l.inserts.end() && next->first <= l.fromServer) {
                if (!l.textEnd) l.textStart = l.toControl.size();
                l.toControl += next->second;
                l.textEnd = l.toControl.size();
                l.inserts.erase(next);
                continue;
            }
            const qint64 room = next == l.inserts.end() ? bytes.size() : next->first - l.fromServer;
            const qsizetype n = qsizetype(qMin<qint64>(room, bytes.size()));
            l.toControl += bytes.left(n);
            bytes.remove(0, n);
            l.fromServer += n;
        }
        for (auto next = l.inserts.begin(); next != l.inserts.end() && next->first <= l.fromServer;
             next = l.inserts.begin()) {
            if (!l.textEnd) l.textStart = l.toControl.size();
            l.toControl += next->second;
            l.textEnd = l.toControl.size();
            l.inserts.erase(next);
        }
        if (!l.pace.isActive()) l.pace.start(int(m_random.bounded(12)));
    }

    void writePiece(Link& l, bool all = false) {
        if (l.toControl.isEmpty()) return;
        // Mostly small pieces that cut units, sometimes large ones that join them.
        const int roll = int(m_random.bounded(10));
        qsizetype n = roll < 6   ? 1 + m_random.bounded(200)
                      : roll < 9 ? 200 + m_random.bounded(400)
                                 : 600 + m_random.bounded(1000);
        bool join = false;
        if (l.textEnd && !all) {
            if (l.toControl.size() == l.textEnd) {
                // Nothing after the text yet: what comes before it may go, the text waits.
                n = qMin<qsizetype>(n, l.textStart);
                if (n == 0) return;
            } else if (n > l.textStart) {
                // The text goes glued to a part of what follows it.
                n = qMax(n, l.textEnd + 1 + m_random.bounded(int(l.toControl.size() - l.textEnd)));
                join = true;
            }
        }
        if (all || n > l.toControl.size()) n = l.toControl.size();
        if (join) {
            ++m_joins;
            l.textStart = l.textEnd = 0;
        } else if (l.textEnd) {
            l.textStart -= n;
            l.textEnd -= n;
        }
        l.control->write(l.toControl.left(n));
        l.control->flush();
        l.toControl.remove(0, n);
        m_pieces << int(n);
        qCDebug(lcSplittingProxy()) << "piece" << n;
        if (!l.toControl.isEmpty() && !all) l.pace.start(int(m_random.bounded(6)));
    }

    quint16 m_serverPort;
    quint32 m_seed = 0;
    QRandomGenerator m_random;
    QTcpServer m_server;
    std::multimap<qint64, QByteArray> m_inserts;
    std::vector<std::unique_ptr<Link>> m_links;
    QList<int> m_pieces;
    int m_joins = 0;
};

} // namespace korvel::testsupport
