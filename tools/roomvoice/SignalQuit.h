// Carries SIGINT and SIGTERM into the event loop as a signal, where ending the run is safe.
#pragma once

#include <QObject>

namespace korvel::roomvoice {

class SignalQuit : public QObject {
    Q_OBJECT
public:
    explicit SignalQuit(QObject* parent = nullptr);
    ~SignalQuit() override;

signals:
    void requested();

private:
    void onReadable();
    int m_fds[2] = {-1, -1};
};

} // namespace korvel::roomvoice
