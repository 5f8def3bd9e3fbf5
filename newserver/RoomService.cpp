// Service control: each switch runs to its end or, on failure, logs the description and leaves the menu as it
// was.
#include "newserver/RoomService.h"

#include "newserver/Settings.h"
#include "platform/net/Connection.h"
#include "platform/net/ListenFailureText.h"

#include <QTimer>

namespace korvel::roomhost {

namespace {

const QString kWebListener = QStringLiteral(u"网页服务");
const QString kVoiceListener = QStringLiteral(u"语音服务");

// Port 0 would listen on a port the system picks, which no client knows; below 0 is no port at all.
bool checkPort(int port, const char* which, QString* why, int* number) {
    if (port >= 1) return true;
    *why = QStringLiteral("Cannot listen on %1 port %2: a port must be from 1 to 32767.")
               .arg(QLatin1String(which))
               .arg(port);
    *number = net::ErrInvalidArgument;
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
    openWithoutStart();
    SetServiceState(QStringLiteral("start"));
}

void RoomService::openWithoutStart() {
    m_startTime = m_log.now();
    emit startTimeChanged(m_startTime);
    m_timer->start();
}

void RoomService::tick() {
    m_voice.tick();
}

bool RoomService::startListeners(QString* why, QString* line) {
    int number = 0;
    m_web->closeListener();
    if (!checkPort(m_settings.webPort, "web", why, &number) || !m_web->listen(why, &number)) {
        *line = net::listenFailureLine(kWebListener, m_settings.webPort, number, *why);
        return false;
    }
    m_voice.closeListener();
    if (!checkPort(m_settings.voicePort, "voice", why, &number) ||
        !m_voice.listen(m_settings.voicePort, why, &number)) {
        *line = net::listenFailureLine(kVoiceListener, m_settings.voicePort, number, *why);
        return false;
    }
    return true;
}

void RoomService::SetServiceState(const QString& command) {
    // The flags change only with a switch that succeeds, so they always match what the menu shows.
    MenuFlags next = m_flags;
    QString why;
    QString line;
    bool ok = true;
    QString message;
    if (command == QLatin1String("start")) {
        next = {false, true, true};
        ok = startListeners(&why, &line);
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
        // The operator's reading first (which listener, which port, why), then the failure's description.
        if (!line.isEmpty()) m_log.WriteLog(line);
        m_log.WriteLog(why);
        return;
    }
    if (!message.isEmpty()) m_log.WriteLog(message);
    m_flags = next;
    emit menuFlagsChanged(m_flags);
}

} // namespace korvel::roomhost
