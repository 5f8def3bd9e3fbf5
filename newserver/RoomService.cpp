// Service control: each switch runs to its end or, on failure, logs the description and leaves the menu as it
// was.
#include "newserver/RoomService.h"

#include "newserver/Settings.h"

#include <QTimer>

namespace korvel::roomhost {

namespace {

// Port 0 would listen on a port the system picks, which no client knows; below 0 is no port at all.
bool checkPort(int port, const char* which, QString* why) {
    if (port >= 1) return true;
    *why = QStringLiteral("Cannot listen on %1 port %2: a port must be from 1 to 32767.")
               .arg(QLatin1String(which))
               .arg(port);
    return false;
}

} // namespace

RoomService::RoomService(net::Reactor& reactor, const Settings& settings, RoomTable& rooms,
                         std::unique_ptr<WebListener> web, QObject* parent)
    : QObject(parent), m_settings(settings), m_voice(reactor, rooms), m_web(std::move(web)),
      m_timer(new QTimer(this)) {
    m_timer->setInterval(kTimerIntervalMs);
    connect(m_timer, &QTimer::timeout, this, &RoomService::tick);
    connect(&m_voice, &VoiceServer::connectionAccepted, this, &RoomService::userNumChanged);
}

RoomService::~RoomService() = default;

void RoomService::open() {
    m_startTime = m_log.now();
    emit startTimeChanged(m_startTime);
    m_timer->start();
    SetServiceState(QStringLiteral("start"));
}

void RoomService::tick() {
    m_voice.tick();
}

bool RoomService::startListeners(QString* why) {
    m_web->closeListener();
    if (!checkPort(m_settings.webPort, "web", why) || !m_web->listen(why)) return false;
    m_voice.closeListener();
    if (!checkPort(m_settings.voicePort, "voice", why) || !m_voice.listen(m_settings.voicePort, why))
        return false;
    return true;
}

void RoomService::SetServiceState(const QString& command) {
    // The flags change only with a switch that succeeds, so they always match what the menu shows.
    MenuFlags next = m_flags;
    QString why;
    bool ok = true;
    QString message;
    if (command == QLatin1String("start")) {
        next = {false, true, true};
        ok = startListeners(&why);
        message = QStringLiteral("服务已启动");
    } else if (command == QLatin1String("pause")) {
        next = {true, false, true};
        m_web->closeListener();
        m_voice.closeListener();
        message = QStringLiteral("服务已暂停");
    } else if (command == QLatin1String("stop")) {
        next = {true, false, false};
        m_web->closeAll();
        m_voice.closeAll();
        message = QStringLiteral("服务已停止");
    }
    if (!ok) {
        if (why.isEmpty()) why = QStringLiteral("The service could not be started.");
        m_log.WriteLog(why);
        return;
    }
    if (!message.isEmpty()) m_log.WriteLog(message);
    m_flags = next;
    emit menuFlagsChanged(m_flags);
}

} // namespace korvel::roomhost
