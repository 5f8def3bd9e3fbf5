// The voice program started for a test or a benchmark on a copy of the sample management database.
#pragma once

#include "E2eSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace e2e {

class VoiceServer {
public:
    // False with *why set when voice is not built or does not come up.
    bool start(QString* why) {
        const QString bin = binPath("voice");
        const QString sample = QStringLiteral(KORVEL_BIN_DIR "/../share/management/voice.db");
        if (!QFile::exists(bin) || !QFile::exists(sample)) {
            *why = QStringLiteral("build/bin/voice or the sample management database is not built");
            return false;
        }
        const QString db = m_dir.filePath(QStringLiteral("voice.db"));
        QFile::copy(sample, db);
        QFile cfg(m_dir.filePath(QStringLiteral("config.ini")));
        if (!cfg.open(QIODevice::WriteOnly)) return false;
        cfg.write("Driver=SQLite3;Database=" + db.toUtf8());
        cfg.close();
        m_port = freePort();
        m_child.start(bin, {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--headless"),
                            QStringLiteral("--port"), QString::number(m_port)});
        // voice's stdout is block-buffered on a pipe: its port is the sign of life.
        if (!waitForPort(m_port)) {
            *why = m_child.describe();
            return false;
        }
        return true;
    }
    int port() const { return m_port; }
    Child& child() { return m_child; }
    QString connectText(const QString& user, int room = 1) const {
        return user + QStringLiteral("#127.0.0.1#") + QString::number(m_port) + u'#' + QString::number(room);
    }

private:
    QTemporaryDir m_dir;
    Child m_child{QStringLiteral("voice")};
    int m_port = 0;
};

} // namespace e2e
