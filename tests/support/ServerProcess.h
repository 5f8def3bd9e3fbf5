// Running the real server programs in a folder of their own, and ending them as an operator would.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <functional>

namespace korvel::testsupport {

struct RoomhostPorts {
    int web = 0;
    int voice = 0;
};

// Makes DataBase/ and Web/ under folder and writes its config.ini for roomhost on two free ports below
// 32768, with head (whole sections) ahead of the [Web] section. Empty on success, else what failed.
QString prepareRoomhostFolder(const QString& folder, const QByteArray& head, RoomhostPorts* ports);

// Waits until process, still running, accepts a connection on 127.0.0.1:port; meanwhile runs between
// tries (to collect output, say).
bool waitListening(QProcess& process, int port, int timeoutMs = 15000,
                   const std::function<void()>& meanwhile = {});

// SIGTERM, then waits; a program that does not end in timeoutMs is killed and false is returned.
bool terminate(QProcess& process, int timeoutMs = 20000);

} // namespace korvel::testsupport
