// Ends the event loop cleanly on SIGTERM and SIGINT.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace korvel::voice {

class QuitOnSignal : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent = nullptr);
    ~QuitOnSignal() override;

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace korvel::voice
