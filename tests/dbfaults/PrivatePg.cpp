// The fault tests' own PostgreSQL server.
#include "PrivatePg.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace dbfaults {

namespace {

// Runs a PostgreSQL server through a shell script and pg_ctl, and can stop, restart or hang it on
// demand. start() comes first: it settles the binaries, port and data folder that pgCtl(),
// resume() and shutdown() work from. Port and folder reach the script through its environment, and
// the script answers with a connection text on standard output. freeze() records the process ids
// it signals, and thaw() and thawAfter() wake that same list.
QProcessEnvironment scriptEnvironment(int port, const QString& dir) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KORVEL_PG_PORT"), QString::number(port));
    env.insert(QStringLiteral("KORVEL_PG_DIR"), dir);
    return env;
}

QString script() {
    return QStringLiteral(KORVEL_SOURCE_DIR "/scripts/pg-test-server.sh");
}

} // namespace

bool PrivatePg::start(QString* why) {
    QStringList bins;
    for (const QFileInfo& d :
         QDir(QStringLiteral("/usr/lib/postgresql")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot))
        if (QFileInfo::exists(d.filePath() + QStringLiteral("/bin/pg_ctl")))
            bins << d.filePath() + QStringLiteral("/bin");
    if (bins.isEmpty()) {
        *why = QStringLiteral("PostgreSQL server binaries are not installed");
        return false;
    }
    // Numeric order puts 9.6 before 16, where plain text order would put it after, so the last
    // entry is the highest version installed.
    QCollator numeric;
    numeric.setNumericMode(true);
    std::sort(bins.begin(), bins.end(), numeric);
    // Set before the script runs, so shutdown() still asks the script to stop after a start that
    // failed further down.
    m_bin = bins.last();
    // Never the shared server: this one is stopped and restarted under the tests.
    m_port = qEnvironmentVariableIntValue("KORVEL_DBFAULTS_PG_PORT");
    // Below the kernel's ephemeral range, so no outgoing connection holds it when the server restarts.
    if (m_port <= 0) m_port = 15433;
    // One folder per build tree: two checkouts testing at once must not restart each other's server.
    const QString tree = QString::number(qHash(QStringLiteral(KORVEL_BIN_DIR)), 16);
    m_dir = qEnvironmentVariable("KORVEL_DBFAULTS_PG_DIR", QStringLiteral("/tmp/korvel-pg-dbfaults-") + tree);

    QProcess p;
    p.setProcessEnvironment(scriptEnvironment(m_port, m_dir));
    p.start(QStringLiteral("bash"), {script(), QStringLiteral("start")});
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        *why = QStringLiteral("the test server did not start: ") +
               QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    const QString out = QString::fromLocal8Bit(p.readAllStandardOutput());
    // The output may hold other lines; only what stands between the single quotes is taken.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("KORVEL_TEST_PG='([^']*)'")).match(out);
    if (!m.hasMatch()) {
        *why = QStringLiteral("the test server printed no connection text");
        return false;
    }
    m_odbc = m.captured(1);
    // The script moves to another port when this one is taken; resume() must use the one it chose.
    const QRegularExpressionMatch port = QRegularExpression(QStringLiteral(";Port=(\\d+);")).match(m_odbc);
    // A text with ;Port=15434; in it makes m_port 15434; without such a part the requested port
    // stays.
    if (port.hasMatch()) m_port = port.captured(1).toInt();
    return true;
}

// pg_ctl refuses to run as root, so root goes through runuser as the postgres user. The "--" ends
// runuser's own options, which leaves -D and the rest to pg_ctl.
bool PrivatePg::pgCtl(const QStringList& args) {
    QString program = m_bin + QStringLiteral("/pg_ctl");
    QStringList all = QStringList{QStringLiteral("-D"), m_dir} + args;
    if (::geteuid() == 0) {
        all = QStringList{QStringLiteral("-u"), QStringLiteral("postgres"), QStringLiteral("--"), program} +
              all;
        program = QStringLiteral("runuser");
    }
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    p.start(program, all);
    // The exit code means something only after a normal exit, so a crash counts as failure, as
    // does running past two minutes.
    return p.waitForFinished(120000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Fast mode disconnects clients instead of waiting for them to leave. pg_ctl restart reuses the
// options of the last start, so port and addresses are not repeated here.
bool PrivatePg::restart() {
    return pgCtl({QStringLiteral("-l"), m_dir + QStringLiteral("/server.log"), QStringLiteral("-w"),
                  QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("restart")});
}

bool PrivatePg::stop() {
    return pgCtl(
        {QStringLiteral("-w"), QStringLiteral("-m"), QStringLiteral("fast"), QStringLiteral("stop")});
}

// Unlike a restart, a plain start takes its options from the call, so port, address and socket
// folder are given again. The port must be the one in m_odbc, or connection texts handed out
// earlier would no longer reach the server.
bool PrivatePg::resume() {
    return pgCtl({QStringLiteral("-l"), m_dir + QStringLiteral("/server.log"), QStringLiteral("-w"),
                  QStringLiteral("-o"),
                  QStringLiteral("-c listen_addresses=127.0.0.1 -c port=%1 -c unix_socket_directories=%2")
                      .arg(m_port)
                      .arg(m_dir),
                  QStringLiteral("start")});
}

bool PrivatePg::freeze() {
    QFile pidFile(m_dir + QStringLiteral("/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly)) return false;
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    // An unreadable line parses as 0, and kill() with 0 would stop the caller's own process group.
    if (postmaster <= 0) return false;
    m_frozen = {postmaster};
    // The postmaster first, so that it starts no new child meanwhile.
    ::kill(pid_t(postmaster), SIGSTOP);
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // /proc also lists names such as "sys", which are not processes.
        if (!numeric) continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // A process may end between the listing and this open.
        if (!status.open(QIODevice::ReadOnly)) continue;
        // A line such as "PPid:" followed by a tab and 1234 leaves 1234 after the cut and trim; a
        // match is a direct child of the postmaster.
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("PPid:") && line.mid(5).trimmed().toLongLong() == postmaster) {
                ::kill(pid_t(pid), SIGSTOP);
                m_frozen << pid;
            }
    }
    return true;
}

// Call it after freeze(), since the thread takes a copy of the list as it stands and never touches
// m_frozen. An earlier thread is joined first, because assigning to a joinable std::thread ends
// the program.
void PrivatePg::thawAfter(int ms) {
    if (m_thawer.joinable()) m_thawer.join();
    m_thawer = std::thread([pids = m_frozen, ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        for (qint64 pid : pids)
            ::kill(pid_t(pid), SIGCONT);
    });
}

// Leaves no process stopped, and joins the thread, which must not be joinable when destroyed.
PrivatePg::~PrivatePg() {
    thaw();
}

// Waits out a pending thawAfter(), then signals the list again, which does nothing to a process
// already running. Returns false when nothing was frozen. kill() stands left of "&& ok" so that
// one failure does not skip the remaining processes.
bool PrivatePg::thaw() {
    if (m_thawer.joinable()) m_thawer.join();
    bool ok = !m_frozen.isEmpty();
    for (qint64 pid : m_frozen)
        // A process that ended meanwhile (a backend whose client left) needs nothing.
        ok = (::kill(pid_t(pid), SIGCONT) == 0 || errno == ESRCH) && ok;
    m_frozen.clear();
    return ok;
}

void PrivatePg::shutdown() {
    if (m_bin.isEmpty()) return;
    QProcess p;
    p.setProcessEnvironment(scriptEnvironment(m_port, m_dir));
    p.start(QStringLiteral("bash"), {script(), QStringLiteral("stop")});
    p.waitForFinished(60000);
}

// The separator is added only if missing, so ConnSettings always starts a new attribute; the
// driver runs its statement on connecting.
QString PrivatePg::connectionText(const QString& schema) const {
    QString text = m_odbc;
    if (!text.endsWith(u';')) text += u';';
    return text + QStringLiteral("ConnSettings=set search_path to %1;").arg(schema);
}

} // namespace dbfaults
