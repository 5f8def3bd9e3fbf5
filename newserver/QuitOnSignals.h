// Ends the event loop cleanly on SIGTERM and SIGINT.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace korvel::roomhost {

class QuitOnSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignals(QObject* parent = nullptr);
    ~QuitOnSignals() override;

signals:
    void signalled(int signalNumber);

private:
    void onReadable();
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace korvel::roomhost
