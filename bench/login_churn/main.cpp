// Login churn against voice: clients connect, log in, wait for the first relayed frame and log out again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kFrameBytes = 325;
// Four bytes with no terminating zero, so callers must pass the length 4 to memcpy and find
// instead of treating it as a C string.
constexpr char kMagic[4] = {'K', 'V', 'L', 'C'};

struct Options {
    int port = 0;
    int pid = 0;
    int rate = 1000; // logins (and logouts) per second
    int seconds = 60;
    int rooms = 4; // each with one talker
    int firstRoom = 1;
    int frameEveryUs = 1000; // talkers' pace: the wait for the next frame is part of each figure
    int sources = 32;        // loopback source addresses, so closed connections' ports are not used up
};

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct ProcSample {
    double cpuSeconds = 0;
    long rssKiB = 0;
};

// Adds up the on-CPU time of the threads listed under /proc/<pid>/task. Both figures are totals at
// this instant, so run() subtracts two samples to get the CPU time of the window. With pid 0 or
// below it returns zeros, and the report then shows 0 for CPU and memory.
ProcSample sample(int pid) {
    ProcSample s;
    if (pid <= 0) return s;
    const std::string base = "/proc/" + std::to_string(pid);
    if (DIR* tasks = opendir((base + "/task").c_str())) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream sched(base + "/task/" + e->d_name + "/schedstat");
            // The first number in schedstat is the thread's time on the CPU in nanoseconds; the
            // fields after it are not read.
            double ns = 0;
            if (sched >> ns) s.cpuSeconds += ns / 1e9;
        }
        closedir(tasks);
    }
    std::ifstream status(base + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    return s;
}

enum class Kind { Talker, Newcomer };

struct Client {
    Kind kind = Kind::Newcomer;
    int fd = -1;
    int room = 0;
    bool connected = false;
    // Stays 0 until the login is about to be sent, which expire() takes to mean that the
    // one-second wait has not begun.
    int64_t loginNs = 0;
    std::string in;
};

// Single-threaded load generator: run() paces logins and frames by the clock, and poll() moves the
// clients on. A newcomer goes from open() through onConnected(), which sends the login, to
// onReadable(), which times the first frame and closes it; expire() ends waits that last too long.
// Clients live in m_clients under their descriptor, and close() is the one place that removes
// them.
class Churn {
public:
    explicit Churn(const Options& o) : m_o(o) { m_ep = epoll_create1(0); }

    int run() {
        // Talkers first: logged in well before the frames start, so their records name the room.
        for (int r = 0; r < m_o.rooms; ++r)
            if (!open(Kind::Talker, m_o.firstRoom + r)) return 1;
        const int64_t settle = nowNs() + 500'000'000;
        while (nowNs() < settle)
            poll(10);
        for (auto& [fd, c] : m_clients)
            if (c.kind == Kind::Talker && !c.connected) return fail("talker did not connect");

        const ProcSample s0 = sample(m_o.pid);
        std::vector<ProcSample> steps{s0};
        const int64_t start = nowNs();
        const int64_t end = start + int64_t(m_o.seconds) * 1'000'000'000;
        int64_t nextFrame = start;
        int64_t nextStep = start + 10'000'000'000LL;
        long started = 0;
        uint64_t seq = 0;
        // Sends one frame per connected talker when the next is due. After a stall the schedule
        // restarts at now instead of replaying the backlog: 5 ms late at a 1 ms pace gives this
        // frame and one more straight away, not five.
        auto talk = [&](int64_t now) {
            if (now < nextFrame) return;
            ++seq;
            for (auto& [fd, c] : m_clients)
                if (c.kind == Kind::Talker && c.connected) sendFrame(c, seq);
            nextFrame += int64_t(m_o.frameEveryUs) * 1000;
            if (nextFrame < now) nextFrame = now;
        };
        for (int64_t now = start; now < end; now = nowNs()) {
            // Logins due since the start, computed from elapsed time so that rounding does not
            // build up. At 1000 per second, 2.5 ms gives 2. A slow turn of the loop is made up by
            // opening several at once.
            const long due = long((now - start) * m_o.rate / 1'000'000'000);
            // Counts attempts: started goes up even when open() fails, and that failure shows up
            // in m_failed.
            for (; started < due; ++started)
                open(Kind::Newcomer, m_o.firstRoom + int(started % m_o.rooms));
            talk(now);
            if (now >= nextStep) {
                steps.push_back(sample(m_o.pid));
                nextStep += 10'000'000'000LL;
            }
            expire(now);
            poll(0);
        }
        // Sampled before the drain, so CPU time and elapsed seconds cover the login window and not
        // the extra wait after it.
        const ProcSample s1 = sample(m_o.pid);
        const double seconds = double(nowNs() - start) / 1e9;
        // The ones still waiting get a moment, then count as missed. The talkers go on meanwhile: a login
        // written in the window's last millisecond would otherwise wait for a frame that never comes.
        const int64_t drain = nowNs() + 1'000'000'000;
        for (int64_t now = nowNs(); now < drain && m_waiting > 0; now = nowNs()) {
            talk(now);
            poll(1);
        }
        std::sort(m_latUs.begin(), m_latUs.end());
        // Picks the sample at index p times the count from the sorted latencies and turns
        // microseconds into milliseconds. With 100 samples, 0.5 takes index 50; the min keeps the
        // index inside the vector.
        auto pct = [&](double p) -> double {
            if (m_latUs.empty()) return 0;
            return m_latUs[std::min(m_latUs.size() - 1, size_t(p * double(m_latUs.size())))] / 1000.0;
        };
        std::string rss;
        // Memory at the start, at the 10-second marks and at the end. A 60-second run gives seven
        // values, since the loop stops before a sample at 60 would be due.
        for (const ProcSample& s : steps)
            rss += (rss.empty() ? "" : ",") + std::to_string(s.rssKiB);
        rss += "," + std::to_string(s1.rssKiB);
        std::printf("logins=%ld logins_per_s=%.0f served=%zu missed=%ld failed=%ld p50_ms=%.2f p99_ms=%.2f "
                    "max_ms=%.2f cpu_s=%.3f cpu_us_per_login=%.1f rss_kib_every_10s=%s\n",
                    started, double(started) / seconds, m_latUs.size(), m_missed + m_waiting, m_failed,
                    pct(0.5), pct(0.99), m_latUs.empty() ? 0.0 : m_latUs.back() / 1000.0,
                    s1.cpuSeconds - s0.cpuSeconds,
                    started ? (s1.cpuSeconds - s0.cpuSeconds) * 1e6 / double(started) : 0.0, rss.c_str());
        return 0;
    }

private:
    bool fail(const char* what) {
        std::fprintf(stderr, "login_churn: %s: %s\n", what, std::strerror(errno));
        return false;
    }

    bool open(Kind kind, int room) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail("socket");
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // Lets bind() fix the source address alone and leaves the port to connect(), so no port is
        // reserved before the destination is known.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000002u + uint32_t(m_nextSource++ % m_o.sources));
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_o.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // EINPROGRESS is the normal result on a non-blocking socket; poll() learns the real
        // outcome later.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
            ::close(fd);
            ++m_failed;
            return false;
        }
        Client c;
        c.kind = kind;
        c.fd = fd;
        c.room = room;
        m_clients[fd] = c;
        epoll_event ev{};
        // EPOLLOUT reports the end of the connect, whether it worked or failed.
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
        // Matched by the decrement in close(), so m_waiting is the number of newcomers still open,
        // including those not yet connected.
        if (kind == Kind::Newcomer) ++m_waiting;
        return true;
    }

    // Erasing the map entry destroys the object c refers to, so callers must not touch c
    // afterwards. missed is true when a newcomer ends without its frame, through a timeout or a
    // hang-up; a served or failed one passes false.
    void close(Client& c, bool missed) {
        if (c.kind == Kind::Newcomer) {
            --m_waiting;
            if (missed) ++m_missed;
        }
        epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
        ::close(c.fd); // a plain close: voice sees the peer hang up and logs the user out
        m_clients.erase(c.fd);
    }

    void onConnected(Client& c) {
        c.connected = true;
        epoll_event ev{};
        // Drops EPOLLOUT. An idle connected socket is nearly always writable, so keeping it would
        // wake epoll_wait at once each time.
        ev.events = EPOLLIN;
        ev.data.fd = c.fd;
        epoll_ctl(m_ep, EPOLL_CTL_MOD, c.fd, &ev);
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // The port was chosen during connect, so it has to be read back here before it can go into
        // the login text.
        getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
        const std::string name = (c.kind == Kind::Talker ? "t" : "c") + std::to_string(++m_names);
        const std::string login = "#USERLOGIN#" + name + "#127.0.0.1#" +
                                  std::to_string(ntohs(local.sin_port)) + "#" + std::to_string(c.room);
        // Taken just before the send, so the latency covers login to first frame and leaves out
        // the TCP connect.
        c.loginNs = nowNs();
        // A short write counts as a failure too, as the rest of the login is not kept for a later
        // try. MSG_NOSIGNAL turns a broken connection into an error return instead of a SIGPIPE
        // that would end the process.
        if (::send(c.fd, login.data(), login.size(), MSG_NOSIGNAL) != ssize_t(login.size())) {
            ++m_failed;
            close(c, false);
        }
    }

    // Layout: magic in bytes 0 to 3, room in 4 to 7, sequence number in 8 to 15, both in host byte
    // order, then 309 filler bytes. onReadable() relies on the room directly following the magic.
    void sendFrame(Client& c, uint64_t seq) {
        unsigned char frame[kFrameBytes];
        std::memset(frame, 0x55, sizeof frame);
        std::memcpy(frame, kMagic, 4);
        const uint32_t room = uint32_t(c.room);
        std::memcpy(frame + 4, &room, 4);
        std::memcpy(frame + 8, &seq, 8);
        // A full buffer means voice stopped reading; the frame is simply skipped.
        (void)::send(c.fd, frame, sizeof frame, MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void onReadable(Client& c) {
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            if (c.kind == Kind::Talker) {
                std::fprintf(stderr, "login_churn: a talker was closed\n");
                ++m_failed;
            }
            close(c, true);
            return;
        }
        // What a talker receives is read and thrown away, which keeps its receive buffer from
        // filling up.
        if (n < 0 || c.kind == Kind::Talker) return;
        // TCP may split a frame anywhere, so bytes pile up until the magic and the room are both
        // there. With the magic at offset 3 and 10 bytes held, only 7 follow from there, so it
        // waits for more.
        c.in.append(buf, size_t(n));
        const size_t m = c.in.find(kMagic, 0, 4);
        if (m == std::string::npos || c.in.size() - m < 8) return;
        uint32_t room;
        std::memcpy(&room, c.in.data() + m + 4, 4);
        // A frame from the wrong room adds to m_failed, yet the client still counts as served and
        // its latency is recorded.
        if (room != uint32_t(c.room)) {
            std::fprintf(stderr, "login_churn: a frame of room %u reached room %d\n", room, c.room);
            ++m_failed;
        }
        m_latUs.push_back(uint32_t((nowNs() - c.loginNs) / 1000));
        close(c, false);
    }

    void expire(int64_t now) {
        // Walks the map at most once per 100 ms, so a newcomer may wait a little over a second
        // before it is closed as missed.
        if (now - m_lastExpire < 100'000'000) return;
        m_lastExpire = now;
        // Collected first because close() erases from m_clients, which would invalidate the
        // iterator of the loop.
        std::vector<int> late;
        for (auto& [fd, c] : m_clients)
            if (c.kind == Kind::Newcomer && c.loginNs > 0 && now - c.loginNs > 1'000'000'000)
                late.push_back(fd);
        for (int fd : late)
            close(m_clients[fd], true);
    }

    // The timeout sets the pace of the caller: 0 in the main loop so that logins stay on schedule,
    // longer where waiting is fine. If epoll_wait fails, n is -1 and nothing is handled.
    void poll(int timeoutMs) {
        epoll_event evs[256];
        const int n = epoll_wait(m_ep, evs, 256, timeoutMs);
        for (int k = 0; k < n; ++k) {
            auto it = m_clients.find(evs[k].data.fd);
            if (it == m_clients.end()) continue;
            Client& c = it->second;
            if (!c.connected) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || (evs[k].events & (EPOLLERR | EPOLLHUP))) {
                    ++m_failed;
                    close(c, false);
                    continue;
                }
                // Data that arrived together with the connect is not lost: the polling is
                // level-triggered, so the next call reports it again.
                onConnected(c);
                continue;
            }
            onReadable(c);
        }
    }

    // Held by reference, so the Options object must outlive this one; main() keeps it on its stack
    // until run() returns.
    const Options& m_o;
    int m_ep = -1;
    std::unordered_map<int, Client> m_clients;
    std::vector<uint32_t> m_latUs;
    long m_waiting = 0;
    long m_missed = 0;
    long m_failed = 0;
    long m_names = 0;
    uint32_t m_nextSource = 0;
    int64_t m_lastExpire = 0;
};

} // namespace

int main(int argc, char** argv) {
    Options o;
    // Arguments are taken as name and value pairs. atoi turns a value that is not a number into 0,
    // which the check after the loop rejects for port, rate, rooms and frame pace.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = std::atoi(argv[i + 1]);
        if (a == "--port")
            o.port = v;
        else if (a == "--pid")
            o.pid = v;
        else if (a == "--rate")
            o.rate = v;
        else if (a == "--seconds")
            o.seconds = v;
        else if (a == "--rooms")
            o.rooms = v;
        else if (a == "--first-room")
            o.firstRoom = v;
        else if (a == "--frame-every-us")
            o.frameEveryUs = v;
        else {
            std::fprintf(stderr, "usage: bench_login_churn --port N [--pid PID] [--rate R] [--seconds S] "
                                 "[--rooms R] [--first-room K] [--frame-every-us U]\n");
            return 2;
        }
    }
    if (o.port <= 0 || o.rate <= 0 || o.rooms <= 0 || o.frameEveryUs <= 0) return 2;
    rlimit lim;
    // Raises the soft descriptor limit to the hard one, since each open client holds a socket:
    // 1000 logins per second with waits of up to a second can mean about a thousand at once.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    return Churn(o).run();
}
