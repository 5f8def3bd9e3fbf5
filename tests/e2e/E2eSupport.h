// Shared pieces of the end-to-end tests: speech fixtures, free ports, child processes, libgsm.
#pragma once

#include "tests/support/FreePort.h"
#include "tests/support/LibGsm.h"
#include "tools/roomvoice/FrameLog.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTcpSocket>
#include <QThread>
#include <QVector>
#include <memory>

namespace e2e {

using korvel::testsupport::libgsmDecode;

inline QString binPath(const char* name) {
    return QStringLiteral(KORVEL_BIN_DIR "/") + QLatin1String(name);
}

inline QString sampleCatalogue() {
    return QStringLiteral(KORVEL_BIN_DIR "/../share/catalogue/Web.mdb");
}

// The servers and the controls keep ports in 16-bit signed numbers.
inline int freePort() {
    return korvel::testsupport::freeLowPort();
}

// Speaks text with espeak-ng and converts it with sox to 8 kHz 8-bit unsigned mono PCM.
inline bool makeSpeech(const QString& text, const QString& wavPath, QString* why) {
    const QString raw = wavPath + QStringLiteral(".raw.wav");
    QProcess p;
    p.start(QStringLiteral("espeak-ng"), {QStringLiteral("-w"), raw, text});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        *why = QStringLiteral("espeak-ng failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    p.start(QStringLiteral("sox"), {raw, QStringLiteral("-r"), QStringLiteral("8000"), QStringLiteral("-b"),
                                    QStringLiteral("8"), QStringLiteral("-c"), QStringLiteral("1"),
                                    QStringLiteral("-e"), QStringLiteral("unsigned-integer"), wavPath});
    if (!p.waitForFinished(30000) || p.exitCode() != 0) {
        *why = QStringLiteral("sox failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    return true;
}

inline QList<QByteArray> frameBytes(const QList<korvel::roomvoice::FrameRecord>& records) {
    QList<QByteArray> out;
    for (const auto& r : records)
        out.append(r.bytes);
    return out;
}

// A child process whose output is collected while the test waits on it.
class Child {
public:
    explicit Child(const QString& name) : m_name(name) {}
    ~Child() { kill(); }

    void start(const QString& program, const QStringList& args, const QString& dir = {}) {
        if (!dir.isEmpty()) m_p.setWorkingDirectory(dir);
        m_p.start(program, args);
        m_p.waitForStarted(5000);
    }
    QProcess& process() { return m_p; }
    // Runs until the output holds what, the process ended, or the time ran out.
    bool waitFor(const QByteArray& what, int timeoutMs = 10000) {
        QElapsedTimer t;
        t.start();
        while (!out().contains(what) && t.elapsed() < timeoutMs) {
            if (m_p.state() != QProcess::Running) break;
            m_p.waitForReadyRead(50);
        }
        return out().contains(what);
    }
    bool waitForEnd(int timeoutMs) {
        if (m_p.state() == QProcess::NotRunning) return true;
        const bool done = m_p.waitForFinished(timeoutMs);
        out();
        return done;
    }
    // Ended by itself with status 0, not by a signal (an abort at exit reports 6 as its code).
    bool endedCleanly() const { return m_p.exitStatus() == QProcess::NormalExit && m_p.exitCode() == 0; }
    // SIGTERM: the program's own clean end.
    bool stop(int timeoutMs = 10000) {
        if (m_p.state() == QProcess::NotRunning) return true;
        m_p.terminate();
        return waitForEnd(timeoutMs);
    }
    void kill() {
        if (m_p.state() == QProcess::NotRunning) return;
        m_p.kill();
        m_p.waitForFinished(3000);
    }
    const QByteArray& out() {
        m_out += m_p.readAllStandardOutput();
        m_err += m_p.readAllStandardError();
        return m_out;
    }
    QByteArray err() {
        out();
        return m_err;
    }
    QString describe() {
        out();
        return QStringLiteral("%1 stdout:\n%2\nstderr:\n%3")
            .arg(m_name, QString::fromUtf8(m_out), QString::fromUtf8(m_err));
    }

private:
    QString m_name;
    QProcess m_p;
    QByteArray m_out;
    QByteArray m_err;
};

// True once something accepts connections on 127.0.0.1:port.
inline bool waitForPort(int port, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (s.waitForConnected(200)) {
            s.disconnectFromHost();
            return true;
        }
        QThread::msleep(50);
    }
    return false;
}

} // namespace e2e
