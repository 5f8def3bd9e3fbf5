// The console without a window: log lines go to stdout as they are written.
#pragma once

#include "platform/process/ListenRetry.h"

#include <QObject>

namespace korvel::roomhost {

class RoomService;

class HeadlessConsole : public QObject {
    Q_OBJECT
public:
    // Nobody can choose "启动服务" here: a start that failed is tried again (Retry) or ends the program
    // with a failure status (Exit), see ListenRetry.
    explicit HeadlessConsole(RoomService& service, ListenRetry::Policy policy = ListenRetry::Policy::Retry,
                             QObject* parent = nullptr);
    // The console's load: starts the service.
    void open();

    ListenRetry& listenRetry() { return m_retry; }

private:
    RoomService& m_service;
    ListenRetry m_retry;
};

} // namespace korvel::roomhost
