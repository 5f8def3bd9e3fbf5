// Starting, pausing and stopping the service: the listener sckListen and what each state allows.
#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace korvel::net {
class Connection;
class Reactor;
} // namespace korvel::net

namespace korvel::voice {

class ConnectionTable;
class ManagementDatabase;
class OperationLog;

enum class ServiceState { Started, Paused, Stopped };

class ServiceControl : public QObject {
    Q_OBJECT
public:
    ServiceControl(net::Reactor& reactor, ConnectionTable& table, ManagementDatabase& db, OperationLog& log,
                   QObject* parent = nullptr);
    ~ServiceControl() override;

    // Port and address the listener uses; 701 on all addresses unless set otherwise.
    void setPort(int port) { m_port = port; }
    void setBindAddress(const QString& address) { m_bindAddress = address; }

    void start_service();
    void pause_service();
    void stop_service();

    ServiceState state() const { return m_state; }
    bool isListening() const;
    // The port actually listened on (useful with port 0), or 0 when not listening.
    int listeningPort() const;

signals:
    void stateChanged(korvel::voice::ServiceState state);

private:
    void setState(ServiceState state);

    ConnectionTable& m_table;
    ManagementDatabase& m_db;
    OperationLog& m_log;
    std::unique_ptr<net::Connection> sckListen;
    int m_port = 701;
    QString m_bindAddress;
    ServiceState m_state = ServiceState::Stopped;
};

} // namespace korvel::voice
