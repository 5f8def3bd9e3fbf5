// The voice program itself: options, start-up failures, a headless run with a scripted client, SIGTERM.
#include "tests/support/EventPump.h"
#include "tests/support/FreePort.h"
#include "tests/support/ManagementDb.h"
#include "tests/support/Require.h"
#include "tests/support/ServerProcess.h"

#include "platform/text/CodePage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>

// Starts the built voice program as a child process and judges it from outside: by exit code,
// console text, listening port and the rows it leaves in a shared SQLite file. Qt Test runs
// initTestCase before the cases; it locates the binary and fills the database that later configs
// point to. writeFolder gives a run its own folder with a config.ini, but those runs share the one
// database file, so what one run leaves there is present for the next. Runs that serve are ended
// by a signal, and the cases then check for an orderly exit.
class TestVoiceProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void help();
    void databaseCannotOpen();
    void headlessRunAndSigterm();
    void listenFailureRetriesUntilThePortIsFree();
    void listenFailureEndsWhenAsked();
    void windowedSigtermSkipsConfirmation();

private:
    QString writeFolder(const QByteArray& config);
    int freePort();
    QString m_program;
    QTemporaryDir m_dir;
    QString m_db;
};

void TestVoiceProgram::initTestCase() {
    m_program = QStringLiteral(KORVEL_BIN_DIR "/voice");
    KORVEL_REQUIRE(QFile::exists(m_program), "the voice program is not built");
    m_db = m_dir.filePath(QStringLiteral("voice.db"));
    // "peer" is the test's own connection to the file. headlessRunAndSigterm looks it up by this
    // name to read what the child process wrote.
    QString error = korvel::testsupport::openManagementSqlite(QStringLiteral("peer"), m_db);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY2(korvel::testsupport::runSqlFile(QSqlDatabase::database(QStringLiteral("peer")),
                                             QStringLiteral(KORVEL_SOURCE_DIR "/sql/management/sample.sql"),
                                             &error),
             qPrintable(error));
}

QString TestVoiceProgram::writeFolder(const QByteArray& config) {
    // The counter outlives the call, so folders are run1, run2 and so on, and no case reads a
    // config.ini written for another.
    static int n = 0;
    const QString folder = m_dir.filePath(QStringLiteral("run%1").arg(++n));
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/config.ini"));
    file.open(QIODevice::WriteOnly);
    // The bytes go out exactly as given. Callers end the text with "\n", "\r\n" or nothing, so all
    // three endings get used across the cases.
    file.write(config);
    return folder;
}

int TestVoiceProgram::freePort() {
    return korvel::testsupport::freePort();
}

void TestVoiceProgram::help() {
    QProcess p;
    p.start(m_program, {QStringLiteral("--help")});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray out = p.readAllStandardOutput();
    for (const char* option : {"--dir", "--headless", "--port", "--help"})
        QVERIFY2(out.contains(option), option);

    // The finished QProcess is started again. If the program ignored the bad port and began
    // serving, the wait below would run out instead of seeing an exit.
    p.start(m_program, {QStringLiteral("--headless"), QStringLiteral("--port"), QStringLiteral("x")});
    QVERIFY(p.waitForFinished(10000));
    QVERIFY(p.exitCode() != 0);
}

void TestVoiceProgram::databaseCannotOpen() {
    // An ODBC text naming a driver that is not there, with a password in it.
    const QString folder = writeFolder("Driver={No Such Driver};Server=127.0.0.1;Uid=u;Pwd=s3cr3tpw;\n");
    QProcess p;
    p.start(m_program, {QStringLiteral("--headless"), QStringLiteral("--dir"), folder,
                        QStringLiteral("--port"), QString::number(freePort())});
    QVERIFY(p.waitForFinished(20000));
    // QProcess gives a meaningful exit code only after a normal exit, so the status is checked
    // first.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    // Both streams are joined because the password must appear in neither of them.
    const QByteArray all = p.readAllStandardOutput() + p.readAllStandardError();
    QVERIFY2(all.contains(korvel::text::encode(QStringLiteral("无法接驳数据库"))) ||
                 all.contains(QStringLiteral("无法接驳数据库").toUtf8()),
             all.constData());
    QVERIFY(!all.contains("s3cr3tpw"));

    // An SQLite file that is not there is not made: the failure names it, and the folder stays as it was.
    const QString gone = m_dir.filePath(QStringLiteral("gone/voice.db"));
    // Here even the parent folder is absent, so the later checks can tell whether the attempt
    // created the file or the folder.
    const QString named = writeFolder("Driver=SQLite3;Database=" + gone.toUtf8() + ";Pwd=s3cr3tpw\r\n");
    p.start(m_program, {QStringLiteral("--headless"), QStringLiteral("--dir"), named,
                        QStringLiteral("--port"), QString::number(freePort())});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
    const QByteArray missing = p.readAllStandardOutput() + p.readAllStandardError();
    QVERIFY2(missing.contains(QStringLiteral("无法接驳数据库").toUtf8()), missing.constData());
    QVERIFY2(missing.contains(gone.toUtf8()), missing.constData());
    // Without this line and the room error below, the output shows that the run ended at the
    // connection and did not go on to check rooms in an empty database.
    QVERIFY(!missing.contains(QStringLiteral("成功接驳数据库").toUtf8()));
    QVERIFY(!missing.contains(QStringLiteral("房间设定出错").toUtf8()));
    QVERIFY(!missing.contains("s3cr3tpw"));
    // SQLite in its default mode creates a missing file on open, so a plain open of a wrong path
    // could look like success.
    QVERIFY(!QFileInfo::exists(gone));
    QVERIFY(!QFileInfo::exists(m_dir.filePath(QStringLiteral("gone"))));

    // No config.ini and no voice.db in the folder.
    const QString empty = m_dir.filePath(QStringLiteral("empty"));
    // The folder does exist, so the failure comes from what it lacks and not from a bad path.
    QDir().mkpath(empty);
    p.start(m_program, {QStringLiteral("--headless"), QStringLiteral("--dir"), empty});
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 1);
}

void TestVoiceProgram::headlessRunAndSigterm() {
    const QString folder = writeFolder("Driver=SQLite3;Database=" + m_db.toUtf8() + "\r\n");
    const int port = freePort();
    QProcess p;
    p.start(m_program, {QStringLiteral("--headless"), QStringLiteral("--dir"), folder,
                        QStringLiteral("--port"), QString::number(port)});
    QVERIFY(p.waitForStarted(10000));
    QByteArray out;
    // Each read hands over its bytes once and may end inside a message, so the output is gathered
    // in out and the whole of it is searched.
    QVERIFY(korvel::testsupport::pump(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains(QStringLiteral("服务已启动").toUtf8());
        },
        20000));
    QVERIFY(out.indexOf(QStringLiteral("成功接驳数据库！").toUtf8()) <
            out.indexOf(QStringLiteral("服务已启动").toUtf8()));

    // "服务已启动" is logged just before the listener opens: try again until it does.
    QTcpSocket client;
    QVERIFY(korvel::testsupport::pump(
        [&] {
            // A refused attempt puts the socket back into the unconnected state, and the next call
            // of this condition then starts a new one.
            if (client.state() == QAbstractSocket::UnconnectedState)
                client.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
            return client.state() == QAbstractSocket::ConnectedState;
        },
        10000));
    client.write(korvel::text::encode(QStringLiteral("#USERLOGIN#赵六#127.0.0.1#5555#1")));
    client.flush();
    QVERIFY(korvel::testsupport::pump(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains(QStringLiteral("进入聊天室").toUtf8());
        },
        10000));
    // The address and port in the log are the ones the client stated in its login: 5555 is not the
    // source port of this socket.
    QVERIFY(out.contains(QStringLiteral("用户：赵六\nIP：127.0.0.1:5555\n房间号：1\n进入聊天室(").toUtf8()));
    // Another program sees the row.
    QSqlQuery q(QSqlDatabase::database(QStringLiteral("peer")));
    QVERIFY(q.exec(QStringLiteral("select roomid from active where name = '赵六'")) && q.next());
    QCOMPARE(q.value(0).toString(), QStringLiteral("1"));
    client.write("#TALKREQUEST#");
    client.flush();
    // "#TALK#" is 6 bytes long, so the reply is complete once that many have arrived.
    QVERIFY(korvel::testsupport::pump([&] { return client.bytesAvailable() >= 6; }, 5000));
    QCOMPARE(client.readAll(), QByteArray("#TALK#"));

    ::kill(pid_t(p.processId()), SIGTERM);
    // With its default action SIGTERM would kill the process and QProcess would report a crash
    // exit. A normal exit with code 0 shows that the program handled the signal.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

void TestVoiceProgram::listenFailureRetriesUntilThePortIsFree() {
    auto holder = std::make_unique<QTcpServer>();
    // Port 0 lets the system pick a port. It is held on all addresses while the child starts, so
    // the child's own bind to it has to fail.
    QVERIFY(holder->listen(QHostAddress::Any, 0));
    const int port = holder->serverPort();
    const QString folder = writeFolder("Driver=SQLite3;Database=" + m_db.toUtf8());
    QProcess p;
    p.start(m_program, {QStringLiteral("--headless"), QStringLiteral("--dir"), folder,
                        QStringLiteral("--port"), QString::number(port)});
    QVERIFY(p.waitForStarted(10000));
    QByteArray out;
    // The text stops at the opening parenthesis because the time stamp, which differs from run to
    // run, follows it.
    const QByteArray failure =
        QStringLiteral("管理服务无法监听端口 %1：端口已被其他程序占用(").arg(port).toUtf8();
    QVERIFY(korvel::testsupport::pump(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains(failure);
        },
        20000));
    // The start entry is logged before the attempt to listen, so it stands ahead of the failure
    // even though nothing is being served yet.
    QVERIFY(out.indexOf(QStringLiteral("服务已启动").toUtf8()) < out.indexOf(failure));
    QCOMPARE(p.state(), QProcess::Running);

    // Once the port is free the next try takes it, says so, and serves.
    holder.reset();
    // The callback goes on collecting output during the wait, so the checks below also see what
    // was printed meanwhile.
    QVERIFY(korvel::testsupport::waitListening(p, port, 20000, [&] { out += p.readAllStandardOutput(); }));
    QVERIFY(korvel::testsupport::pump(
        [&] {
            out += p.readAllStandardOutput();
            // The first start entry precedes the failure, so finding the text anywhere proves
            // nothing. The last occurrence has to lie behind the failure.
            return out.lastIndexOf(QStringLiteral("服务已启动").toUtf8()) > out.indexOf(failure);
        },
        5000));
    QTcpSocket client;
    client.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    QVERIFY(client.waitForConnected(5000));
    client.write(korvel::text::encode(QStringLiteral("#USERLOGIN#钱七#127.0.0.1#5555#1")));
    client.flush();
    QVERIFY(korvel::testsupport::pump(
        [&] {
            out += p.readAllStandardOutput();
            return out.contains(QStringLiteral("用户：钱七").toUtf8());
        },
        10000));
    ::kill(pid_t(p.processId()), SIGINT);
    // SIGINT ends this run; it must give the same exit code 0 as SIGTERM does elsewhere.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
}

void TestVoiceProgram::listenFailureEndsWhenAsked() {
    QTcpServer holder;
    QVERIFY(holder.listen(QHostAddress::Any, 0));
    const QString folder = writeFolder("Driver=SQLite3;Database=" + m_db.toUtf8());
    QProcess p;
    p.start(m_program, {QStringLiteral("--headless"), QStringLiteral("--exit-on-listen-failure"),
                        QStringLiteral("--dir"), folder, QStringLiteral("--port"),
                        QString::number(holder.serverPort())});
    // Without the extra option the program would keep trying for the port, as in the case above,
    // and this wait would run out.
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    // EX_TEMPFAIL: the service manager starts it again.
    QCOMPARE(p.exitCode(), 75);
    const QByteArray out = p.readAllStandardOutput();
    QVERIFY2(out.contains(QStringLiteral("管理服务无法监听端口 %1：端口已被其他程序占用")
                              .arg(holder.serverPort())
                              .toUtf8()),
             out.constData());
}

void TestVoiceProgram::windowedSigtermSkipsConfirmation() {
    // With windows the exit confirmation would wait for an operator; a signal must end it anyway.
    const QString folder = writeFolder("Driver=SQLite3;Database=" + m_db.toUtf8());
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Qt's offscreen platform lets the child create its windows on a machine that has no display.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    p.setProcessEnvironment(env);
    p.start(m_program,
            {QStringLiteral("--dir"), folder, QStringLiteral("--port"), QString::number(freePort())});
    QVERIFY(p.waitForStarted(10000));
    // No output tells when the windows are up, so a fixed wait lets start-up finish before the
    // signal. The state check after it rules out an early exit.
    QTest::qWait(1500);
    QCOMPARE(p.state(), QProcess::Running);
    ::kill(pid_t(p.processId()), SIGTERM);
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
}

// The test needs an event loop but no windows. The windowed child is a separate process with its
// own platform setting.
QTEST_GUILESS_MAIN(TestVoiceProgram)
#include "tst_voice_program.moc"
