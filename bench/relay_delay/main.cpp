// Measures, side by side in one run: a frame's trip on plain loopback, through roomhost and through voice,
// and the mouth-to-ear delay of roomvoice's capture and playback on the WAV backend through roomhost.
#include "platform/net/Reactor.h"
#include "platform/wave/WavFileWave.h"
#include "tools/roomvoice/FrameLog.h"
#include "tools/roomvoice/RoomClient.h"
#include "tools/roomvoice/VoiceCapture.h"
#include "tools/roomvoice/VoicePlayer.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>

namespace {

// Times 325-byte frames over plain loopback, through roomhost and through voice, then times
// capture to playback start through roomhost, and prints both results as Markdown tables. main
// prepares a temporary directory for each server, starts both as child processes and waits until
// they are ready. For the socket paths timeFrames returns the delays in microseconds, stats
// condenses them and row prints them; loopback has to run first because its median is the base for
// the other two. Sender and receiver share one thread and event loop, so the delays include that
// loop's own latency.
QTextStream& out() {
    static QTextStream s(stdout);
    return s;
}

// Tries ports 20000 to 31999 by listening on them. The probing server goes out of scope on return,
// which releases the port for the process started on it later. The result is 0 after 200 failed
// tries.
int freePort() {
    for (int i = 0; i < 200; ++i) {
        const int port = 20000 + int(QRandomGenerator::global()->bounded(12000));
        QTcpServer s;
        if (s.listen(QHostAddress::Any, quint16(port))) return port;
    }
    return 0;
}

struct Stats {
    double p50 = 0, p99 = 0, max = 0;
    int n = 0;
};

// Takes a copy because it sorts. An empty input gives all zeros.
Stats stats(QVector<double> v) {
    Stats s;
    if (v.isEmpty()) return s;
    std::sort(v.begin(), v.end());
    s.n = int(v.size());
    s.p50 = v[v.size() / 2];
    // With 50 values the index is 49, the last one, so p99 equals the maximum; with 500 it is 495.
    s.p99 = v[std::min<qsizetype>(v.size() - 1, qsizetype(v.size() * 0.99))];
    s.max = v.last();
    return s;
}

QByteArray frameFor(int seq) {
    QByteArray f(325, Qt::Uninitialized);
    for (int i = 0; i < 325; ++i)
        f[i] = char((seq * 131 + i * 7) & 0xff);
    // The number overwrites the first bytes of the pattern in the machine's own byte order, which
    // is enough because timeFrames reads it back in the same process.
    std::memcpy(f.data(), &seq, sizeof seq);
    return f;
}

// Collects everything in seen, so a marker split over two reads is still found. Whatever is read
// here no longer waits in the socket for timeFrames.
bool waitFor(QTcpSocket& s, const QByteArray& what, QByteArray* seen, int ms = 5000) {
    QElapsedTimer t;
    t.start();
    while (!seen->contains(what) && t.elapsed() < ms) {
        s.waitForReadyRead(50);
        *seen += s.readAll();
    }
    return seen->contains(what);
}

// Sends `count` frames from one socket every `intervalMs` and times their arrival on the other, in
// microseconds, both ends on one steady clock.
QVector<double> timeFrames(QTcpSocket& sender, QTcpSocket& receiver, int count, int intervalMs) {
    QElapsedTimer clock;
    clock.start();
    // Frames still on their way, by sequence number; an arrival removes its entry, so an empty map
    // means that nothing is outstanding.
    QMap<int, qint64> sentAt;
    QVector<double> delays;
    QByteArray buf;
    QObject::connect(&receiver, &QTcpSocket::readyRead, &receiver, [&] {
        // Taken before the data is read. Frames that arrive with one signal share this time.
        const qint64 now = clock.nsecsElapsed();
        buf += receiver.readAll();
        // TCP keeps no frame borders, so frames are cut by size: 800 buffered bytes give two
        // frames and leave 150 for the next signal.
        while (buf.size() >= 325) {
            // voice's own texts ("#CLOSEMIC#" each minute) are short; frames are whole 325-byte units.
            if (buf.size() < 325) break;
            int seq = 0;
            std::memcpy(&seq, buf.constData(), sizeof seq);
            if (sentAt.contains(seq)) delays.append((now - sentAt.take(seq)) / 1000.0);
            buf.remove(0, 325);
        }
    });
    int seq = 0;
    QTimer tick;
    // Qt's default coarse timer may miss the interval by up to 5 percent.
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, &sender, [&] {
        if (seq >= count) return;
        const QByteArray f = frameFor(seq);
        // Stamped before the write, so the cost of sending counts as part of the trip.
        sentAt.insert(seq, clock.nsecsElapsed());
        sender.write(f);
        // Hands the frame to the system at once; otherwise it could wait for the next loop turn,
        // and that wait would be measured as delay.
        sender.flush();
        ++seq;
    });
    tick.start(intervalMs);
    QElapsedTimer t;
    t.start();
    // Ends once every frame is sent and back, or after the nominal time plus 5 s: 500 frames at 20
    // ms give 15000 ms. A frame that never arrives is missing from the count in the table.
    while ((seq < count || !sentAt.isEmpty()) && t.elapsed() < count * intervalMs + 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    tick.stop();
    // The handler refers to locals of this call, while the receiver lives on in the caller, so it
    // must be detached before returning.
    QObject::disconnect(&receiver, nullptr, nullptr, nullptr);
    return delays;
}

void connectPair(QTcpSocket& a, QTcpSocket& b, int port) {
    a.connectToHost(QHostAddress::LocalHost, quint16(port));
    b.connectToHost(QHostAddress::LocalHost, quint16(port));
    a.waitForConnected(3000);
    b.waitForConnected(3000);
    // Turns off Nagle's algorithm, which could hold back a small frame until the previous one is
    // acknowledged.
    a.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    b.setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

// A negative baseP50 means there is no base and prints a dash. Otherwise the last column is the
// difference of the medians: 80.0 against a base of 30.0 gives 50.0.
void row(const char* name, const Stats& s, double baseP50) {
    out() << QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                 .arg(QLatin1String(name))
                 .arg(s.n)
                 .arg(s.p50, 0, 'f', 1)
                 .arg(s.p99, 0, 'f', 1)
                 .arg(s.max, 0, 'f', 1)
                 .arg(baseP50 < 0 ? QStringLiteral("-") : QString::number(s.p50 - baseP50, 'f', 1));
    out().flush();
}

bool waitForLine(QProcess& p, const QByteArray& what, int ms = 10000) {
    QByteArray seen;
    p.waitForStarted(5000);
    QElapsedTimer t;
    t.start();
    // Also gives up when the process exits, so a server that fails at startup does not cost the
    // full wait.
    while (!seen.contains(what) && t.elapsed() < ms && p.state() == QProcess::Running) {
        p.waitForReadyRead(50);
        seen += p.readAllStandardOutput();
    }
    return seen.contains(what);
}

// voice writes its log through a buffered stdout when it is not a terminal: wait for its port instead.
bool waitForPort(int port, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    // A successful probe connection is dropped at once, so the server sees one short visitor
    // before the benchmark's own clients.
    while (t.elapsed() < ms) {
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, quint16(port));
        if (s.waitForConnected(200)) return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The defaults, 500 frames every 20 ms, make about 10 s for each socket path.
    const int count = args.size() > 1 ? args.at(1).toInt() : 500;
    const int intervalMs = args.size() > 2 ? args.at(2).toInt() : 20;
    const QString bin = QStringLiteral(KORVEL_BIN_DIR);
    QTemporaryDir tmp;

    // roomhost on the sample catalogue.
    const QString rh = tmp.filePath(QStringLiteral("roomhost"));
    QDir().mkpath(rh + QStringLiteral("/DataBase"));
    QFile::copy(bin + QStringLiteral("/../share/catalogue/Web.mdb"),
                rh + QStringLiteral("/DataBase/Web.mdb"));
    const int rhVoice = freePort();
    int rhWeb = freePort();
    // freePort has already released the first port and may draw it again, but roomhost needs two
    // different ones.
    while (rhWeb == rhVoice)
        rhWeb = freePort();
    QFile ini(rh + QStringLiteral("/config.ini"));
    ini.open(QIODevice::WriteOnly);
    ini.write("[Data]\r\nPassword=\r\n[Web]\r\nPort=" + QByteArray::number(rhWeb) + "\r\nDataport=" +
              QByteArray::number(rhVoice) + "\r\nDataHostIP=127.0.0.1\r\nDefaulttitle=bench\r\n");
    // Closing writes out the buffered text, which has to be on disk before roomhost starts and
    // reads it.
    ini.close();
    QProcess roomhost;
    roomhost.start(bin + QStringLiteral("/roomhost"),
                   {QStringLiteral("--dir"), rh, QStringLiteral("--headless")});
    // voice on a copy of the sample management database.
    const QString mg = tmp.filePath(QStringLiteral("voice"));
    QDir().mkpath(mg);
    QFile::copy(bin + QStringLiteral("/../share/management/voice.db"), mg + QStringLiteral("/voice.db"));
    QFile cfg(mg + QStringLiteral("/config.ini"));
    cfg.open(QIODevice::WriteOnly);
    cfg.write("Driver=SQLite3;Database=" + (mg + QStringLiteral("/voice.db")).toUtf8());
    cfg.close();
    const int mgPort = freePort();
    QProcess voice;
    voice.start(bin + QStringLiteral("/voice"), {QStringLiteral("--dir"), mg, QStringLiteral("--headless"),
                                                 QStringLiteral("--port"), QString::number(mgPort)});
    if (!waitForLine(roomhost, "服务已启动") || !waitForPort(mgPort)) {
        std::fprintf(stderr, "relay_delay: a server did not start\nroomhost: %s\nvoice: %s\n",
                     roomhost.readAllStandardError().constData(), voice.readAllStandardError().constData());
        return 1;
    }
    QThread::msleep(300);

    out() << QStringLiteral(
                 "%1 frames of 325 bytes, one every %2 ms, one sender and one receiver; microseconds\n\n")
                 .arg(count)
                 .arg(intervalMs);
    out() << "| path | frames | p50 | p99 | max | added by the server (p50) |\n|---|---|---|---|---|---|\n";

    // Baseline: the same sockets and timing with nothing in between.
    double base = 0;
    {
        QTcpServer direct;
        direct.listen(QHostAddress::LocalHost, 0);
        QTcpSocket a;
        a.connectToHost(QHostAddress::LocalHost, direct.serverPort());
        a.waitForConnected(3000);
        direct.waitForNewConnection(3000);
        // The server object owns this socket, so direct has to stay in scope while b is used.
        QTcpSocket* b = direct.nextPendingConnection();
        // Only a sends on this path, so b can do without the option.
        a.setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const Stats s = stats(timeFrames(a, *b, count, intervalMs));
        base = s.p50;
        row("loopback, no server", s, -1);
    }
    {
        QTcpSocket a, b;
        connectPair(a, b, rhVoice);
        QByteArray sa, sb;
        a.write("#room5");
        a.flush();
        // Reads the reply to the join. Left in b's buffer, such text would be taken for frame data
        // and shift every 325-byte cut in timeFrames.
        waitFor(a, "#user", &sa);
        b.write("#room5");
        b.flush();
        waitFor(b, "#user", &sb);
        row("roomhost", stats(timeFrames(a, b, count, intervalMs)), base);
    }
    {
        QTcpSocket a, b;
        connectPair(a, b, mgPort);
        a.write("#USERLOGIN#benchA#127.0.0.1#" + QByteArray::number(a.localPort()) + "#1");
        a.flush();
        b.write("#USERLOGIN#benchB#127.0.0.1#" + QByteArray::number(b.localPort()) + "#1");
        b.flush();
        QThread::msleep(300);
        // The sleep gives login replies time to arrive, this call moves them into the sockets'
        // buffers, and the two readAll calls throw them away before frames are timed.
        QCoreApplication::processEvents();
        a.readAll();
        b.readAll();
        row("voice", stats(timeFrames(a, b, count, intervalMs)), base);
    }

    // Mouth to ear through roomhost with roomvoice's capture and playback on the real-time WAV backend.
    out() << "\nMouth to ear (roomvoice through roomhost, WAV backend in real time), milliseconds:\n\n"
          << "| playback buffer | frames | capture -> playback start p50 | p99 | max | breaks |\n"
          << "|---|---|---|---|---|---|\n";
    out().flush();
    // Each pass builds its own clients, capture and player, so nothing carries over from the run
    // without a buffer to the one with 100 ms.
    for (int bufferMs : {0, 100}) {
        using namespace korvel;
        net::Reactor reactor;
        // 80000 bytes in all, matching the 50 frames of 1600 bytes that capture.start is asked
        // for.
        QByteArray noise(1600 * 50, Qt::Uninitialized); // 10 s; noise makes every frame different
        for (char& c : noise)
            c = char(QRandomGenerator::global()->bounded(256));
        wave::WavFileWave mic(wave::WavFileWave::Options{{}, noise, {}, true});
        wave::WavFileWave speaker(wave::WavFileWave::Options{{}, {}, {}, true});
        roomvoice::RoomClient talker(reactor), listener(reactor);
        roomvoice::VoiceCapture capture(mic);
        roomvoice::VoicePlayer player(speaker, bufferMs);
        player.open(nullptr);
        // The frame's own bytes are the key that pairs capture with playback, so they must differ
        // between frames and arrive unchanged.
        QMap<QByteArray, qint64> capturedAt;
        QVector<double> delays;
        QObject::connect(&capture, &roomvoice::VoiceCapture::frameCaptured, &talker,
                         [&](const QByteArray& f, qint64 us) {
                             // Recorded before sending, so the entry exists whenever the frame
                             // comes back.
                             capturedAt.insert(f, us);
                             talker.sendFrame(f);
                         });
        QObject::connect(&listener, &roomvoice::RoomClient::frameReceived, &player,
                         &roomvoice::VoicePlayer::enqueue);
        QObject::connect(&player, &roomvoice::VoicePlayer::started, &player,
                         [&](const QByteArray& f, qint64, qint64 s) {
                             // take removes the entry, so a frame contributes one delay at most;
                             // the division turns microseconds into milliseconds.
                             if (capturedAt.contains(f)) delays.append((s - capturedAt.take(f)) / 1000.0);
                         });
        const int room = bufferMs == 0 ? 8 : 12; // a fresh room: nobody else holds its microphone
        // The listener is in the room before the talker joins and capture starts, so it is there
        // for the first frame.
        listener.joinRoom(QStringLiteral("127.0.0.1"), rhVoice, room);
        while (!listener.isJoined())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        talker.joinRoom(QStringLiteral("127.0.0.1"), rhVoice, room);
        while (!talker.isJoined())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        capture.start(50, nullptr);
        bool done = false;
        QObject::connect(&capture, &roomvoice::VoiceCapture::finished, &capture, [&] { done = true; });
        QElapsedTimer t;
        t.start();
        // Capture finishes before the last frames have been played, so the player has to be idle
        // as well. The 20 s limit leaves room beyond the 10 s of sound.
        while ((!done || !player.idle()) && t.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const Stats s = stats(delays);
        out() << QStringLiteral("| %1 ms | %2 | %3 | %4 | %5 | %6 |\n")
                     .arg(bufferMs)
                     .arg(s.n)
                     .arg(s.p50, 0, 'f', 1)
                     .arg(s.p99, 0, 'f', 1)
                     .arg(s.max, 0, 'f', 1)
                     .arg(player.breaks());
        out().flush();
        talker.close();
        listener.close();
        player.close();
    }

    // Both servers are told to stop before either is waited for, so they shut down side by side.
    // The temporary directory with their files is removed only when main returns, after these
    // waits.
    roomhost.terminate();
    voice.terminate();
    roomhost.waitForFinished(5000);
    voice.waitForFinished(5000);
    return 0;
}
