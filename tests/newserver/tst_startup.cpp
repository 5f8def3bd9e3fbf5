// Start-up of the real roomhost binary: failures with their boxes and status, a running copy, a second copy.
#include "CatalogueFixture.h"
#include "SocketHelpers.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>

using korvel::test::RoomRow;

namespace {

// config() puts this into the [Data] section of each config.ini it builds, so a test can search
// the program's output for it to show that the password is not printed.
const QString kPassword = QStringLiteral("q7a0x2v0f5r7q2f6o5b5");

// The defaults describe a process that never started. A failed launch leaves finished false, so a
// test that checks finished first cannot mistake it for a real exit status.
struct Run {
    int status = -1;
    bool finished = false;
    QString out;
    QString err;
};

// KORVEL_BIN_DIR is joined to "/roomhost" as adjacent string literals, so the path is fixed when
// the test is built.
QString roomhostPath() {
    return QStringLiteral(KORVEL_BIN_DIR "/roomhost");
}

// A program folder with config.ini and DataBase/Web.mdb.
struct ProgramFolder {
    // The folder is deleted with this object. Declare it before any QProcess that uses it, so that
    // the process object is destroyed first.
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    // QVERIFY in a helper returns from the helper only. The test is marked as failed, but its body
    // carries on after the call.
    void writeConfig(const QByteArray& text) {
        QFile f(dir.filePath(QStringLiteral("config.ini")));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    void writeCatalogue(const QList<RoomRow>& rooms) {
        QDir(dir.path()).mkpath(QStringLiteral("DataBase"));
        // makeCatalogue reports failure as a text, and an empty one means success. The DataBase
        // folder is made first because the file goes inside it.
        const QString err =
            korvel::test::makeCatalogue(dir.filePath(QStringLiteral("DataBase/Web.mdb")), rooms);
        QVERIFY2(err.isEmpty(), qPrintable(err));
    }
};

// The ports are taken as text so that a case can pass "abc" or nothing at all. extraData lands
// between Password and [Web], which makes it part of [Data], and it has to bring its own line end.
QByteArray config(const QByteArray& web, const QByteArray& voice, const QByteArray& extraData = {}) {
    return "[Data]\r\nPassword=" + kPassword.toUtf8() + "\r\n" + extraData + "[Web]\r\nPort=" + web +
           "\r\nDataport=" + voice + "\r\nDataHostIP=127.0.0.1\r\nDefaulttitle=测试\r\n";
}

Run runToEnd(const QString& folder, int timeoutMs = 15000) {
    QProcess p;
    p.start(roomhostPath(), {QStringLiteral("--dir"), folder, QStringLiteral("--headless")});
    Run r;
    if (!p.waitForStarted(5000)) return r;
    // finished records only whether the program ended by itself. It stays false when the kill
    // below ends it, even though status and output are still collected.
    r.finished = p.waitForFinished(timeoutMs);
    if (!r.finished) {
        p.kill();
        // The second wait lets QProcess notice the end of the killed process before its exit code
        // and remaining output are read.
        p.waitForFinished(2000);
    }
    r.status = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Reads standard output until the text appears, the time runs out or the process ends. Everything
// read is added to the caller's buffer, so a text split over two reads is still found and the
// caller can show or search the whole output later.
bool waitForOutput(QProcess& p, QByteArray& out, const QByteArray& what, int timeoutMs = 10000) {
    if (!p.waitForStarted(5000)) return false;
    QElapsedTimer t;
    t.start();
    while (!out.contains(what) && t.elapsed() < timeoutMs && p.state() == QProcess::Running) {
        p.waitForReadyRead(200);
        out += p.readAllStandardOutput();
    }
    return out.contains(what);
}

} // namespace

class TestStartup : public QObject {
    Q_OBJECT
private slots:
    // When initTestCase fails, Qt Test skips the other tests, so an unbuilt binary gives one clear
    // message instead of a series of start failures.
    void initTestCase() { QVERIFY2(QFile::exists(roomhostPath()), "roomhost is not built"); }
    void failures_data();
    void failures();
    void missingCatalogue();
    void help();
    void runsAndKeepsOneCopy();
    void acceptedSettingsForms_data();
    void acceptedSettingsForms();
};

void TestStartup::failures_data() {
    QTest::addColumn<QByteArray>("config"); // empty: no config.ini at all
    QTest::addColumn<QList<RoomRow>>("rooms");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("mentions");
    const QList<RoomRow> some{{1, 5}, {3, 5}};
    QTest::newRow("no config.ini") << QByteArray() << some << "[Error]"
                                   << "Port";
    QTest::newRow("Port not a number") << config("abc", "9000") << some << "[Error]"
                                       << "Port";
    // 40000 would fit an unsigned 16-bit number but is above 32767, the largest signed one, and it
    // has to be refused.
    QTest::newRow("Port beyond 16 bits") << config("40000", "9000") << some << "[Error]"
                                         << "Port";
    // The Dataport key is still written here, with nothing after the equals sign.
    QTest::newRow("Dataport missing") << config("9000", "") << some << "[Error]"
                                      << "Dataport";
    // This case expects "[Err]", which is not a part of "[Error]" because of the closing bracket,
    // so the two box titles cannot be confused.
    QTest::newRow("51 rooms") << config("9000", "9001") << korvel::test::roomsNumbered(1, 51) << "[Err]"
                              << "加载房间列表时发生错误！";
    QTest::newRow("empty room table") << config("9000", "9001") << QList<RoomRow>{} << "[Error]"
                                      << "empty";
}

void TestStartup::failures() {
    QFETCH(QByteArray, config);
    QFETCH(QList<RoomRow>, rooms);
    QFETCH(QString, box);
    QFETCH(QString, mentions);
    ProgramFolder folder;
    if (!config.isEmpty()) folder.writeConfig(config);
    folder.writeCatalogue(rooms);
    const Run r = runToEnd(folder.path());
    QVERIFY2(r.finished, "start-up did not end");
    QCOMPARE(r.status, 1);
    // With --headless the boxes are looked for on standard error. Title and detail must both be
    // there, and the whole text is shown if one is not.
    QVERIFY2(r.err.contains(box) && r.err.contains(mentions), qPrintable(r.err));
    QVERIFY2(!r.err.contains(kPassword) && !r.out.contains(kPassword), "the password was printed");
    QVERIFY2(!r.out.contains(QStringLiteral("服务已启动")), "the service started after a failed start-up");
}

void TestStartup::missingCatalogue() {
    ProgramFolder folder;
    // The Path line goes in through extraData and names a folder that is never created, while both
    // ports are valid, so the catalogue is the only thing wrong.
    folder.writeConfig(
        config("9000", "9001", "Path=" + folder.dir.filePath("nowhere/Web.mdb").toUtf8() + "\r\n"));
    const Run r = runToEnd(folder.path());
    QVERIFY(r.finished);
    QCOMPARE(r.status, 1);
    QVERIFY2(r.err.contains(QStringLiteral("[Error]")), qPrintable(r.err));
    QVERIFY2(!r.err.contains(kPassword) && !r.out.contains(kPassword), qPrintable(r.err));
}

void TestStartup::help() {
    QProcess p;
    p.start(roomhostPath(), {QStringLiteral("--help")});
    QVERIFY(p.waitForFinished(5000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray out = p.readAllStandardOutput();
    QVERIFY(out.contains("--dir") && out.contains("--headless"));
}

void TestStartup::runsAndKeepsOneCopy() {
    ProgramFolder folder;
    const int webPort = korvel::test::freePort();
    const int voicePort = korvel::test::freePort();
    folder.writeConfig(config(QByteArray::number(webPort), QByteArray::number(voicePort)));
    folder.writeCatalogue({{1, 5}, {3, 5}});

    QProcess first;
    first.start(roomhostPath(), {QStringLiteral("--dir"), folder.path(), QStringLiteral("--headless")});
    QVERIFY(first.waitForStarted(5000));
    QByteArray out;
    QVERIFY2(waitForOutput(first, out, "服务已启动"), out.constData());

    // A second copy for the same folder ends at once, silently, with status 0.
    QProcess second;
    second.start(roomhostPath(), {QStringLiteral("--dir"), folder.path(), QStringLiteral("--headless")});
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QVERIFY(second.readAllStandardOutput().isEmpty());
    QVERIFY(second.readAllStandardError().isEmpty());

    // The first copy still serves: a client joins room 3.
    QCOMPARE(first.state(), QProcess::Running);
    korvel::test::Client client;
    QVERIFY(client.connectTo(voicePort));
    client.send("#room3");
    QTRY_COMPARE_WITH_TIMEOUT(client.received, QByteArray("#user1\r\n"), 5000);

    // SIGTERM ends it cleanly.
    ::kill(pid_t(first.processId()), SIGTERM);
    // A process killed by an unhandled SIGTERM would be reported as CrashExit, so NormalExit with
    // status 0 shows that the program shut itself down.
    QVERIFY(first.waitForFinished(5000));
    QCOMPARE(first.exitStatus(), QProcess::NormalExit);
    QCOMPARE(first.exitCode(), 0);
    // waitForOutput stopped reading at the start message. Adding the rest makes the password check
    // cover everything the first copy printed.
    out += first.readAllStandardOutput();
    QVERIFY(!out.contains(kPassword.toUtf8()));

    // Once it has ended, the folder can be served again.
    QProcess third;
    // The third copy uses the same config.ini, so the first must have given up both its claim on
    // the folder and its two ports.
    third.start(roomhostPath(), {QStringLiteral("--dir"), folder.path(), QStringLiteral("--headless")});
    QByteArray out3;
    QVERIFY2(waitForOutput(third, out3, "服务已启动"), out3.constData());
    third.terminate();
    QVERIFY(third.waitForFinished(5000));
}

// The ports and the folder are known only when a case runs, so the rows hold %1 and %DIR% for the
// test to fill in. Port 5000 in the first row gives "Port=  5000  ".
void TestStartup::acceptedSettingsForms_data() {
    QTest::addColumn<QByteArray>("portText");
    QTest::addColumn<QByteArray>("pathLine");
    QTest::newRow("port with blanks") << QByteArray("  %1  ") << QByteArray();
    QTest::newRow("Path with blanks")
        << QByteArray("%1") << QByteArray("Path=   %DIR%/DataBase/Web.mdb   \r\n");
}

void TestStartup::acceptedSettingsForms() {
    QFETCH(QByteArray, portText);
    QFETCH(QByteArray, pathLine);
    ProgramFolder folder;
    const int webPort = korvel::test::freePort();
    const int voicePort = korvel::test::freePort();
    QByteArray web = portText;
    web.replace("%1", QByteArray::number(webPort));
    pathLine.replace("%DIR%", folder.path().toUtf8());
    folder.writeConfig(config(web, QByteArray::number(voicePort), pathLine));
    folder.writeCatalogue({{2, 5}});
    QProcess p;
    p.start(roomhostPath(), {QStringLiteral("--dir"), folder.path(), QStringLiteral("--headless")});
    QByteArray out;
    const bool started = waitForOutput(p, out, "服务已启动");
    const QByteArray err = p.readAllStandardError();
    p.terminate();
    // The process is ended before the verdict, because a failing QVERIFY2 returns at once.
    p.waitForFinished(5000);
    QVERIFY2(started, (out + err).constData());
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
