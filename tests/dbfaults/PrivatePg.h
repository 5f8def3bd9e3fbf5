// A PostgreSQL server of the fault tests' own, which they may stop and restart at will.
#pragma once

#include <QString>
#include <QStringList>

namespace dbfaults {

class PrivatePg {
public:
    // Starts it through scripts/pg-test-server.sh; false (with why) when the server binaries are missing.
    bool start(QString* why);
    // pg_ctl restart, stop and start, each waiting until done.
    bool restart();
    bool stop();
    bool resume();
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
};

} // namespace dbfaults
