// The roomhost service: start, pause and stop of both listeners, the log, the 3-second timer, the voice
// server.
#pragma once

#include "newserver/ServiceLog.h"
#include "newserver/VoiceServer.h"
#include "newserver/WebListener.h"

#include <QDateTime>
#include <QObject>
#include <memory>

class QTimer;

namespace korvel::roomhost {

struct Settings;
class RoomTable;

// The enabled states of "启动服务", "暂停服务" and "停止服务".
struct MenuFlags {
    bool start = true;
    bool pause = false;
    bool stop = false;
    bool operator==(const MenuFlags&) const = default;
};

class RoomService : public QObject {
    Q_OBJECT
public:
    static constexpr int kTimerIntervalMs = 3000;

    RoomService(net::Reactor& reactor, const Settings& settings, RoomTable& rooms,
                std::unique_ptr<WebListener> web, QObject* parent = nullptr);
    ~RoomService() override;

    // The console's load: records the start time, starts the timer and the service.
    void open();
    // The same without the start, for a console that starts the service itself.
    void openWithoutStart();
    void SetServiceState(const QString& command);

    MenuFlags menuFlags() const { return m_flags; }
    // Both listeners were opened by the last switch that succeeded, and no switch closed them since.
    bool isStarted() const { return m_flags == MenuFlags{false, true, true}; }
    QDateTime startTime() const { return m_startTime; }
    ServiceLog& log() { return m_log; }
    VoiceServer& voice() { return m_voice; }
    WebListener& web() { return *m_web; }
    // The newest connection index, shown as "在线N人".
    int userNum() const { return m_voice.lastAcceptedIndex(); }
    QTimer& timer() { return *m_timer; }

    // One tick of the 3-second timer; tests call it directly.
    void tick();

signals:
    void menuFlagsChanged(const MenuFlags& flags);
    void userNumChanged(int number);
    void startTimeChanged(const QDateTime& when);

private:
    // On failure *why is the failure's description and *line the operator's line naming listener and port.
    bool startListeners(QString* why, QString* line);

    const Settings& m_settings;
    ServiceLog m_log;
    VoiceServer m_voice;
    std::unique_ptr<WebListener> m_web;
    QTimer* m_timer;
    MenuFlags m_flags;
    QDateTime m_startTime;
};

} // namespace korvel::roomhost
