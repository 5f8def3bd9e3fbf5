// Starting, pausing and stopping the service.
#include "server/ServiceControl.h"

#include "platform/net/Connection.h"
#include "server/ConnectionTable.h"
#include "server/ManagementDatabase.h"
#include "server/OperationLog.h"

namespace korvel::voice {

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

void ServiceControl::start_service() {
    m_log.write_log(QStringLiteral("服务已启动"));
    sckListen->close();
    sckListen->setLocalPort(m_port);
    sckListen->setLocalBindAddress(m_bindAddress);
    QString error;
    if (!sckListen->listen(&error))
        // The program keeps running; the operator can pause and start again once the port is free.
        m_log.write_log(QStringLiteral("端口 %1 监听失败：%2").arg(m_port).arg(error));
    setState(ServiceState::Started);
}

void ServiceControl::pause_service() {
    m_log.write_log(QStringLiteral("服务已暂停"));
    sckListen->close();
    setState(ServiceState::Paused);
}

void ServiceControl::stop_service() {
    m_log.write_log(QStringLiteral("服务已关闭"));
    sckListen->close();
    const int size = m_table.poolSize();
    for (int index = 0; index < size; ++index)
        m_table.close(index);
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
