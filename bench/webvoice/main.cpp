// bench_webvoice: N simulated browser connections through webvoice into roomhost, against direct voice-port
// clients in the same run. Each browser room has one speaking page (1600 mu-law bytes every 200 ms), nine
// listening pages and one direct listener; each direct room one direct speaker and one direct listener.
// Frames are matched by their order in the room (one speaker per room).
#include "platform/net/Reactor.h"
#include "tools/roomvoice/RoomClient.h"
#include "webvoice/MuLaw.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QWebSocket>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

// Zero for a port or pid means it was not given. perRoom counts the speaking page too, so the
// default 300 connections make 30 browser rooms of one speaker and nine listeners.
struct Options {
    int bridgePort = 0, voicePort = 0, bridgePid = 0, roomhostPid = 0;
    int connections = 300, perRoom = 10, directRooms = 10, seconds = 20, warmupFrames = 10;
};

// Send and receive times both come from this one monotonic clock, as both ends live in this
// process, so they can be subtracted directly. main must start it before the first reading.
QElapsedTimer g_clock;
qint64 nowUs() {
    return g_clock.nsecsElapsed() / 1000;
}

// The index is the frame number: the k-th frame a listener receives is timed against sentUs[k].
// That pairing holds only while frames arrive in order and none is lost.
struct Room {
    std::vector<qint64> sentUs; // per frame of the room's speaker
};

struct Samples {
    std::vector<double> ms;
    qint64 expected = 0, got = 0;
    // Frames below the warm-up count give no latency: with a warm-up of 10, frames 0 to 9 are
    // skipped and frame 10 is the first sample. An index beyond what was sent is ignored. The
    // callers raise got themselves, so it includes the warm-up frames.
    void add(const Room& room, qint64 k, qint64 atUs, int warmup) {
        if (k < qint64(room.sentUs.size()) && k >= warmup)
            ms.push_back((atUs - room.sentUs[size_t(k)]) / 1000.0);
    }
    // Sorts a copy, leaving the samples in arrival order. With 150 samples, p 0.99 picks index
    // 148, and p 1.0 gives 150, which is clamped to 149, the maximum. No samples gives NaN.
    double pct(double p) const {
        if (ms.empty()) return NAN;
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        return s[std::min(s.size() - 1, size_t(p * double(s.size())))];
    }
};

// User plus system time since the process started, so callers subtract two readings. The command
// name sits in parentheses and may itself hold spaces, so splitting starts after the last ')'. The
// state is then field 0, and the user and system ticks are fields 11 and 12.
double cpuSeconds(int pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return NAN;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

double rssKb(int pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return NAN;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble();
    }
    return NAN;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    g_clock.start();
    Options o;
    const QStringList a = app.arguments();
    // Arguments are read as flag and value pairs. A last flag without a value is ignored, an
    // unknown flag is skipped with its value, and text that is no number becomes 0.
    for (qsizetype i = 1; i + 1 < a.size(); i += 2) {
        const int v = a[i + 1].toInt();
        if (a[i] == "--bridge-port")
            o.bridgePort = v;
        else if (a[i] == "--voice-port")
            o.voicePort = v;
        else if (a[i] == "--bridge-pid")
            o.bridgePid = v;
        else if (a[i] == "--roomhost-pid")
            o.roomhostPid = v;
        else if (a[i] == "--connections")
            o.connections = v;
        else if (a[i] == "--direct-rooms")
            o.directRooms = v;
        else if (a[i] == "--seconds")
            o.seconds = v;
    }
    if (!o.bridgePort || !o.voicePort || !o.bridgePid) {
        std::fprintf(stderr, "usage: bench_webvoice --bridge-port P --voice-port P --bridge-pid PID "
                             "[--roomhost-pid PID] [--connections 300] [--direct-rooms 10] [--seconds 20]\n");
        return 2;
    }
    const int browserRooms = o.connections / o.perRoom;
    // Read before any connection is opened, as the baseline for the growth per connection.
    const double rssIdle = rssKb(o.bridgePid);
    korvel::net::Reactor reactor;
    // Browser rooms come first and direct rooms after them, so r < browserRooms tells the kinds
    // apart everywhere below. Rooms are numbered r + 1 when joining.
    std::vector<Room> rooms(size_t(browserRooms + o.directRooms));
    Samples pageToPage, pageToDirect, directToDirect;
    std::vector<std::unique_ptr<QWebSocket>> pages;
    std::vector<QWebSocket*> speakers;
    std::vector<korvel::roomvoice::RoomClient*> directSpeakers;
    int joined = 0, closed = 0;
    // Each browser room adds its direct listener to its pages, and each direct room has two
    // clients: by default 30 x 11 + 10 x 2 = 350.
    const int wanted = browserRooms * (o.perRoom + 1) + o.directRooms * 2;
    const QUrl url(QStringLiteral("ws://127.0.0.1:%1/ws").arg(o.bridgePort));

    // Each listener has its own frame counter, shared into the handler so that it outlives this
    // call. The Samples object is main's and gathers the frames of all listeners of one path.
    auto directListener = [&](int r, Samples* into) {
        auto* c = new korvel::roomvoice::RoomClient(reactor, &app);
        auto count = std::make_shared<qint64>(0);
        QObject::connect(c, &korvel::roomvoice::RoomClient::joined, &app, [&] { ++joined; });
        QObject::connect(c, &korvel::roomvoice::RoomClient::frameReceived, &app,
                         [&, r, into, count](const QByteArray&, qint64) {
                             into->add(rooms[size_t(r)], (*count)++, nowUs(), o.warmupFrames);
                             ++into->got;
                         });
        c->joinRoom(QStringLiteral("127.0.0.1"), o.voicePort, r + 1);
        return c;
    };

    for (int r = 0; r < browserRooms; ++r) {
        for (int m = 0; m < o.perRoom; ++m) {
            auto ws = std::make_unique<QWebSocket>();
            QWebSocket* s = ws.get();
            auto count = std::make_shared<qint64>(0);
            // The join has to wait for the connected signal, since nothing can be sent before the
            // handshake is done.
            QObject::connect(s, &QWebSocket::connected, &app, [s, r] {
                s->sendTextMessage(QStringLiteral("{\"type\":\"join\",\"room\":%1}").arg(r + 1));
            });
            QObject::connect(s, &QWebSocket::textMessageReceived, &app, [&](const QString& t) {
                if (t.contains(QLatin1String("\"joined\""))) ++joined;
            });
            QObject::connect(s, &QWebSocket::disconnected, &app, [&] { ++closed; });
            // The first page of each room speaks and gets no binary handler, so only the other
            // perRoom - 1 pages are counted. Pushing one speaker per room in order makes
            // speakers[r] the speaker of room r.
            if (m == 0) {
                speakers.push_back(s);
            } else {
                QObject::connect(s, &QWebSocket::binaryMessageReceived, &app,
                                 [&, r, count](const QByteArray&) {
                                     pageToPage.add(rooms[size_t(r)], (*count)++, nowUs(), o.warmupFrames);
                                     ++pageToPage.got;
                                 });
            }
            s->open(url);
            pages.push_back(std::move(ws));
        }
        directListener(r, &pageToDirect);
    }
    for (int d = 0; d < o.directRooms; ++d) {
        const int r = browserRooms + d;
        auto* sp = new korvel::roomvoice::RoomClient(reactor, &app);
        QObject::connect(sp, &korvel::roomvoice::RoomClient::joined, &app, [&] { ++joined; });
        sp->joinRoom(QStringLiteral("127.0.0.1"), o.voicePort, r + 1);
        directSpeakers.push_back(sp);
        directListener(r, &directToDirect);
    }
    QElapsedTimer wait;
    wait.start();
    // The 50 ms cap on each wait lets the 30 s deadline be checked even when no event arrives.
    while (joined < wanted && wait.elapsed() < 30000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (joined < wanted) {
        std::fprintf(stderr, "only %d of %d clients joined (%d closed)\n", joined, wanted, closed);
        return 1;
    }
    // Talk: every speaker one frame every 200 ms, the rooms spread over the 200 ms.
    QByteArray chunk(1600, Qt::Uninitialized);
    // Encoded once and sent unchanged every time, so the encoding adds nothing to the measured
    // latency.
    for (int i = 0; i < 1600; ++i)
        chunk[i] =
            char(korvel::webvoice::muLawEncode(qint16(8000 * std::sin(i * 0.11) * std::sin(i * 0.003))));
    const QByteArray gsmFrame(325, '\x5a');
    for (QWebSocket* s : speakers)
        s->sendTextMessage(QStringLiteral("{\"type\":\"talk\",\"on\":true}"));
    const int total = int(rooms.size());
    std::vector<std::unique_ptr<QTimer>> timers;
    for (int r = 0; r < total; ++r) {
        auto t = std::make_unique<QTimer>();
        t->setTimerType(Qt::PreciseTimer);
        t->setInterval(200);
        QObject::connect(t.get(), &QTimer::timeout, &app, [&, r] {
            // The time is stored before the send, so the entry exists when a listener looks it up
            // and the cost of the send call counts as latency.
            rooms[size_t(r)].sentUs.push_back(nowUs());
            if (r < browserRooms)
                speakers[size_t(r)]->sendBinaryMessage(chunk);
            else
                directSpeakers[size_t(r - browserRooms)]->sendFrame(gsmFrame);
        });
        // With 40 rooms, room r starts its timer after 5 x r ms, and its first frame follows one
        // 200 ms interval later.
        QTimer::singleShot(200 * r / total, t.get(), qOverload<>(&QTimer::start));
        timers.push_back(std::move(t));
    }
    // Warm-up, then the measured window.
    wait.restart();
    while (wait.elapsed() < o.warmupFrames * 200)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    // Taken after the warm-up, so the cost of connecting and joining stays out of the CPU figures.
    const double cpu0 = cpuSeconds(o.bridgePid), rh0 = o.roomhostPid ? cpuSeconds(o.roomhostPid) : NAN;
    const qint64 t0 = nowUs();
    wait.restart();
    while (wait.elapsed() < o.seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    const double wall = (nowUs() - t0) / 1e6;
    const double cpu = cpuSeconds(o.bridgePid) - cpu0;
    const double rh = o.roomhostPid ? cpuSeconds(o.roomhostPid) - rh0 : NAN;
    // Read while the speakers are still sending, before the timers stop.
    const double rssLoaded = rssKb(o.bridgePid);
    for (auto& t : timers)
        t->stop();
    // One more second of events lets frames still under way reach the listeners before got is set
    // against the expected count.
    wait.restart();
    while (wait.elapsed() < 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    qint64 sentBrowser = 0, sentDirect = 0;
    for (int r = 0; r < total; ++r)
        (r < browserRooms ? sentBrowser : sentDirect) += qint64(rooms[size_t(r)].sentUs.size());

    std::printf("connections=%d browser_rooms=%d direct_rooms=%d seconds=%.1f\n", int(pages.size()),
                browserRooms, o.directRooms, wall);
    std::printf("bridge_cpu=%.1f%% of one core, per connection %.3f%% ; roomhost_cpu=%.1f%%\n",
                100 * cpu / wall, 100 * cpu / wall / double(pages.size()), 100 * rh / wall);
    std::printf("bridge_rss idle=%.0f kB loaded=%.0f kB per connection=%.1f kB\n", rssIdle, rssLoaded,
                (rssLoaded - rssIdle) / double(pages.size()));
    auto line = [&](const char* name, const Samples& s, qint64 expected) {
        std::printf("%-32s frames=%zu got=%lld of %lld p50=%.2f ms p99=%.2f ms max=%.2f ms\n", name,
                    s.ms.size(), (long long)s.got, (long long)expected, s.pct(0.5), s.pct(0.99), s.pct(1.0));
    };
    // Every frame of a browser room should reach each of its listening pages, nine by default, but
    // only one direct listener.
    line("page -> bridge -> page", pageToPage, sentBrowser * (o.perRoom - 1));
    line("page -> bridge -> direct", pageToDirect, sentBrowser);
    line("direct -> direct", directToDirect, sentDirect);
    // This subtracts percentiles of two separate distributions; it is not a percentile of
    // per-frame differences.
    std::printf("added by the bridge, both ways: p50=%.2f ms p99=%.2f ms\n",
                pageToPage.pct(0.5) - directToDirect.pct(0.5),
                pageToPage.pct(0.99) - directToDirect.pct(0.99));
    return 0;
}
