// voice without its windows: owns the database, log, pool, register and service, and runs start-up and the
// minute tick.
#pragma once

#include "platform/process/ListenRetry.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

namespace korvel::net {
class Reactor;
}
namespace korvel::ui {
class Dialogs;
}

namespace korvel::voice {

class CommandQueue;
class ConnectionTable;
class ManagementDatabase;
class Messaging;
class OperationLog;
class Register;
class SckServer;
class ServiceControl;

struct ServerOptions {
    QString programFolder; // holds config.ini
    int port = 701;
    QString bindAddress; // empty: all addresses
    // Headless: retry a listener that cannot be had, or end; none: the operator starts it again.
    std::optional<ListenRetry::Policy> listenPolicy;
};

class ManagementServer : public QObject {
    Q_OBJECT
public:
    ManagementServer(const ServerOptions& options, ui::Dialogs& dialogs, QObject* parent = nullptr);
    ~ManagementServer() override;

    // open_database, reset_rooms, start_service. Returns 0 when the program runs on, else its exit status.
    int start_up();
    bool open_database();
    // Status bar clock, microphone sweep with room check, command queue.
    void minute_tick();

    // The connection text voice uses when its folder has no config.ini.
    static QString defaultConnectionText(const QString& programFolder);

    bool hasEnded() const { return m_ended; }
    QTimer& refresh_time() { return m_refreshTime; }
    OperationLog& log() { return *m_log; }
    ManagementDatabase& database() { return *m_db; }
    ConnectionTable& table() { return *m_table; }
    Register& reg() { return *m_register; }
    ServiceControl& service() { return *m_service; }
    Messaging& messaging() { return *m_messaging; }
    SckServer& sckServer() { return *m_sckServer; }
    CommandQueue& commands() { return *m_commands; }
    net::Reactor& reactor() { return *m_reactor; }

signals:
    void clockChanged(const QString& text);
    // The program must end with this status (room check failed).
    void endProgram(int status);

private:
    void onRoomSetupFailed();
    bool readConnectionText(QString* text, QString* problem) const;

    ServerOptions m_options;
    ui::Dialogs& m_dialogs;
    bool m_ended = false;
    QTimer m_refreshTime;
    // Declared first so that it outlives every connection object below.
    std::unique_ptr<net::Reactor> m_reactor;
    std::unique_ptr<OperationLog> m_log;
    std::unique_ptr<ManagementDatabase> m_db;
    std::unique_ptr<ConnectionTable> m_table;
    std::unique_ptr<Register> m_register;
    std::unique_ptr<SckServer> m_sckServer;
    std::unique_ptr<ServiceControl> m_service;
    std::unique_ptr<CommandQueue> m_commands;
    std::unique_ptr<Messaging> m_messaging;
};

} // namespace korvel::voice
