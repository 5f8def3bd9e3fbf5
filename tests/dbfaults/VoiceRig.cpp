// The in-process voice of the database fault tests.
#include "VoiceRig.h"

#include "platform/text/CodePage.h"
#include "tests/support/FreePort.h"

#include "tests/support/EventPump.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>
#include <vector>

namespace dbfaults {

using korvel::voice::ManagementServer;

// Runs a voice server inside the test process on a free loopback port and measures how well it
// relays sound while its database is in trouble. start() must come first: it writes the connection
// text to config.ini, then builds the server and the clients that refer to it.
// relayUnderStatements() logs in three clients, applies the fault, and drives sound and database
// work from two timers on the event loop. The Stall it returns carries frames sent and heard,
// actions taken and the longest silence.
bool VoiceRig::start(const QString& folder, const QString& connectionText) {
    QFile config(QDir(folder).filePath(QStringLiteral("config.ini")));
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    config.write(korvel::text::encode(connectionText));
    config.close();
    korvel::voice::ServerOptions options;
    options.programFolder = folder;
    options.port = korvel::testsupport::freePort();
    options.bindAddress = QStringLiteral("127.0.0.1");
    m_port = options.port;
    m_server = std::make_unique<ManagementServer>(options, m_dialogs);
    m_clients = std::make_unique<korvel::testsupport::VoiceClients>(*m_server);
    return m_server->start_up() == 0;
}

bool VoiceRig::login(Client* c, const QString& name, const QString& room) {
    return m_clients->login(c, name, room, QStringLiteral("10.0.0.9"), QStringLiteral("4321"), 20000);
}

bool VoiceRig::send(Client* c, const QByteArray& bytes) {
    // A connection voice has let go of takes nothing more.
    if (m_clients->indexOf(c) < 0) return false;
    return m_clients->send(c, bytes, 20000);
}

VoiceRig::Stall VoiceRig::relayUnderStatements(int durationMs, const std::function<bool()>& fault,
                                               bool withTick) {
    Stall stall;
    Client* speaker = connectClient();
    Client* listener = connectClient();
    Client* talker = connectClient();
    // The fault runs only once all three logins have succeeded, so they meet a database still in
    // order. If a login or the fault fails, the result goes back with nothing measured.
    if (!login(speaker, QStringLiteral("讲者"), QStringLiteral("5")) ||
        !login(listener, QStringLiteral("听者"), QStringLiteral("5")) ||
        !login(talker, QStringLiteral("旁人"), QStringLiteral("5")) || !fault())
        return stall;

    QElapsedTimer clock;
    clock.start();
    // -1 means nothing heard yet, so the wait for the first frame is no gap. A run with no sound
    // at all therefore shows in framesHeard, not in longestGapMs.
    qint64 lastFrame = -1;
    // Bytes already received, such as login replies, are left out of the count.
    qint64 heardBytes = listener->received.size();
    QObject::connect(listener->socket.get(), &QTcpSocket::readyRead, listener->socket.get(), [&] {
        // The client's own handler has appended what arrived.
        const qint64 now = clock.elapsed();
        // TCP keeps no frame borders: 700 new bytes count as two frames, and the other 50 wait for
        // the next read. Frames arriving together share one time, so the gap between them is 0.
        while (listener->received.size() - heardBytes >= 325) {
            heardBytes += 325;
            ++stall.framesHeard;
            if (lastFrame >= 0) stall.longestGapMs = qMax(stall.longestGapMs, now - lastFrame);
            lastFrame = now;
        }
    });
    const QByteArray frame(325, char(0x21));
    QTimer frames;
    // 50 frames a second: a window of 3000 ms sends about 150 frames, with about 20 actions beside
    // them.
    frames.setInterval(20);
    QObject::connect(&frames, &QTimer::timeout, [&] {
        speaker->socket->write(frame);
        speaker->socket->flush();
        ++stall.framesSent;
    });

    // Each step makes voice run statements on the management database, written without waiting.
    std::vector<std::unique_ptr<QTcpSocket>> visitors;
    int step = 0;
    QTimer traffic;
    traffic.setInterval(150);
    QObject::connect(&traffic, &QTimer::timeout, [&] {
        // A full round of five steps takes 750 ms.
        switch (step++ % 5) {
        case 0:
            talker->socket->write("#USERTALK#1");
            break;
        case 1:
            talker->socket->write("#USERTALK#0");
            break;
        case 2: {
            auto v = std::make_unique<QTcpSocket>();
            QTcpSocket* raw = v.get();
            // step has already moved on, so the first visitor gets 3, the next 8, then 13, and no
            // name repeats. The number is copied because the connection completes after this
            // handler has returned.
            QObject::connect(raw, &QTcpSocket::connected, raw, [raw, n = step] {
                raw->write(korvel::text::encode(QStringLiteral("#USERLOGIN#访客%1#10.0.0.8#4000#6").arg(n)));
            });
            raw->connectToHost(QStringLiteral("127.0.0.1"), quint16(m_port));
            // The vector keeps the socket alive beyond this handler.
            visitors.push_back(std::move(v));
            break;
        }
        case 3:
            if (!visitors.empty()) visitors.front()->disconnectFromHost();
            break;
        case 4:
            // Called directly from the timer handler, so the time it takes also holds up the frame
            // timer.
            if (withTick) m_server->minute_tick();
            break;
        }
        talker->socket->flush();
        // Counts each firing, including the fifth step when withTick is false.
        ++stall.actions;
    });
    frames.start();
    traffic.start();
    korvel::testsupport::pump([&] { return clock.elapsed() >= durationMs; }, durationMs + 60000);
    // A stall that lasted to the end of the window counts too.
    if (lastFrame >= 0) stall.longestGapMs = qMax(stall.longestGapMs, clock.elapsed() - lastFrame);
    // Both timers stop before the last wait, so framesSent is final and can be compared with
    // framesHeard. The read handler is still connected, and late frames may yet raise
    // longestGapMs.
    frames.stop();
    traffic.stop();
    // The frames still on their way.
    korvel::testsupport::pump([&] { return stall.framesHeard >= stall.framesSent; }, 3000);
    return stall;
}

} // namespace dbfaults
