// A PostgreSQL server of the fault tests' own, which they may stop and restart at will.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <thread>

namespace dbfaults {

class PrivatePg {
public:
    ~PrivatePg();
    // Starts it through scripts/pg-test-server.sh; false (with why) when the server binaries are missing.
    bool start(QString* why);
    // pg_ctl restart, stop and start, each waiting until done.
    bool restart();
    bool stop();
    bool resume();
    // SIGSTOP to the server and each of its processes, by id (postmaster.pid and its children), and
    // SIGCONT to the same ones: a server that hangs, its sockets still taking bytes.
    bool freeze();
    bool thaw();
    // SIGCONT after ms from a thread of its own: the caller may be the one waiting for the server.
    void thawAfter(int ms);

    // Stops the server for good and removes nothing else.
    void shutdown();

    // ODBC text of the test database with the search path set to schema.
    QString connectionText(const QString& schema) const;
    int port() const { return m_port; }
    QString dataDir() const { return m_dir; }

private:
    bool pgCtl(const QStringList& args);

    QString m_bin;
    QString m_dir;
    int m_port = 0;
    QString m_odbc;
    QList<qint64> m_frozen;
    std::thread m_thawer;
};

} // namespace dbfaults
