// The real roomhost and voice programs under abuse on loopback: descriptor exhaustion, garbage and oversized
// units, resets in mid-send, peers that never read, slow senders. Each server must keep serving a
// well-behaved client, end cleanly on SIGTERM and never print the configured password.
#include "AbusePeer.h"
#include "tests/newserver/CatalogueFixture.h"
#include "tests/support/FreePort.h"
#include "tests/support/ManagementDb.h"
#include "tests/support/Require.h"
#include "tests/support/ServerProcess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>
#include <vector>

#include <signal.h>

using abuse::Peer;
using korvel::testsupport::freePort;

namespace {

const QByteArray kPassword = "Abuse-Secret-7319";

// CPU seconds (user + system) the process has used so far; negative when it is gone.
double cpuSeconds(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

enum class Kind { RoomhostVoice, RoomhostWeb, Voice };

struct Server {
    QTemporaryDir dir;
    QProcess process;
    int webPort = 0;
    int voicePort = 0;
    QByteArray output;

    int port(Kind k) const { return k == Kind::RoomhostWeb ? webPort : voicePort; }
    void collect() {
        output += process.readAllStandardOutput();
        output += process.readAllStandardError();
    }
    bool waitListening(int port) {
        return korvel::testsupport::waitListening(process, port, 15000, [this] { collect(); });
    }
    // SIGTERM, then the exit status; also checks that no sanitizer report or password was printed.
    QString stop() {
        if (process.state() != QProcess::Running) {
            collect();
            return QStringLiteral("the server had ended: ") + QString::fromLocal8Bit(output.right(2000));
        }
        if (!korvel::testsupport::terminate(process)) return QStringLiteral("no end after SIGTERM");
        collect();
        if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
            return QStringLiteral("exit %1: ").arg(process.exitCode()) +
                   QString::fromLocal8Bit(output.right(2000));
        if (output.contains("Sanitizer") || output.contains("runtime error"))
            return QString::fromLocal8Bit(output.right(4000));
        if (output.contains(kPassword)) return QStringLiteral("the password was printed");
        return {};
    }
};

bool applyVoiceSchema(const QString& dbPath) {
    bool ok = true;
    {
        ok = korvel::testsupport::openManagementSqlite(QStringLiteral("abuse-voice"), dbPath).isEmpty();
        QSqlDatabase db = QSqlDatabase::database(QStringLiteral("abuse-voice"));
        if (!db.isOpen()) return false;
        QSqlQuery q(db);
        for (int room : {5, 6})
            ok = q.exec(QStringLiteral("insert into room (room_id, room_name, max_num, now_num) values (%1, "
                                       "'r', 500, 0)")
                            .arg(room)) &&
                 ok;
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("abuse-voice"));
    return ok;
}

QStringList launcher(int nofile, const QString& program, const QStringList& args, QString* exe) {
    if (nofile <= 0) {
        *exe = program;
        return args;
    }
    *exe = QStringLiteral("prlimit");
    return QStringList{QStringLiteral("--nofile=%1:%1").arg(nofile), QStringLiteral("--"), program} + args;
}

// extraArgs go after --headless; beforeStart runs once the ports are chosen; without `wait` the program is
// only started.
std::unique_ptr<Server> startRoomhost(int nofile = 0, const QStringList& extraArgs = {}, bool wait = true,
                                      const std::function<bool(Server&)>& beforeStart = {}) {
    auto s = std::make_unique<Server>();
    const QString d = s->dir.path();
    korvel::testsupport::RoomhostPorts ports;
    if (!korvel::testsupport::prepareRoomhostFolder(d, "[Data]\r\nPassword=" + kPassword + "\r\n", &ports)
             .isEmpty())
        return nullptr;
    s->webPort = ports.web;
    s->voicePort = ports.voice;
    if (!korvel::test::makeCatalogue(d + QStringLiteral("/DataBase/Web.mdb"), {{1, 500}, {2, 500}}).isEmpty())
        return nullptr;
    QFile index(d + QStringLiteral("/Web/index.htm"));
    if (!index.open(QIODevice::WriteOnly)) return nullptr;
    index.write("<html>abuse index</html>");
    index.close();
    QFile big(d + QStringLiteral("/Web/big.jpg"));
    if (!big.open(QIODevice::WriteOnly)) return nullptr;
    big.write(QByteArray(1 << 20, 'j'));
    big.close();
    if (beforeStart && !beforeStart(*s)) return nullptr;
    QString exe;
    const QStringList args =
        launcher(nofile, QStringLiteral(KORVEL_BIN_DIR "/roomhost"),
                 QStringList{QStringLiteral("--dir"), d, QStringLiteral("--headless")} + extraArgs, &exe);
    s->process.start(exe, args);
    if (!wait) return s->process.waitForStarted() ? std::move(s) : nullptr;
    if (!s->waitListening(s->voicePort) || !s->waitListening(s->webPort)) return nullptr;
    return s;
}

std::unique_ptr<Server> startVoice(int nofile = 0) {
    auto s = std::make_unique<Server>();
    const QString dbPath = s->dir.filePath(QStringLiteral("voice.db"));
    if (!applyVoiceSchema(dbPath)) return nullptr;
    QFile config(s->dir.filePath(QStringLiteral("config.ini")));
    if (!config.open(QIODevice::WriteOnly)) return nullptr;
    config.write("Driver=SQLite3;Database=" + dbPath.toUtf8() + ";Pwd=" + kPassword);
    config.close();
    s->voicePort = freePort();
    QString exe;
    const QStringList args = launcher(nofile, QStringLiteral(KORVEL_BIN_DIR "/voice"),
                                      {QStringLiteral("--dir"), s->dir.path(), QStringLiteral("--headless"),
                                       QStringLiteral("--port"), QString::number(s->voicePort)},
                                      &exe);
    s->process.start(exe, args);
    if (!s->waitListening(s->voicePort)) return nullptr;
    return s;
}

std::unique_ptr<Server> start(Kind k, int nofile = 0) {
    return k == Kind::Voice ? startVoice(nofile) : startRoomhost(nofile);
}

// One well-behaved exchange on the port; true when the client was served within timeoutMs.
bool served(const Server& s, Kind k, int timeoutMs = 3000) {
    static int serial = 0;
    ++serial;
    if (k == Kind::RoomhostWeb) {
        Peer p;
        if (!p.connectTo(s.webPort, timeoutMs)) return false;
        p.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        return p.waitFor("abuse index", timeoutMs);
    }
    if (k == Kind::RoomhostVoice) {
        Peer p;
        if (!p.connectTo(s.voicePort, timeoutMs)) return false;
        p.send("#room1");
        return p.waitFor("\r\n", timeoutMs) && p.received().startsWith("#user");
    }
    // voice: a login into an empty room of its own, then a talk request that must be granted.
    Peer p;
    if (!p.connectTo(s.voicePort, timeoutMs)) return false;
    QThread::msleep(50);
    p.send("#USERLOGIN#ok" + QByteArray::number(serial) + "#127.0.0.1#4000#6");
    QThread::msleep(150);
    p.send("#TALKREQUEST#");
    const bool granted = p.waitFor("#TALK#", timeoutMs);
    QThread::msleep(50);
    p.send("#USERTALK#0");
    QThread::msleep(50);
    return granted;
}

QByteArray randomBytes(int n) {
    QByteArray b(n, Qt::Uninitialized);
    for (char& c : b)
        c = char(QRandomGenerator::global()->bounded(256));
    return b;
}

} // namespace

class TestAbuse : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void descriptorExhaustion_data();
    void descriptorExhaustion();
    void garbageOversizedAndResets_data();
    void garbageOversizedAndResets();
    void stalledReaders_data();
    void stalledReaders();
    void slowSenders_data();
    void slowSenders();
    void outputReaderGone();
    void busyPortRetriedUntilFree();
    void busyPortEndsWhenAsked_data();
    void busyPortEndsWhenAsked();
};

void TestAbuse::initTestCase() {
    for (const char* p : {"roomhost", "voice"})
        if (!QFile::exists(QStringLiteral(KORVEL_BIN_DIR "/") + QLatin1String(p)))
            KORVEL_REQUIRE(false, "the server programs are not built");
    KORVEL_REQUIRE(!QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty(),
                   "prlimit is missing");
}

static void kinds() {
    QTest::addColumn<int>("kind");
    QTest::newRow("roomhost voice port") << int(Kind::RoomhostVoice);
    QTest::newRow("roomhost web port") << int(Kind::RoomhostWeb);
    QTest::newRow("voice") << int(Kind::Voice);
}

void TestAbuse::descriptorExhaustion_data() {
    kinds();
}

void TestAbuse::descriptorExhaustion() {
    QFETCH(int, kind);
    const Kind k = Kind(kind);
    auto s = start(k, 64);
    QVERIFY(s);
    QVERIFY(served(*s, k));
    // Far more peers than the server may open descriptors: the kernel completes them in the backlog.
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int i = 0; i < 200; ++i) {
        auto p = std::make_unique<Peer>();
        if (p->connectTo(s->port(k), 1000)) crowd.push_back(std::move(p));
    }
    QVERIFY(crowd.size() >= 150);
    QThread::msleep(300);
    const double before = cpuSeconds(s->process.processId());
    QThread::msleep(3000);
    const double used = cpuSeconds(s->process.processId()) - before;
    QVERIFY2(before >= 0 && used >= 0, "the server ended");
    // A spinning accept loop would burn the whole period.
    QVERIFY2(used < 0.6, qPrintable(QStringLiteral("%1 s of CPU in 3 s").arg(used)));
    qInfo("%zu peers held against 64 descriptors: %.2f s of CPU in 3 s", crowd.size(), used);
    crowd.clear();
    // Descriptors are free again: the listener still accepts and serves.
    QElapsedTimer t;
    t.start();
    bool ok = false;
    while (!ok && t.elapsed() < 15000)
        ok = served(*s, k, 2000);
    QVERIFY2(ok, "not served after the descriptors came free");
    const QString why = s->stop();
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestAbuse::garbageOversizedAndResets_data() {
    kinds();
}

void TestAbuse::garbageOversizedAndResets() {
    QFETCH(int, kind);
    const Kind k = Kind(kind);
    auto s = start(k);
    QVERIFY(s);
    const int sizes[] = {1, 5, 60, 61, 324, 325, 601, 602, 650, 651, 4096, 65536, 300000};
    int sent = 0;
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<Peer>> peers;
        for (int i = 0; i < 25; ++i) {
            auto p = std::make_unique<Peer>();
            if (!p->connectTo(s->port(k))) continue;
            for (int j = 0; j < 4; ++j) {
                const QByteArray b =
                    randomBytes(sizes[QRandomGenerator::global()->bounded(int(std::size(sizes)))]);
                if (p->send(b) > 0) ++sent;
            }
            p->pump();
            peers.push_back(std::move(p));
        }
        // A third reset with bytes still in flight, the rest close normally.
        for (size_t i = 0; i < peers.size(); ++i)
            if (i % 3 == 0) peers[i]->reset();
        peers.clear();
        QVERIFY2(served(*s, k), "a well-behaved client was not served among garbage");
    }
    QVERIFY(sent > 300);
    const QString why = s->stop();
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestAbuse::stalledReaders_data() {
    kinds();
}

void TestAbuse::stalledReaders() {
    QFETCH(int, kind);
    const Kind k = Kind(kind);
    auto s = start(k);
    QVERIFY(s);
    std::vector<std::unique_ptr<Peer>> stalled;
    for (int i = 0; i < 20; ++i) {
        auto p = std::make_unique<Peer>();
        QVERIFY(p->connectTo(s->port(k)));
        p->shrinkReceiveBuffer();
        if (k == Kind::RoomhostWeb) {
            p->send("GET /big.jpg HTTP/1.1\r\n\r\n");
        } else if (k == Kind::RoomhostVoice) {
            p->send("#room2");
        } else {
            QThread::msleep(30);
            p->send("#USERLOGIN#st" + QByteArray::number(i) + "#127.0.0.1#4000#5");
        }
        stalled.push_back(std::move(p));
    }
    QThread::msleep(300);
    if (k != Kind::RoomhostWeb) {
        // One member of the stalled room floods audio that the others never read.
        Peer talker;
        QVERIFY(talker.connectTo(s->port(k)));
        if (k == Kind::RoomhostVoice) {
            talker.send("#room2");
            QVERIFY(talker.waitFor("\r\n"));
        } else {
            QThread::msleep(30);
            talker.send("#USERLOGIN#talker#127.0.0.1#4000#5");
            QThread::msleep(150);
            talker.send("#TALKREQUEST#");
            QVERIFY(talker.waitFor("#TALK#"));
            QThread::msleep(50);
            talker.send("#USERTALK#1");
        }
        const QByteArray frame(325, 'a');
        for (int i = 0; i < 400; ++i) {
            talker.send(frame);
            talker.pump();
            QThread::msleep(2);
        }
    }
    QElapsedTimer t;
    t.start();
    QVERIFY2(served(*s, k, 2000), "not served while 20 peers never read");
    qInfo("served in %lld ms beside 20 stalled readers", t.elapsed());
    for (auto& p : stalled)
        p->reset();
    stalled.clear();
    QVERIFY(served(*s, k));
    const QString why = s->stop();
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

void TestAbuse::slowSenders_data() {
    kinds();
}

void TestAbuse::slowSenders() {
    QFETCH(int, kind);
    const Kind k = Kind(kind);
    auto s = start(k);
    QVERIFY(s);
    std::vector<std::unique_ptr<Peer>> slow;
    for (int i = 0; i < 10; ++i) {
        auto p = std::make_unique<Peer>();
        QVERIFY(p->connectTo(s->port(k)));
        slow.push_back(std::move(p));
    }
    const QByteArray text = k == Kind::RoomhostWeb ? QByteArray("GET /big.jpg HTTP/1.1\r\nHost: slow\r\n\r\n")
                                                   : QByteArray("#USERLOGIN#slowname#127.0.0.1#1#5");
    // One byte at a time from every slow peer, with a well-behaved client served in between.
    int worstMs = 0;
    for (int i = 0; i < text.size(); ++i) {
        for (auto& p : slow) {
            p->send(text.mid(i, 1));
            p->pump();
        }
        if (i % 8 == 0) {
            QElapsedTimer t;
            t.start();
            QVERIFY2(served(*s, k, 2000), "not served beside slow senders");
            worstMs = qMax(worstMs, int(t.elapsed()));
        }
        QThread::msleep(20);
    }
    qInfo("slowest well-behaved exchange: %d ms", worstMs);
    slow.clear();
    const QString why = s->stop();
    QVERIFY2(why.isEmpty(), qPrintable(why));
}

// The reader of a server's stdout and stderr goes away (`| head` ends): the next log line must not end the
// server. voice logs every login; roomhost logs its retries of a busy port. Both write into a pipe whose
// reader has ended.
void TestAbuse::outputReaderGone() {
    const auto pipeIntoEndedReader = [](Server& s, QProcess& reader) {
        s.process.setProcessChannelMode(QProcess::MergedChannels);
        s.process.setStandardOutputProcess(&reader);
        reader.setStandardOutputFile(QProcess::nullDevice());
    };
    QProcess voiceReader;
    auto v = std::make_unique<Server>();
    {
        const QString dbPath = v->dir.filePath(QStringLiteral("voice.db"));
        QVERIFY(applyVoiceSchema(dbPath));
        QFile config(v->dir.filePath(QStringLiteral("config.ini")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("Driver=SQLite3;Database=" + dbPath.toUtf8());
        config.close();
        v->voicePort = freePort();
        pipeIntoEndedReader(*v, voiceReader);
        v->process.start(QStringLiteral(KORVEL_BIN_DIR "/voice"),
                         {QStringLiteral("--dir"), v->dir.path(), QStringLiteral("--headless"),
                          QStringLiteral("--port"), QString::number(v->voicePort)});
        voiceReader.start(QStringLiteral("true"), QStringList{});
        QVERIFY(voiceReader.waitForFinished(5000));
        QVERIFY(korvel::testsupport::waitListening(v->process, v->voicePort));
    }
    for (int i = 0; i < 3; ++i)
        QVERIFY2(served(*v, Kind::Voice), "voice stopped serving once its output was gone");
    QCOMPARE(v->process.state(), QProcess::Running);
    QVERIFY(korvel::testsupport::terminate(v->process));
    QCOMPARE(v->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(v->process.exitCode(), 0);

    // roomhost with its web port taken writes a failure line at every retry (2 s apart).
    QTcpServer squatter;
    QProcess roomReader;
    auto r = startRoomhost(0, {}, false, [&](Server& s) {
        pipeIntoEndedReader(s, roomReader);
        return squatter.listen(QHostAddress::Any, quint16(s.webPort));
    });
    QVERIFY(r);
    roomReader.start(QStringLiteral("true"), QStringList{});
    QVERIFY(roomReader.waitForFinished(5000));
    QTest::qWait(3000);
    QCOMPARE(r->process.state(), QProcess::Running);
    squatter.close();
    QVERIFY(korvel::testsupport::waitListening(r->process, r->webPort));
    QVERIFY(served(*r, Kind::RoomhostVoice));
    QVERIFY(korvel::testsupport::terminate(r->process));
    QCOMPARE(r->process.exitCode(), 0);
}

// Headless roomhost with a busy web port: a failure report per attempt, each the operator's line (listener,
// port, reason) and then the failure's description with the date; it listens on both ports as soon as the
// web port is free.
void TestAbuse::busyPortRetriedUntilFree() {
    QTcpServer squatter;
    auto r = startRoomhost(0, {}, false,
                           [&](Server& s) { return squatter.listen(QHostAddress::Any, quint16(s.webPort)); });
    QVERIFY(r);
    const QByteArray line =
        QStringLiteral("网页服务无法监听端口 %1：端口已被其他程序占用").arg(r->webPort).toUtf8();
    // Two attempts at least: the first at start, the next 2 s later.
    QTRY_VERIFY_WITH_TIMEOUT((r->collect(), r->output.count(line) >= 2), 10000);
    const QList<QByteArray> lines = r->output.split('\n');
    qsizetype at = -1;
    for (qsizetype k = 0; k < lines.size() && at < 0; ++k)
        if (lines.at(k).startsWith(line)) at = k;
    QVERIFY2(at >= 0 && at + 1 < lines.size(), r->output.constData());
    QVERIFY2(
        QRegularExpression(QStringLiteral("^Address in use\\d{4}/\\d{1,2}/\\d{1,2} \\d{1,2}:\\d{2}:\\d{2}$"))
            .match(QString::fromUtf8(lines.at(at + 1)))
            .hasMatch(),
        lines.at(at + 1).constData());
    QVERIFY(!r->output.contains("服务已启动"));
    // The voice port was not opened either: the start stops at the first listener that fails.
    Peer early;
    QVERIFY(!early.connectTo(r->voicePort, 300));
    squatter.close();
    QVERIFY(r->waitListening(r->webPort));
    QVERIFY(r->waitListening(r->voicePort));
    QTRY_VERIFY_WITH_TIMEOUT((r->collect(), r->output.contains("服务已启动")), 5000);
    QVERIFY(served(*r, Kind::RoomhostWeb));
    QCOMPARE(r->stop(), QString());
}

void TestAbuse::busyPortEndsWhenAsked_data() {
    QTest::addColumn<bool>("webBusy");
    QTest::newRow("web port busy") << true;
    QTest::newRow("voice port busy") << false;
}

// With --exit-on-listen-failure the first failed start ends roomhost with status 75, after its lines.
void TestAbuse::busyPortEndsWhenAsked() {
    QFETCH(bool, webBusy);
    QTcpServer squatter;
    int busy = 0;
    auto r = startRoomhost(0, {QStringLiteral("--exit-on-listen-failure")}, false, [&](Server& s) {
        busy = webBusy ? s.webPort : s.voicePort;
        return squatter.listen(QHostAddress::Any, quint16(busy));
    });
    QVERIFY(r);
    QVERIFY(r->process.waitForFinished(15000));
    r->collect();
    QCOMPARE(r->process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(r->process.exitCode(), 75);
    const QString listener = webBusy ? QStringLiteral("网页服务") : QStringLiteral("语音服务");
    QVERIFY2(r->output.contains(
                 QStringLiteral("%1无法监听端口 %2：端口已被其他程序占用2").arg(listener).arg(busy).toUtf8()),
             r->output.constData());
    QVERIFY(r->output.contains("Address in use"));
}

QTEST_GUILESS_MAIN(TestAbuse)
#include "tst_abuse.moc"
