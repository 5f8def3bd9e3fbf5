// An in-process voice on a given connection text with scripted clients, for the database fault tests.
#pragma once

#include "platform/dialogs/Dialogs.h"
#include "server/ManagementServer.h"
#include "tests/support/VoiceClients.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>

namespace dbfaults {

using Client = korvel::testsupport::VoiceClient;

class VoiceRig {
public:
    // Writes config.ini into folder and runs start-up; false when start-up did not leave voice running.
    bool start(const QString& folder, const QString& connectionText);

    korvel::voice::ManagementServer& server() { return *m_server; }
    korvel::ui::TestDialogs& dialogs() { return m_dialogs; }

    Client* connectClient() { return m_clients->connect(m_port); }
    // Sends the login and waits until voice has written its log entry for it.
    bool login(Client* c, const QString& name, const QString& room);
    // Sends a command and waits until voice has read it.
    bool send(Client* c, const QByteArray& bytes);
    bool waitReceived(Client* c, int bytes, int timeoutMs = 5000) {
        return m_clients->waitReceived(c, bytes, timeoutMs);
    }

    struct Stall {
        qint64 longestGapMs = -1; // between two frames at the listener; -1: none arrived
        int framesSent = 0;
        int framesHeard = 0;
        int actions = 0; // statements' worth of traffic sent meanwhile
    };
    // For durationMs a speaker in room 5 sends a frame every 20 ms to a listener, while other members
    // report talk states, log in and out, and the minute tick runs: each of those runs statements.
    // fault() runs once the members are in, just before the frames start (it takes the lock, say).
    // Returns the longest gap between two frames at the listener, which is how long the relay stood.
    // withTick: the minute tick is among the traffic (its room read ends the program when it fails).
    Stall relayUnderStatements(int durationMs, const std::function<bool()>& fault, bool withTick = true);

private:
    korvel::ui::TestDialogs m_dialogs;
    std::unique_ptr<korvel::voice::ManagementServer> m_server;
    // Declared after the server: they count its reads, so they go first.
    std::unique_ptr<korvel::testsupport::VoiceClients> m_clients;
    int m_port = 0;
};

} // namespace dbfaults
