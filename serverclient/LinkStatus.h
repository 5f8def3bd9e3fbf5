// What the control's connection is doing, for the host to show: whom it logged in as and where, or that
// it is down and why.
#pragma once

#include <QString>

namespace korvel::serverclient {

struct LinkStatus {
    enum class State {
        NotConnected,  // nothing assigned yet
        Connecting,    // ConnectServer waits for the connection
        LoggedIn,      // the login went out
        ConnectFailed, // the server could not be reached
        Disconnected,  // the server closed the connection, or it failed
    };

    State state = State::NotConnected;
    QString user, host, port, room;
    // ConnectFailed, Disconnected: the connection's own description of a failure (empty for a plain close).
    QString reason;
    // Disconnected: the message the server sent just before it closed (a kick's reason), if any.
    QString serverMessage;

    // One line for a status bar.
    QString text() const;
    // The host window's caption: the product, the user and the room once there is a login.
    QString caption(const QString& product) const;
};

} // namespace korvel::serverclient
