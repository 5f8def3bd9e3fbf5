// Starting, pausing and stopping the service.
#include "server/ServiceControl.h"

#include "platform/net/Connection.h"
#include "platform/net/ListenFailureText.h"
#include "server/ConnectionTable.h"
#include "server/ManagementDatabase.h"
#include "server/OperationLog.h"

namespace korvel::voice {

// Runs the listener behind start, pause and stop, and hands incoming connection requests to the
// table. A start closes the listener and opens it again, through the retry object when a policy is
// set and directly otherwise, and the outcome becomes the announced state. m_wantListening carries
// the last request, so a retry that comes due after a pause or stop opens nothing.
ServiceControl::ServiceControl(net::Reactor& reactor, ConnectionTable& table, ManagementDatabase& db,
                               OperationLog& log, QObject* parent)
    : QObject(parent), m_table(table), m_db(db), m_log(log),
      sckListen(std::make_unique<net::Connection>(reactor)) {
    connect(sckListen.get(), &net::Connection::connectionRequest, this,
            [this](qintptr requestId) { m_table.acceptRequest(requestId); });
    // Whatever the state was, a failing listener puts the service back to Started.
    connect(sckListen.get(), &net::Connection::error, this, [this](int, const QString&) { start_service(); });
}

ServiceControl::~ServiceControl() = default;

void ServiceControl::setListenPolicy(std::optional<ListenRetry::Policy> policy) {
    // Dropped first, so without a policy no retry object remains and start_service tries once.
    m_retry.reset();
    if (!policy) return;
    m_retry = std::make_unique<ListenRetry>(*policy, [this] { return retryAttempt(); });
    m_retry->setExitHook([this](int status) { emit listenGaveUp(status); });
}

void ServiceControl::start_service() {
    m_log.write_log(QStringLiteral("服务已启动"));
    sckListen->close();
    // Set before the retry starts, because retryAttempt opens nothing while it is false.
    m_wantListening = true;
    if (m_retry)
        m_retry->start();
    else
        listenOnce();
}

bool ServiceControl::retryAttempt() {
    // Paused or stopped meanwhile: nothing is to listen.
    if (!m_wantListening) return true;
    if (isListening()) return true;
    // start_service has already logged the line for the first attempt, so just a success after
    // failures logs it again.
    const bool retrying = m_retry->failures() > 0;
    if (!listenOnce()) return false;
    // The operator read that it failed; this says it serves now.
    if (retrying) m_log.write_log(QStringLiteral("服务已启动"));
    return true;
}

bool ServiceControl::listenOnce() {
    sckListen->close();
    sckListen->setLocalPort(m_port);
    sckListen->setLocalBindAddress(m_bindAddress);
    QString error;
    int number = 0;
    if (!sckListen->listen(&error, &number)) {
        m_log.write_log(net::listenFailureLine(kListenerName, m_port, number, error));
        setState(ServiceState::NotListening);
        return false;
    }
    setState(ServiceState::Started);
    return true;
}

void ServiceControl::pause_service() {
    m_log.write_log(QStringLiteral("服务已暂停"));
    m_wantListening = false;
    // Closes the listener alone; connections already in the table stay open.
    sckListen->close();
    setState(ServiceState::Paused);
}

void ServiceControl::stop_service() {
    m_log.write_log(QStringLiteral("服务已关闭"));
    m_wantListening = false;
    // Closed before the connections, so no new request comes in while they are being closed.
    sckListen->close();
    const int size = m_table.poolSize();
    for (int index = 0; index < size; ++index)
        m_table.close(index);
    // Empties the whole table, so rows without a connection go too.
    m_db.execute(QStringLiteral("delete from active"));
    setState(ServiceState::Stopped);
}

bool ServiceControl::isListening() const {
    return sckListen->state() == net::StateListening;
}

int ServiceControl::listeningPort() const {
    return isListening() ? sckListen->localPort() : 0;
}

void ServiceControl::setState(ServiceState state) {
    m_state = state;
    emit stateChanged(state);
}

} // namespace korvel::voice
