// Ends the program's event loop cleanly on SIGTERM and SIGINT.
#pragma once

#include <QObject>

class QSocketNotifier;

namespace korvel {

// The loop is left with exit(0), never quit(): quit() would ask the windows to close, and a console that
// confirms its closing would then wait for an operator who is not there.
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

} // namespace korvel
