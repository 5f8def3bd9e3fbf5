// Installs the build into a temporary prefix and runs both servers from the installed tree.
#include "tests/support/Require.h"
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

namespace {

// Checks an installed tree from the outside. initTestCase fills m_prefix through cmake --install,
// and the later tests read files and start programs below that prefix, so they have nothing to
// work on if that step fails. Programs that end by themselves go through run or a local QProcess,
// while the two servers go through Server, which gathers their output and stops them with SIGTERM.
// The server tests make a program folder under m_work, start the server on a probed port, talk to
// it over TCP and then stop it. In their traced rows the system calls recorded by strace are
// compared with the SystemCallFilter of the matching systemd unit.
const QString kBuildDir = QStringLiteral(KORVEL_BUILD_DIR);
const QString kCmake = QStringLiteral(KORVEL_CMAKE_COMMAND);
const QString kBinDir = QStringLiteral(KORVEL_BIN_DIR);

// The defaults describe a program that never ran. exitCode means something only when finished is
// true, so callers test finished first; after a failed start output holds QProcess's error text
// instead of program output.
struct RunResult {
    int exitCode = -1;
    bool finished = false;
    QByteArray output;
};

// Runs a program to its end and returns what it wrote, with stderr merged into stdout so that a
// failed check can print both in order. A program that cannot start gives finished=false and
// exitCode=-1 after at most 10 seconds.
RunResult run(const QString& program, const QStringList& args, int timeoutMs = 60000) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    RunResult r;
    if (!p.waitForStarted(10000)) {
        r.output = p.errorString().toUtf8();
        return r;
    }
    // finished is false for a timeout as well as for a crash. After a timeout the process is
    // killed, and the second wait reaps it and lets its last output arrive before readAll; for a
    // process that has already ended that wait returns at once.
    r.finished = p.waitForFinished(timeoutMs) && p.exitStatus() == QProcess::NormalExit;
    if (!r.finished) p.kill();
    p.waitForFinished(5000);
    r.exitCode = p.exitCode();
    r.output = p.readAll();
    return r;
}

// Declared ahead of its definition because Server::serverPid needs it to read /proc.
QByteArray readFile(const QString& path);

// roomhost keeps ports in 16 signed bits, so its ports come from below the kernel's ephemeral range.
quint16 freePort(quint16 low, quint16 high) {
    // bounded leaves out its upper limit, hence high + 1; working in int keeps that sum from
    // wrapping at 65535. Listening on any address proves the port free, but the probe gives it up
    // on return, so another process can still take it and callers must be ready to try again. 0
    // means that 200 draws found nothing.
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(int(low), int(high) + 1));
        QTcpServer probe;
        if (probe.listen(QHostAddress::Any, port)) return port;
    }
    return 0;
}

// Asking for port 0 lets the kernel choose. As in freePort, the port is released on return, so it
// is likely but not certain to be free when the server binds it; 0 means that not even the probe
// could listen.
quint16 ephemeralPort() {
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
    return probe.serverPort();
}

// A server started from the installed tree; its stdout is collected as it comes.
// With a trace file it runs under strace, which hands on the server's exit status.
class Server {
public:
    // Starts the program without waiting for it, so callers check started() before anything else.
    // Under strace, -f follows threads and child processes, and -o sends the trace to a file,
    // which keeps it out of the server's own stderr.
    Server(const QString& program, const QStringList& args, const QString& traceFile) {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_traced = !traceFile.isEmpty();
        if (m_traced)
            m_process.start(QStringLiteral("strace"), QStringList{QStringLiteral("-f"), QStringLiteral("-qq"),
                                                                  QStringLiteral("-o"), traceFile, program} +
                                                          args);
        else
            m_process.start(program, args);
    }
    // A failed QVERIFY returns from the test at once, and a retry leaves the loop body with
    // continue. In both cases the process is killed and reaped here, so it does not outlive the
    // attempt that started it.
    ~Server() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    bool started() { return m_process.waitForStarted(10000); }
    bool running() const { return m_process.state() == QProcess::Running; }

    // Waits until stdout holds text, the process ends, or the time is up.
    bool waitForOutput(const QString& text, int timeoutMs = 10000) {
        // Searches everything printed since the start, not just new output, so a text that has
        // already appeared matches at once. Waiting in slices of 100 ms lets the loop notice an
        // ended process or the time limit soon after it happens.
        QElapsedTimer clock;
        clock.start();
        while (!stdoutText().contains(text)) {
            if (m_process.state() != QProcess::Running || clock.elapsed() > timeoutMs) return false;
            m_process.waitForReadyRead(100);
        }
        return true;
    }
    // Reading drains QProcess's buffer, so the bytes are kept in m_out for later searches. The
    // whole of m_out is decoded on each call because a read can end in the middle of a multi-byte
    // UTF-8 character, and the server messages searched for are Chinese.
    QString stdoutText() {
        m_out += m_process.readAllStandardOutput();
        return QString::fromUtf8(m_out);
    }
    // Made for failure messages: stdout first, then stderr under its own heading, both complete
    // since the start.
    QString allOutput() {
        m_err += m_process.readAllStandardError();
        return stdoutText() + QStringLiteral("\n[stderr]\n") + QString::fromUtf8(m_err);
    }
    // SIGTERM ends a server cleanly: it must exit by itself with status 0.
    bool terminate(int* status) {
        // The signal goes to the server itself, not to strace, which then ends with the server's
        // status. A true result says that the process ended within 15 seconds; whether it ended
        // well is in *status, where -1 stands for a crash.
        const qint64 pid = serverPid();
        // A pid of 0 or below must not reach kill: 0 would signal the test's own process group,
        // and -1 every process the user may signal.
        if (pid <= 0) return false;
        ::kill(pid_t(pid), SIGTERM);
        if (!m_process.waitForFinished(15000)) return false;
        *status = m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
        return true;
    }

private:
    // Gives the pid of the server proper, which under strace is not the process that QProcess
    // started.
    qint64 serverPid() const {
        const qint64 own = m_process.processId();
        if (!m_traced) return own;
        // strace's one child is the server.
        const QByteArray children = readFile(QStringLiteral("/proc/%1/task/%1/children").arg(own)).trimmed();
        // The kernel lists child pids separated by spaces, so "4711 " is trimmed to "4711" and
        // gives 4711. An empty list or an unreadable file gives 0, which terminate takes as no
        // server.
        return children.split(' ').value(0).toLongLong();
    }

    // Set once in the constructor; tells serverPid whether processId() belongs to the server or to
    // strace.
    bool m_traced = false;
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// Sends request and reads until the reply holds `expected`, the peer closes, or the time is up.
QByteArray exchange(quint16 port, const QByteArray& request, const QByteArray& expected,
                    int timeoutMs = 5000) {
    // An empty result can mean no connection or no answer. On a timeout or an early close the
    // caller gets whatever had arrived, so callers have to check the content themselves.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(timeoutMs)) return {};
    s.write(request);
    s.waitForBytesWritten(timeoutMs);
    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    // waitForReadyRead returns false both when its 200 ms pass and when the peer closes; the
    // socket state tells the two apart, so a slow server is waited for and a closed connection
    // ends the loop. The read after the loop picks up bytes that arrived along with the close.
    while (!reply.contains(expected) && clock.elapsed() < timeoutMs) {
        if (s.waitForReadyRead(200))
            reply += s.readAll();
        else if (s.state() != QAbstractSocket::ConnectedState)
            break;
    }
    reply += s.readAll();
    return reply;
}

// Directories usually carry the execute bit too, so isFile is needed besides isExecutable.
bool isExecutableFile(const QString& path) {
    const QFileInfo fi(path);
    return fi.isFile() && fi.isExecutable();
}

// A missing or unreadable file looks the same as an empty one, so callers for which that matters
// check for emptiness.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces existing content. A write that takes fewer bytes than given counts as a failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Replaces the value of `key=` lines of an INI text in place, leaving every other byte (GBK text) as it is.
QByteArray withIniValue(QByteArray ini, const QByteArray& key, const QByteArray& value) {
    // Splitting at line feeds leaves a carriage return at the end of each CRLF line, and it is put
    // back after the new value: with key "Port" and value "20500", "Port=80\r" becomes
    // "Port=20500\r". The key must start the line, so "Port" leaves "Dataport=" alone. Matching
    // lines in all sections change, and a missing key is not added.
    QList<QByteArray> lines = ini.split('\n');
    for (QByteArray& line : lines)
        if (line.startsWith(key + '=')) line = key + '=' + value + (line.endsWith('\r') ? "\r" : "");
    return lines.join('\n');
}

// The value of the first `Key=` line of a desktop entry or unit.
QString keyValue(const QString& text, const QString& key) {
    // With the multiline option ^ and $ match at line ends, so the key must begin a line and be
    // followed directly by "=": "Restart" does not match "RestartSec=5". A missing key and an
    // empty value both give an empty string, and trimming also removes a carriage return.
    const QRegularExpression re(QStringLiteral("^%1=(.*)$").arg(QRegularExpression::escape(key)),
                                QRegularExpression::MultilineOption);
    const auto m = re.match(text);
    return m.hasMatch() ? m.captured(1).trimmed() : QString();
}

} // namespace

// Holds the one installation shared by all tests. Qt Test runs initTestCase first and skips the
// tests if it fails; a slot ending in _data supplies the rows for the slot of the same name. Tests
// put their own files under m_work and leave the tree in m_prefix as installed.
class TestInstall : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void installedFiles_data();
    void installedFiles();
    void programsFindTheirLibraries();
    void placeholdersFilled_data();
    void placeholdersFilled();
    void setupFolderKeepsAnExistingSetUp_data();
    void setupFolderKeepsAnExistingSetUp();
    void exampleDatabaseHasRoomsButNoUsers();
    void consoleUsesTheUsersFolder();
    void clientLauncherPassesSettings_data();
    void clientLauncherPassesSettings();
    void roomhostFromInstalledTree_data();
    void roomhostFromInstalledTree();
    void voiceFromInstalledTree_data();
    void voiceFromInstalledTree();
    void unitFilesVerify_data();
    void unitFilesVerify();
    void desktopEntries_data();
    void desktopEntries();

private:
    // Gives the path in the same spelling that was passed to cmake as --prefix, which is why
    // placeholdersFilled can search for it as plain text in the installed files.
    QString installed(const QString& relative) const { return m_prefix.filePath(relative); }
    // A fresh program folder made by the installed helper from the installed examples.
    QString setUpFolder(const QString& program, const QString& traceFile);
    // Empty when the row runs untraced, or a trace file; skips the row when tracing is not possible.
    bool traceFileForRow(QString* traceFile);
    // Every system call in the traces must pass the unit's SystemCallFilter=, or systemd would kill it.
    void checkCallsAllowedByUnit(const QString& unit, const QStringList& traceFiles);

    QTemporaryDir m_prefix;
    // Parent of the program folders, settings folders and trace files. The tests share it, so
    // names in it must differ between tests and rows, by an XXXXXX template or by the row's name.
    QTemporaryDir m_work;
};

void TestInstall::initTestCase() {
    QVERIFY(m_prefix.isValid());
    QVERIFY(m_work.isValid());
    // CMake writes cmake_install.cmake when it generates a build tree. Checking for it first makes
    // a wrong build folder fail with its path instead of with an error from the install step.
    QVERIFY2(QFileInfo::exists(kBuildDir + QStringLiteral("/cmake_install.cmake")), qPrintable(kBuildDir));
    const RunResult r =
        run(kCmake, {QStringLiteral("--install"), kBuildDir, QStringLiteral("--prefix"), m_prefix.path()},
            180000);
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
}

void TestInstall::installedFiles_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("executable");
    const QStringList programs{QStringLiteral("bin/roomhost"), QStringLiteral("bin/voice"),
                               QStringLiteral("bin/korvel-setup-folder"),
                               QStringLiteral("bin/korvel-console"), QStringLiteral("bin/korvel-client")};
    for (const QString& p : programs)
        QTest::newRow(qPrintable(p)) << p << true;
    // Whatever else the build made that belongs to an install: controls, hosts, the voice client.
    for (const QString& name :
         {QStringLiteral("korvel_palcast_host"), QStringLiteral("palcast_host"), QStringLiteral("roomvoice")})
        if (QFileInfo::exists(kBinDir + u'/' + name))
            QTest::newRow(qPrintable(QStringLiteral("bin/") + name)) << QStringLiteral("bin/") + name << true;
    // These rows depend on what lies in the build tree, not on the installed tree: a library that
    // was built but left out of the install fails its row instead of silently losing it. A name
    // that was not built gets no row.
    for (const QString& name : {QStringLiteral("libKorvel_Palcast.so"), QStringLiteral("libpalcast.so")})
        if (QFileInfo::exists(kBinDir + u'/' + name))
            QTest::newRow(qPrintable(QStringLiteral("lib/") + name))
                << QStringLiteral("lib/") + name << false;
    // These paths get a row whatever was built, so one missing file fails its own row and leaves
    // the others to be checked. The false in the row means that the execute bit is not looked at,
    // not that it must be absent.
    const QStringList data{
        QStringLiteral("share/korvel/Web/index.htm"),
        QStringLiteral("share/korvel/Web/room.htm"),
        QStringLiteral("share/korvel/Web/main.htm"),
        QStringLiteral("share/korvel/Web/images/area.jpg"),
        QStringLiteral("share/korvel/sql/catalogue/schema.sql"),
        QStringLiteral("share/korvel/sql/management/schema.sqlite.sql"),
        QStringLiteral("share/korvel/sql/management/schema.pg.sql"),
        QStringLiteral("share/korvel/examples/roomhost/config.ini"),
        QStringLiteral("share/korvel/examples/roomhost/DataBase/Web.mdb"),
        QStringLiteral("share/korvel/examples/roomhost/Web/index.htm"),
        QStringLiteral("share/korvel/examples/voice/voice.db"),
        QStringLiteral("share/korvel/examples/voice-config/config.ini.sqlite"),
        QStringLiteral("share/korvel/examples/voice-config/config.ini.postgresql"),
        QStringLiteral("share/korvel/examples/voice-config/config.ini.freetds"),
        QStringLiteral("share/doc/korvel/operators.md"),
        QStringLiteral("lib/systemd/system/korvel-roomhost.service"),
        QStringLiteral("lib/systemd/system/korvel-voice.service"),
        QStringLiteral("share/applications/korvel-roomhost.desktop"),
        QStringLiteral("share/applications/korvel-voice.desktop"),
        QStringLiteral("share/applications/korvel-palcast-host.desktop"),
        QStringLiteral("share/applications/palcast-host.desktop"),
        QStringLiteral("share/icons/hicolor/scalable/apps/korvel-roomhost.svg"),
        QStringLiteral("share/icons/hicolor/48x48/apps/korvel-voice.png"),
    };
    for (const QString& p : data)
        QTest::newRow(qPrintable(p)) << p << false;
}

void TestInstall::installedFiles() {
    QFETCH(QString, path);
    QFETCH(bool, executable);
    const QFileInfo fi(installed(path));
    QVERIFY2(fi.isFile(), qPrintable(fi.filePath()));
    QVERIFY(fi.size() > 0);
    if (executable) QVERIFY(fi.isExecutable());
}

void TestInstall::programsFindTheirLibraries() {
    // The build-tree RPATH ($ORIGIN) must have been rewritten, or a program would miss lib/.
    const QString ldd = QStandardPaths::findExecutable(QStringLiteral("ldd"));
    KORVEL_REQUIRE(!ldd.isEmpty(), "ldd is not available");
    QStringList checked;
    for (const QString& name : {QStringLiteral("korvel_palcast_host"), QStringLiteral("palcast_host")}) {
        const QString program = installed(QStringLiteral("bin/") + name);
        // A host program may be missing from the build, and then it is passed over. checked
        // records those that were examined, so that a run which examined none does not pass
        // unnoticed.
        if (!QFileInfo::exists(program)) continue;
        const RunResult r = run(ldd, {program});
        QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
        QVERIFY2(!r.output.contains("not found"), r.output.constData());
        // Every control library it needs comes from the prefix, not from the build tree.
        int found = 0;
        for (const QByteArray& line : r.output.split('\n')) {
            if (!line.contains("libKorvel_Palcast") && !line.contains("libpalcast")) continue;
            // Cuts the path out of a line of ldd output: "libpalcast.so =>
            // /tmp/p/lib/libpalcast.so (0x7f...)" gives "/tmp/p/lib/libpalcast.so", from behind
            // the arrow up to the next space.
            const QByteArray resolved = line.mid(line.indexOf("=> ") + 3).split(' ').value(0);
            // Both sides are made canonical before the comparison, because the temporary folder
            // may be reached through a symbolic link and a plain comparison of the two spellings
            // would then fail. A path that does not exist becomes empty and fails too.
            const QString library = QFileInfo(QFile::decodeName(resolved)).canonicalFilePath();
            QVERIFY2(
                library.startsWith(QFileInfo(m_prefix.path()).canonicalFilePath() + QStringLiteral("/lib/")),
                line.constData());
            ++found;
        }
        // Without this the test would pass for a program whose ldd output names no control
        // library, as the loop above would have had nothing to compare.
        QVERIFY2(found > 0, r.output.constData());
        checked << name;
    }
    KORVEL_REQUIRE(!checked.isEmpty(), "no host program was built");
}

void TestInstall::placeholdersFilled_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("program"); // a program the file must name by its installed path
    QTest::newRow("roomhost unit") << QStringLiteral("lib/systemd/system/korvel-roomhost.service")
                                   << QStringLiteral("bin/roomhost");
    QTest::newRow("voice unit") << QStringLiteral("lib/systemd/system/korvel-voice.service")
                                << QStringLiteral("bin/voice");
    QTest::newRow("roomhost entry") << QStringLiteral("share/applications/korvel-roomhost.desktop")
                                    << QStringLiteral("bin/korvel-console");
    QTest::newRow("palcast entry") << QStringLiteral("share/applications/palcast-host.desktop")
                                   << QStringLiteral("bin/korvel-client");
}

void TestInstall::placeholdersFilled() {
    QFETCH(QString, path);
    QFETCH(QString, program);
    const QString text = QString::fromUtf8(readFile(installed(path)));
    QVERIFY(!text.isEmpty());
    static const QRegularExpression placeholder(QStringLiteral("@[A-Z]+@"));
    QVERIFY2(!text.contains(placeholder), qPrintable(text));
    // The full path below the temporary prefix has to appear, so a file that was filled with some
    // other prefix fails even though no placeholder is left in it.
    QVERIFY2(text.contains(installed(program)), qPrintable(text));
}

void TestInstall::setupFolderKeepsAnExistingSetUp_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("present");   // the file that makes a folder count as set up
    QTest::addColumn<QString>("notCopied"); // an example file that must then stay out
    QTest::newRow("roomhost config.ini") << "roomhost"
                                         << "config.ini"
                                         << "DataBase/Web.mdb";
    QTest::newRow("voice config.ini") << "voice"
                                      << "config.ini"
                                      << "voice.db";
    QTest::newRow("voice voice.db") << "voice"
                                    << "voice.db"
                                    << "config.ini";
}

void TestInstall::setupFolderKeepsAnExistingSetUp() {
    QFETCH(QString, program);
    QFETCH(QString, present);
    QFETCH(QString, notCopied);
    QTemporaryDir folder(m_work.filePath(QStringLiteral("keep-XXXXXX")));
    QVERIFY(folder.isValid());
    // The content is neither a valid config.ini nor a database, so the helper has to go by the
    // file's presence alone. Comparing the bytes afterwards shows that the file was not rewritten.
    const QByteArray mine = "an operator's own file\n";
    QVERIFY(writeFile(folder.filePath(present), mine));
    const RunResult r = run(installed(QStringLiteral("bin/korvel-setup-folder")), {program, folder.path()});
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    QCOMPARE(readFile(folder.filePath(present)), mine);
    QVERIFY(!QFileInfo::exists(folder.filePath(notCopied)));
    // Leaving an existing folder alone is a normal outcome: status 0 and not a word on stdout or
    // stderr.
    QVERIFY2(r.output.isEmpty(), r.output.constData());

    const RunResult wrong =
        run(installed(QStringLiteral("bin/korvel-setup-folder")), {QStringLiteral("other"), folder.path()});
    QVERIFY(wrong.finished);
    // A program name the helper does not know is an error with status 2, even though the folder
    // given with it exists.
    QCOMPARE(wrong.exitCode, 2);
}

void TestInstall::exampleDatabaseHasRoomsButNoUsers() {
    // Services start from this file: demo users with known passwords must not come along.
    {
        // The inner block matters: the query and the database handle must be gone before
        // removeDatabase, or Qt warns that the connection is still in use. The connection has a
        // name of its own and so leaves the default one alone.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("example"));
        db.setDatabaseName(installed(QStringLiteral("share/korvel/examples/voice/voice.db")));
        // SQLite would otherwise create a missing file and fail later on a missing table.
        // Read-only, a missing example fails at open, and the installed file stays unchanged for
        // the tests that follow.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        QVERIFY(db.open());
        QSqlQuery q(db);
        // The four subqueries give a single row with users, rooms, active entries and commands in
        // columns 0 to 3; of these only the rooms may be above zero.
        QVERIFY(q.exec(QStringLiteral("select (select count(*) from user_info), (select count(*) from room), "
                                      "(select count(*) from active), (select count(*) from cmd)")));
        QVERIFY(q.next());
        QCOMPARE(q.value(0).toInt(), 0);
        QVERIFY(q.value(1).toInt() > 0);
        QCOMPARE(q.value(2).toInt(), 0);
        QCOMPARE(q.value(3).toInt(), 0);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("example"));
}

void TestInstall::consoleUsesTheUsersFolder() {
    // A folder already set up is used as it is: its broken port reaches roomhost, nothing is copied over it.
    QTemporaryDir data(m_work.filePath(QStringLiteral("data-XXXXXX")));
    QVERIFY(data.isValid());
    const QString folder = data.filePath(QStringLiteral("korvel/roomhost"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("/config.ini"), "[Web]\r\nPort=abc\r\n"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Points the launcher at the test's folder, so the data of the user running the tests is not
    // touched. KORVEL_FOLDER is removed so that a value from that user's environment cannot reach
    // the launcher.
    env.insert(QStringLiteral("XDG_DATA_HOME"), data.path());
    env.remove(QStringLiteral("KORVEL_FOLDER"));
    p.setProcessEnvironment(env);
    p.start(installed(QStringLiteral("bin/korvel-console")),
            {QStringLiteral("roomhost"), QStringLiteral("--headless")});
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/DataBase")));
    // Start-up stops at the catalogue, which this folder lacks, and names the file it looked for.
    QVERIFY2(err.contains(folder + QStringLiteral("/DataBase/Web.mdb")), qPrintable(err));
}

void TestInstall::clientLauncherPassesSettings_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QString>("expected"); // on the host's stderr
    // The rows use settings that make the host stop with an error, and the message shows which
    // setting reached it. In the option row a comment and an empty line stand in between and must
    // not disturb the result; in the last row both places name a backend, and the message must
    // quote "given", not "fromfile".
    QTest::newRow("text from the file")
        << QStringList{} << QByteArray("someone#host\n") << QStringLiteral("error 9: Subscript out of range");
    QTest::newRow("option from the file")
        << QStringList{} << QByteArray("a#b#1#1\n# a comment\n\n--audio=fromfile\n")
        << QStringLiteral("unknown audio backend \"fromfile\"");
    QTest::newRow("command line wins")
        << QStringList{QStringLiteral("--audio=given")} << QByteArray("a#b#1#1\n--audio=fromfile\n")
        << QStringLiteral("unknown audio backend \"given\"");
}

void TestInstall::clientLauncherPassesSettings() {
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, settings);
    QFETCH(QString, expected);
    if (!QFileInfo::exists(installed(QStringLiteral("bin/korvel_palcast_host"))))
        KORVEL_REQUIRE(false, "korvel_palcast_host was not built");
    QTemporaryDir config(m_work.filePath(QStringLiteral("config-XXXXXX")));
    QVERIFY(config.isValid());
    QVERIFY(QDir().mkpath(config.filePath(QStringLiteral("korvel"))));
    // The launcher is started with the program's name as its first argument, and the settings file
    // is that name plus .conf in the korvel folder below XDG_CONFIG_HOME.
    QVERIFY(writeFile(config.filePath(QStringLiteral("korvel/korvel_palcast_host.conf")), settings));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    // The offscreen platform lets Qt start without a display, so the host gets far enough to judge
    // its arguments.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(installed(QStringLiteral("bin/korvel-client")),
            QStringList{QStringLiteral("korvel_palcast_host")} + arguments);
    QVERIFY(p.waitForFinished(30000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    QCOMPARE(p.exitCode(), 2);
    QVERIFY2(err.contains(expected), qPrintable(err));
}

// Returns the folder's path, or an empty string after logging the helper's output. The row's name
// becomes part of the path, so "plain" gives roomhost-folder-plain: the helper leaves a folder
// that is already set up as it is, and a second row must not get the first one's changed files.
QString TestInstall::setUpFolder(const QString& program, const QString& traceFile) {
    const QString folder = m_work.filePath(program + QStringLiteral("-folder-") +
                                           QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'-'));
    const QString helper = installed(QStringLiteral("bin/korvel-setup-folder"));
    // The helper can be traced as well, into a file of its own, because its system calls are held
    // against the unit's filter together with the server's.
    const RunResult r = traceFile.isEmpty() ? run(helper, {program, folder})
                                            : run(QStringLiteral("strace"),
                                                  {QStringLiteral("-f"), QStringLiteral("-qq"),
                                                   QStringLiteral("-o"), traceFile, helper, program, folder});
    if (!r.finished || r.exitCode != 0) {
        qWarning("%s", r.output.constData());
        return {};
    }
    return folder;
}

bool TestInstall::traceFileForRow(QString* traceFile) {
    // QFETCH reads the row of the test now running, so a test that calls this needs a bool column
    // named "traced" in its data. False is returned just when the row asks for a trace and strace
    // or systemd-analyze is missing; an untraced row gives true and an empty name.
    QFETCH(bool, traced);
    traceFile->clear();
    if (!traced) return true;
    if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty() ||
        QStandardPaths::findExecutable(QStringLiteral("systemd-analyze")).isEmpty())
        return false;
    *traceFile =
        m_work.filePath(QString::fromLatin1(QTest::currentTestFunction()) + QStringLiteral(".trace"));
    return true;
}

// Expands the unit's filter into single call names, collects the names used in the traces and
// reports those the filter lacks. A failed check here returns from this method alone, which is
// enough because both callers return right after it.
void TestInstall::checkCallsAllowedByUnit(const QString& unit, const QStringList& traceFiles) {
    const QString unitText =
        QString::fromUtf8(readFile(installed(QStringLiteral("lib/systemd/system/") + unit)));
    // Reads the first SystemCallFilter= line and takes it as a list of what is allowed. An entry
    // starting with "~", which for systemd turns the list into a deny list, has no special
    // handling here.
    const QStringList filter =
        keyValue(unitText, QStringLiteral("SystemCallFilter")).split(u' ', Qt::SkipEmptyParts);
    QVERIFY(!filter.isEmpty());

    // systemd-analyze lists each set: "@name", then its calls and nested sets, indented.
    const RunResult sets = run(QStringLiteral("systemd-analyze"), {QStringLiteral("syscall-filter")});
    QVERIFY2(sets.finished && sets.exitCode == 0, sets.output.constData());
    QHash<QString, QStringList> members;
    QString current;
    for (const QByteArray& raw : sets.output.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const QString item = line.trimmed();
        if (item.isEmpty() || item.startsWith(u'#')) continue;
        // A line without indentation opens a set, and the indented ones after it are its members.
        // From "@basic-io" followed by "    read", members["@basic-io"] gets "read". Lines
        // starting with "#" once trimmed are descriptions and were passed over above.
        if (!line.startsWith(u' '))
            current = item;
        else if (!current.isEmpty())
            members[current] << item;
    }
    QSet<QString> allowed;
    QStringList pending = filter;
    QSet<QString> seen;
    // Sets can contain other sets, so they are expanded until nothing is pending. With "@a"
    // holding "read" and "@b", "@b" goes back on the list and "read" becomes allowed. seen keeps a
    // set reached twice, or through a cycle, from being expanded again, and a set unknown to this
    // systemd fails the test.
    while (!pending.isEmpty()) {
        const QString item = pending.takeLast();
        if (!item.startsWith(u'@'))
            allowed.insert(item);
        else if (!seen.contains(item)) {
            seen.insert(item);
            QVERIFY2(members.contains(item), qPrintable(item));
            pending += members.value(item);
        }
    }

    // With -f a trace line starts with a pid. "1234 openat(..." gives openat, and "1234 <... read
    // resumed>" gives read, the second half of a call that another thread interrupted. Signal and
    // exit lines begin with "---" or "+++" after the pid and do not match.
    static const QRegularExpression call(QStringLiteral("^\\d+\\s+(?:<\\.\\.\\. )?([a-z0-9_]+)[( ]"));
    QSet<QString> used;
    for (const QString& file : traceFiles) {
        const QByteArray trace = readFile(file);
        QVERIFY2(!trace.isEmpty(), qPrintable(file));
        for (const QByteArray& raw : trace.split('\n')) {
            const auto m = call.match(QString::fromUtf8(raw));
            if (m.hasMatch()) used.insert(m.captured(1));
        }
    }
    // A server that got as far as listening has called bind. Without that name the traces stopped
    // too early or were not understood, and an empty list of refusals would prove nothing.
    QVERIFY(used.contains(QStringLiteral("bind")));
    QStringList refused;
    for (const QString& name : used)
        if (!allowed.contains(name)) refused << name;
    // QSet has no fixed order; sorting keeps the message the same from run to run.
    refused.sort();
    QVERIFY2(refused.isEmpty(), qPrintable(refused.join(u' ')));
}

void TestInstall::roomhostFromInstalledTree_data() {
    QTest::addColumn<bool>("traced");
    QTest::newRow("plain") << false;
    QTest::newRow("under the unit's system call filter") << true;
}

void TestInstall::roomhostFromInstalledTree() {
    QString trace;
    KORVEL_REQUIRE(traceFileForRow(&trace), "strace or systemd-analyze is not available");
    const QString setupTrace = trace.isEmpty() ? QString() : trace + QStringLiteral(".setup");
    const QString folder = setUpFolder(QStringLiteral("roomhost"), setupTrace);
    QVERIFY(!folder.isEmpty());
    QVERIFY(QFileInfo(folder + QStringLiteral("/DataBase/Web.mdb")).isFile());
    QVERIFY(QFileInfo(folder + QStringLiteral("/Web/main.htm")).isFile());
    // Read once, before the loop: each attempt starts from the example's text again and puts in
    // its own ports.
    const QByteArray example = readFile(folder + QStringLiteral("/config.ini"));
    QVERIFY(example.contains("[Web]"));

    // A port taken between the probe and the start is reported in the log; then try other ports.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        const quint16 webPort = freePort(20000, 32767);
        // The two ports are drawn independently, so they can be equal; the loop draws again until
        // they differ, since the server needs both at once.
        quint16 voicePort = freePort(20000, 32767);
        while (voicePort == webPort)
            voicePort = freePort(20000, 32767);
        QVERIFY(webPort && voicePort);
        QByteArray ini = withIniValue(example, "Port", QByteArray::number(webPort));
        ini = withIniValue(ini, "Dataport", QByteArray::number(voicePort));
        ini = withIniValue(ini, "DataHostIP", "127.0.0.1");
        QVERIFY(writeFile(folder + QStringLiteral("/config.ini"), ini));

        Server roomhost(installed(QStringLiteral("bin/roomhost")),
                        {QStringLiteral("--headless"), QStringLiteral("--dir"), folder}, trace);
        QVERIFY(roomhost.started());
        const bool listening = roomhost.waitForOutput(QStringLiteral("服务已启动"));
        // A server that is still running but has not printed its start line is taken to have lost
        // a port, and the next attempt draws new ones. One that has ended is not retried: the
        // check below fails with its output, as it does after the third attempt.
        if (!listening && roomhost.running() && attempt < 3) continue;
        QVERIFY2(listening, qPrintable(roomhost.allOutput()));

        // The room page comes from the installed web root, filled from the installed catalogue and the
        // folder's config.ini.
        const QByteArray page = exchange(webPort, "GET /main.htm?id=1 HTTP/1.0\r\n\r\n", "</html>");
        QVERIFY2(page.startsWith("HTTP/1.1 200 OK\r\n"), page.constData());
        QVERIFY2(page.contains("<td>" + QByteArray::number(voicePort) + "</td>"), page.constData());
        QVERIFY2(page.contains("<td>127.0.0.1</td>"), page.constData());

        // This goes to the other port, the one written as Dataport: a join request for room 1 must
        // be answered with a line that starts with "#user".
        const QByteArray joined = exchange(voicePort, "#room1", "\r\n");
        QVERIFY2(joined.startsWith("#user"), joined.constData());

        int status = -1;
        // The server has to end before the traces are read, because strace is still writing its
        // file until then.
        QVERIFY2(roomhost.terminate(&status), qPrintable(roomhost.allOutput()));
        QCOMPARE(status, 0);
        if (!trace.isEmpty())
            checkCallsAllowedByUnit(QStringLiteral("korvel-roomhost.service"), {setupTrace, trace});
        return;
    }
}

void TestInstall::voiceFromInstalledTree_data() {
    // Columns and rows are added to the table of the test being prepared, so calling the other
    // function gives this test the same two rows.
    roomhostFromInstalledTree_data();
}

void TestInstall::voiceFromInstalledTree() {
    QString trace;
    KORVEL_REQUIRE(traceFileForRow(&trace), "strace or systemd-analyze is not available");
    const QString setupTrace = trace.isEmpty() ? QString() : trace + QStringLiteral(".setup");
    const QString folder = setUpFolder(QStringLiteral("voice"), setupTrace);
    QVERIFY(!folder.isEmpty());
    // The example folder has no config.ini: voice falls back to voice.db of its folder.
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/config.ini")));
    QVERIFY(QFileInfo(folder + QStringLiteral("/voice.db")).isFile());

    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The system may choose the port here, as it is handed over on the command line; the
        // 16-bit signed limit that restricts roomhost's ports does not apply.
        const quint16 port = ephemeralPort();
        QVERIFY(port);
        Server voice(installed(QStringLiteral("bin/voice")),
                     {QStringLiteral("--headless"), QStringLiteral("--dir"), folder, QStringLiteral("--port"),
                      QString::number(port)},
                     trace);
        QVERIFY(voice.started());
        QVERIFY2(voice.waitForOutput(QStringLiteral("服务已启动")), qPrintable(voice.allOutput()));

        // voice logs the start just before it listens, so a refusal right after the line is retried.
        QTcpSocket client;
        bool connected = false;
        QElapsedTimer connecting;
        connecting.start();
        // Ends on a connection, after 5 seconds, or when the log says that listening failed. A
        // refused connection alone does not count as a failure, since the listener may open a
        // moment after the start line.
        while (!connected && connecting.elapsed() < 5000 &&
               !voice.stdoutText().contains(QStringLiteral("监听失败"))) {
            // Puts the socket back to unconnected, since connectToHost needs it in that state
            // after a failed or unfinished attempt.
            client.abort();
            client.connectToHost(QHostAddress::LocalHost, port);
            connected = client.waitForConnected(2000);
            // Besides spacing out the attempts, this runs the event loop, which lets new server
            // output reach the QProcess so that the loop condition can see a listening failure.
            if (!connected) QTest::qWait(50);
        }
        // Just a port lost to another process earns a new attempt; if the log shows no listening
        // failure, the next check fails with the server's output.
        if (!connected && attempt < 3 && voice.stdoutText().contains(QStringLiteral("监听失败"))) continue;
        QVERIFY2(client.state() == QAbstractSocket::ConnectedState, qPrintable(voice.allOutput()));

        // One command per write: the server tells commands apart by the size of each read.
        client.write("#USERLOGIN#installcheck#127.0.0.1#40000#1");
        QVERIFY(client.waitForBytesWritten(5000));
        // Waiting for the log line about entering the chat room makes sure that the login has been
        // read before the next command is sent; otherwise both could arrive in one read and be
        // taken for one command.
        QVERIFY2(voice.waitForOutput(QStringLiteral("进入聊天室")), qPrintable(voice.allOutput()));
        client.write("#TALKREQUEST#");
        QVERIFY(client.waitForBytesWritten(5000));
        QByteArray reply;
        QElapsedTimer clock;
        clock.start();
        while (!reply.contains("#TALK#") && clock.elapsed() < 5000)
            if (client.waitForReadyRead(200)) reply += client.readAll();
        // The comparison is exact, so anything the server sent before or after "#TALK#" in these
        // reads fails the test.
        QCOMPARE(reply, QByteArray("#TALK#"));

        // The login went into the folder's own copy of the database.
        {
            QSqlDatabase db =
                QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("installcheck"));
            db.setDatabaseName(folder + QStringLiteral("/voice.db"));
            // The server is still running and may hold a lock on the file; the timeout makes
            // SQLite wait up to 5 seconds for it instead of failing at once. Read-only keeps the
            // check from changing the server's data.
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec(QStringLiteral("select roomid from active where name='installcheck'")));
            QVERIFY(q.next());
            // The room is the last field of the login command, so "...#40000#1" has to be stored
            // as room 1. The query runs while the client is still connected.
            QCOMPARE(q.value(0).toString(), QStringLiteral("1"));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("installcheck"));
        client.abort();

        int status = -1;
        QVERIFY2(voice.terminate(&status), qPrintable(voice.allOutput()));
        QCOMPARE(status, 0);
        if (!trace.isEmpty())
            checkCallsAllowedByUnit(QStringLiteral("korvel-voice.service"), {setupTrace, trace});
        return;
    }
}

void TestInstall::unitFilesVerify_data() {
    QTest::addColumn<QString>("unit");
    // Whether a listener that cannot be had ends the program, so that the restart below applies.
    QTest::addColumn<bool>("exitsOnListenFailure");
    QTest::newRow("roomhost") << QStringLiteral("korvel-roomhost.service") << true;
    QTest::newRow("voice") << QStringLiteral("korvel-voice.service") << true;
}

void TestInstall::unitFilesVerify() {
    QFETCH(QString, unit);
    QFETCH(bool, exitsOnListenFailure);
    const QString path = installed(QStringLiteral("lib/systemd/system/") + unit);
    const QString text = QString::fromUtf8(readFile(path));
    // What the unit must hold whether or not systemd is here to check it.
    QCOMPARE(keyValue(text, QStringLiteral("Restart")), QStringLiteral("on-failure"));
    QCOMPARE(keyValue(text, QStringLiteral("AmbientCapabilities")), QStringLiteral("CAP_NET_BIND_SERVICE"));
    QCOMPARE(keyValue(text, QStringLiteral("DynamicUser")), QStringLiteral("yes"));
    QVERIFY(keyValue(text, QStringLiteral("ExecStart")).contains(QStringLiteral(" --headless")));
    // Compares two truth values, so the option must be there when the row says true and absent
    // when it says false. The space before the option keeps a path that merely contains the same
    // text from matching.
    QCOMPARE(
        keyValue(text, QStringLiteral("ExecStart")).contains(QStringLiteral(" --exit-on-listen-failure")),
        exitsOnListenFailure);
    // The first word of ExecStart is the program, which here must be an executable file at that
    // very path.
    const QString program = keyValue(text, QStringLiteral("ExecStart")).section(QLatin1Char(' '), 0, 0);
    QVERIFY2(isExecutableFile(program), qPrintable(program));

    const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
    KORVEL_REQUIRE(!analyze.isEmpty(), "systemd-analyze is not available");
    // Offline check: no running systemd needed. Other units of the machine are not ours to judge.
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without colour codes the output can be searched and printed as plain text.
    env.insert(QStringLiteral("SYSTEMD_LOG_COLOR"), QStringLiteral("0"));
    p.setProcessEnvironment(env);
    p.start(analyze, {QStringLiteral("verify"), QStringLiteral("--man=no"), path});
    QVERIFY(p.waitForFinished(60000));
    const QString out = QString::fromUtf8(p.readAll());
    QStringList ours;
    // Lines that name this unit's file are the ones held against it, even when systemd-analyze
    // ends with status 0. The exit status is checked as well, after the messages.
    for (const QString& line : out.split(QLatin1Char('\n')))
        if (line.contains(unit)) ours << line;
    QVERIFY2(ours.isEmpty(), qPrintable(out));
    QVERIFY2(p.exitCode() == 0, qPrintable(out));
}

void TestInstall::desktopEntries_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("icon");
    QTest::newRow("roomhost console") << "korvel-roomhost.desktop"
                                      << "korvel-roomhost";
    QTest::newRow("voice console") << "korvel-voice.desktop"
                                   << "korvel-voice";
    QTest::newRow("Korvel_Palcast host") << "korvel-palcast-host.desktop"
                                         << "korvel-palcast-host";
    QTest::newRow("palcast host") << "palcast-host.desktop"
                                  << "palcast-host";
}

void TestInstall::desktopEntries() {
    QFETCH(QString, entry);
    QFETCH(QString, icon);
    const QString path = installed(QStringLiteral("share/applications/") + entry);
    const QString text = QString::fromUtf8(readFile(path));
    // The group header has to be the very first line, with nothing before it, not even a comment.
    QVERIFY(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    QCOMPARE(keyValue(text, QStringLiteral("Type")), QStringLiteral("Application"));
    QCOMPARE(keyValue(text, QStringLiteral("Icon")), icon);
    // The icon is named without path or ending, so desktops look it up in the icon theme; both the
    // scalable and the 48x48 form have to be installed under exactly that name.
    QVERIFY(
        QFileInfo::exists(installed(QStringLiteral("share/icons/hicolor/scalable/apps/") + icon + ".svg")));
    QVERIFY(QFileInfo::exists(installed(QStringLiteral("share/icons/hicolor/48x48/apps/") + icon + ".png")));
    const QString program = keyValue(text, QStringLiteral("Exec")).section(QLatin1Char(' '), 0, 0);
    QVERIFY2(isExecutableFile(program), qPrintable(program));

    const QString validate = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    KORVEL_REQUIRE(!validate.isEmpty(), "desktop-file-validate is not available");
    const RunResult r = run(validate, {path});
    QVERIFY2(r.finished && r.exitCode == 0, r.output.constData());
    // The validator may print warnings and still end with status 0, so its output has to be empty
    // too.
    QVERIFY2(r.output.trimmed().isEmpty(), r.output.constData());
}

// The test itself needs no display, as it gets just a QCoreApplication; programs with windows run
// as separate processes with a platform of their own.
QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
