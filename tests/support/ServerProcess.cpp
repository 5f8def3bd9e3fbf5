// Running the real server programs in a folder of their own.
#include "tests/support/ServerProcess.h"

#include "tests/support/FreePort.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <csignal>

namespace korvel::testsupport {

// Prepares, awaits and stops a server program that runs as a process of its own. The ports chosen
// here are written to config.ini, so this comes before the caller starts the program;
// waitListening then polls a port and terminate ends the run. No port is held in between, only
// picked.
QString prepareRoomhostFolder(const QString& folder, const QByteArray& head, RoomhostPorts* ports) {
    const QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("DataBase")) || !dir.mkpath(QStringLiteral("Web")))
        return QStringLiteral("cannot make the folders under ") + folder;
    ports->web = freeLowPort();
    ports->voice = freeLowPortBesides(ports->web);
    if (ports->web == 0 || ports->voice == 0) return QStringLiteral("no free port below 32768");
    QFile config(dir.filePath(QStringLiteral("config.ini")));
    if (!config.open(QIODevice::WriteOnly)) return QStringLiteral("cannot write ") + config.fileName();
    config.write(head + "[Web]\r\nPort=" + QByteArray::number(ports->web) + "\r\nDataport=" +
                 QByteArray::number(ports->voice) + "\r\nDataHostIP=127.0.0.1\r\nDefaultPage=index.htm\r\n");
    config.close();
    return {};
}

bool waitListening(QProcess& process, int port, int timeoutMs, const std::function<void()>& meanwhile) {
    if (!process.waitForStarted(5000)) return false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs && process.state() == QProcess::Running) {
        // A fresh socket for each try. The successful probe is a real connection, so the server
        // sees one client come and go without sending anything.
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        // The time limit is checked between tries only, so one last try can overrun it by about
        // half a second.
        if (probe.waitForConnected(500)) return true;
        QThread::msleep(50);
        if (meanwhile) meanwhile();
    }
    return false;
}

bool terminate(QProcess& process, int timeoutMs) {
    if (process.state() == QProcess::Running) ::kill(pid_t(process.processId()), SIGTERM);
    // waitForFinished also returns false for a process that had already ended, hence the second
    // look at the state.
    if (process.waitForFinished(timeoutMs) || process.state() == QProcess::NotRunning) return true;
    process.kill();
    process.waitForFinished(2000);
    return false;
}

} // namespace korvel::testsupport
