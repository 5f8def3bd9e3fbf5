// voice without its windows.
#include "server/ManagementServer.h"

#include "platform/db/Database.h"
#include "platform/dialogs/Dialogs.h"
#include "platform/net/Reactor.h"
#include "platform/text/CodePage.h"
#include "server/CommandQueue.h"
#include "server/ConnectionTable.h"
#include "server/GeneralDate.h"
#include "server/ManagementDatabase.h"
#include "server/Messaging.h"
#include "server/OperationLog.h"
#include "server/Register.h"
#include "server/SckServer.h"
#include "server/ServiceControl.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace korvel::voice {

// Builds the parts of the server around one reactor and one database, and drives them. start_up
// opens the database, resets the rooms and starts the service, while a 60-second timer, running
// since construction, calls minute_tick. m_ended is the shared stop mark: a failed database open,
// a failed room setup or a listener that gave up sets it, and ticks then do nothing.
ManagementServer::ManagementServer(const ServerOptions& options, ui::Dialogs& dialogs, QObject* parent)
    : QObject(parent), m_options(options), m_dialogs(dialogs), m_reactor(std::make_unique<net::Reactor>()),
      m_log(std::make_unique<OperationLog>()), m_db(std::make_unique<ManagementDatabase>()),
      m_table(std::make_unique<ConnectionTable>(*m_reactor)),
      m_register(std::make_unique<Register>(*m_table, *m_db, *m_log)),
      m_sckServer(std::make_unique<SckServer>(*m_table, *m_register)),
      m_service(std::make_unique<ServiceControl>(*m_reactor, *m_table, *m_db, *m_log)),
      m_commands(std::make_unique<CommandQueue>(*m_db, *m_register)),
      m_messaging(std::make_unique<Messaging>(*m_table, *m_register, dialogs)) {
    m_service->setPort(options.port);
    m_service->setBindAddress(options.bindAddress);
    m_service->setListenPolicy(options.listenPolicy);
    connect(m_service.get(), &ServiceControl::listenGaveUp, this, [this](int status) {
        // Set before endProgram goes out, so a slot that asks hasEnded() already gets true.
        m_ended = true;
        m_refreshTime.stop();
        emit endProgram(status);
    });
    connect(m_register.get(), &Register::roomSetupFailed, this, &ManagementServer::onRoomSetupFailed);
    m_refreshTime.setInterval(60000);
    connect(&m_refreshTime, &QTimer::timeout, this, &ManagementServer::minute_tick);
    m_refreshTime.start();
}

ManagementServer::~ManagementServer() {
    // Connections go before the pool's reactor; the listener with the service.
    m_messaging.reset();
    m_commands.reset();
    m_service.reset();
    m_sckServer.reset();
    m_register.reset();
    // The members left go in reverse order of declaration: database, log, then the reactor.
    m_table.reset();
}

QString ManagementServer::defaultConnectionText(const QString& programFolder) {
    // For the folder /srv/voice this gives "Driver=SQLite3;Database=/srv/voice/voice.db".
    return QStringLiteral("Driver=SQLite3;Database=") +
           QDir(programFolder).filePath(QStringLiteral("voice.db"));
}

// Fills text on success and problem on failure. An existing config.ini decides alone: if it cannot
// be opened, the call fails and does not fall back to voice.db.
bool ManagementServer::readConnectionText(QString* text, QString* problem) const {
    const QString path = QDir(m_options.programFolder).filePath(QStringLiteral("config.ini"));
    if (!QFileInfo::exists(path)) {
        const QString fallback = QDir(m_options.programFolder).filePath(QStringLiteral("voice.db"));
        if (!QFileInfo::exists(fallback)) {
            *problem = QStringLiteral("程序目录中没有 config.ini，也没有 voice.db");
            return false;
        }
        *text = defaultConnectionText(m_options.programFolder);
        return true;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = QStringLiteral("无法读取 config.ini");
        return false;
    }
    // The whole text as stored, line ends included: the router copes with them.
    *text = korvel::text::decode(file.readAll());
    return true;
}

bool ManagementServer::open_database() {
    QString text;
    QString problem;
    if (readConnectionText(&text, &problem)) {
        QString error;
        if (m_db->open(text, &error)) {
            m_log->write_log(QStringLiteral("成功接驳数据库！"));
            return true;
        }
        // The database's own error text passes through redactSecrets before the operator sees it.
        problem = db::redactSecrets(error);
    }
    m_dialogs.messageBox(QStringLiteral("无法接驳数据库：") + problem, QStringLiteral("提示"),
                         ui::Buttons::Ok, ui::Icon::Critical);
    // No endProgram here: start_up's caller learns of the failure from the return value 1.
    m_ended = true;
    return false;
}

int ManagementServer::start_up() {
    if (!open_database()) return 1;
    if (!m_register->reset_rooms()) return 1;
    // The outcome of this call is not part of the return value; a listener that gives up is
    // reported through listenGaveUp.
    m_service->start_service();
    return 0;
}

void ManagementServer::minute_tick() {
    if (m_ended) return;
    emit clockChanged(generalDateNow());
    // On false the queued rows stay in table cmd, unread and undeleted.
    if (!m_register->close_all_mics()) return;
    m_commands->process_commands();
}

void ManagementServer::onRoomSetupFailed() {
    m_dialogs.messageBox(QStringLiteral("房间设定出错！"), QStringLiteral("提示"), ui::Buttons::Ok);
    m_ended = true;
    m_refreshTime.stop();
    emit endProgram(1);
}

} // namespace korvel::voice
