// The console without a window: log lines go to stdout as they are written.
#pragma once

#include <QObject>

namespace korvel::roomhost {

class RoomService;

class HeadlessConsole : public QObject {
    Q_OBJECT
public:
    explicit HeadlessConsole(RoomService& service, QObject* parent = nullptr);
    // The console's load: starts the service.
    void open();

private:
    RoomService& m_service;
};

} // namespace korvel::roomhost
