// Starting, pausing and stopping the service: the listener sckListen and what each state allows.
#pragma once

#include "platform/process/ListenRetry.h"

#include <QObject>
#include <QString>
#include <memory>
#include <optional>

namespace korvel::net {
class Connection;
class Reactor;
} // namespace korvel::net

namespace korvel::voice {

class ConnectionTable;
class ManagementDatabase;
class OperationLog;

// NotListening: start_service ran but the listener could not be had; starting again is offered.
enum class ServiceState { Started, Paused, Stopped, NotListening };

// The listener's name in the operator's log lines.
inline const QString kListenerName = QStringLiteral("管理服务");

class ServiceControl : public QObject {
    Q_OBJECT
public:
    ServiceControl(net::Reactor& reactor, ConnectionTable& table, ManagementDatabase& db, OperationLog& log,
                   QObject* parent = nullptr);
    ~ServiceControl() override;

    // Port and address the listener uses; 701 on all addresses unless set otherwise.
    void setPort(int port) { m_port = port; }
    void setBindAddress(const QString& address) { m_bindAddress = address; }
    // Without an operator (headless): what a failed listen leads to. Without a policy (the window) the
    // operator starts the service again.
    void setListenPolicy(std::optional<ListenRetry::Policy> policy);
    ListenRetry* listenRetry() const { return m_retry.get(); }

    void start_service();
    void pause_service();
    void stop_service();

    ServiceState state() const { return m_state; }
    bool isListening() const;
    // The port actually listened on (useful with port 0), or 0 when not listening.
    int listeningPort() const;

signals:
    void stateChanged(korvel::voice::ServiceState state);
    // The listener could not be had and the policy says to end with this status.
    void listenGaveUp(int status);

private:
    void setState(ServiceState state);
    // Opens the listener; a failure is logged with the port and the reason and leaves NotListening.
    bool listenOnce();
    bool retryAttempt();

    ConnectionTable& m_table;
    ManagementDatabase& m_db;
    OperationLog& m_log;
    std::unique_ptr<net::Connection> sckListen;
    int m_port = 701;
    QString m_bindAddress;
    ServiceState m_state = ServiceState::Stopped;
    // Started was asked for last (not paused or stopped since).
    bool m_wantListening = false;
    std::unique_ptr<ListenRetry> m_retry;
};

} // namespace korvel::voice
