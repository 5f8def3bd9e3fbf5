// Load generator for the voice relays: N clients in R rooms, one talker per room, latency at every receiver.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kFrameBytes = 325;
constexpr char kMagic[4] = {'K', 'V', 'L', 'G'};
constexpr int kPeriodMs = 200;

enum class Protocol { Roomhost, Voice };
enum class Pace { RealTime, Flat };

struct Options {
    Protocol protocol = Protocol::Roomhost;
    Pace pace = Pace::RealTime;
    std::string host = "127.0.0.1";
    int port = 0;
    int clients = 500;
    int rooms = 50;
    int firstRoom = 1;
    int seconds = 10;
    int threads = 4;
    int pid = 0;
    bool spin = false;
    // Talkers send on the 5 ms tick their frame falls due in, all of that tick's frames back to back (as a
    // busy client machine or a NAT'd site sends them); 0 sends each frame at its own moment.
    int burstMs = 0;
    std::string label = "server";
    std::string loginLog;     // voice's log: logins are waited for by their entries there
    std::string syscallsFile; // perf stat output of the measured window, when set
};

int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Frame bytes: magic, room, sequence, send time, a flag for frames inside the measured window.
struct FrameHeader {
    char magic[4];
    uint32_t room;
    uint64_t seq;
    int64_t sentNs;
    uint8_t measured;
};

struct Client {
    int fd = -1;
    int room = 0;
    bool talker = false;
    bool joined = false;
    bool granted = false;
    std::string in;
    // Receiver counters, measured window only.
    uint64_t received = 0;
    uint64_t lastSeq = 0;
    uint64_t reordered = 0;
    uint64_t any = 0;
};

struct Room {
    int number = 0;
    int talker = -1;
    std::vector<int> members;
    uint64_t seq = 0;
    uint64_t measuredSent = 0;
    int64_t nextSendNs = 0;
    // Flat pace: the frame in flight and how many receivers have it.
    uint64_t inFlight = 0;
    int inFlightGot = 0;
    int64_t inFlightSince = 0;
    uint64_t stalls = 0;
    int64_t lastRequestNs = 0;
    // Flat pace in bursts: every receiver has the last frame; the next waits for the tick.
    bool readyForNext = false;
};

struct Shared {
    std::atomic<int> phase{0}; // 0 setup, 1 warm-up, 2 measure, 3 drain, 4 done
    std::atomic<int> threadsReady{0};
    std::atomic<int> roomsWarm{0};
    std::atomic<int> failures{0};
};

struct ThreadResult {
    std::vector<uint32_t> latencyUs;
    uint64_t deliveries = 0;
    uint64_t expected = 0;
    uint64_t reordered = 0;
    uint64_t sent = 0;
    uint64_t stalls = 0;
    uint64_t sendFailures = 0;
    uint64_t foreign = 0;
};

bool sendAll(int fd, const void* data, size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // Frames are small and rare; a full socket buffer means the server stopped reading.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                continue;
            }
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

bool sendText(int fd, const std::string& s) {
    return sendAll(fd, s.data(), s.size());
}

class Worker {
public:
    Worker(const Options& o, Shared& shared, std::vector<int> roomNumbers, int firstClient,
           int clientsPerRoom)
        : m_o(o), m_shared(shared) {
        int next = firstClient;
        for (int number : roomNumbers) {
            Room r;
            r.number = number;
            for (int k = 0; k < clientsPerRoom; ++k) {
                Client c;
                c.room = int(m_rooms.size());
                c.talker = (k == 0);
                m_clients.push_back(c);
                r.members.push_back(int(m_clients.size()) - 1);
                m_names.push_back(next++);
            }
            r.talker = r.members.front();
            m_rooms.push_back(r);
        }
    }

    void run() {
        m_ep = epoll_create1(0);
        if (!connectAll() || !joinAll()) {
            m_shared.failures++;
            m_shared.threadsReady++;
            return;
        }
        m_shared.threadsReady++;
        while (m_shared.phase.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (m_o.protocol == Protocol::Voice) grantAll();
        loop();
        for (Client& c : m_clients)
            ::close(c.fd);
        ::close(m_ep);
    }

    ThreadResult result;

private:
    bool connectAll() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(m_o.port));
        inet_pton(AF_INET, m_o.host.c_str(), &a.sin_addr);
        for (size_t i = 0; i < m_clients.size(); ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            if (fd < 0) return fail("socket");
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) return fail("connect");
            m_clients[i].fd = fd;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = uint32_t(i);
            epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
            // Accepting is the server's slowest path; do not flood its backlog.
            if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    bool joinAll() {
        for (size_t i = 0; i < m_clients.size(); ++i) {
            Client& c = m_clients[i];
            const int number = m_rooms[size_t(c.room)].number;
            std::string cmd;
            if (m_o.protocol == Protocol::Voice) {
                sockaddr_in local{};
                socklen_t len = sizeof local;
                getsockname(c.fd, reinterpret_cast<sockaddr*>(&local), &len);
                cmd = "#USERLOGIN#u" + std::to_string(m_names[i]) + "#127.0.0.1#" +
                      std::to_string(ntohs(local.sin_port)) + "#" + std::to_string(number);
            } else {
                cmd = "#room" + std::to_string(number);
            }
            if (!sendText(c.fd, cmd)) return fail("join");
        }
        if (m_o.protocol == Protocol::Voice) return true; // no answer to a login
        // Each join is answered by "#user" and the index.
        const int64_t deadline = nowNs() + 20'000'000'000LL;
        size_t joined = 0;
        while (joined < m_clients.size() && nowNs() < deadline) {
            epoll_event evs[256];
            const int n = epoll_wait(m_ep, evs, 256, 100);
            for (int k = 0; k < n; ++k) {
                Client& c = m_clients[evs[k].data.u32];
                char buf[512];
                const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
                if (r <= 0) return fail("closed while joining");
                c.in.append(buf, size_t(r));
                if (!c.joined && c.in.find("\r\n") != std::string::npos) {
                    c.joined = true;
                    c.in.clear();
                    ++joined;
                }
            }
        }
        return joined == m_clients.size() || fail("join replies missing");
    }

    void grantAll() {
        const int64_t now = nowNs();
        for (Room& r : m_rooms) {
            sendText(m_clients[size_t(r.talker)].fd, "#TALKREQUEST#");
            r.lastRequestNs = now;
        }
    }

    bool fail(const char* what) {
        std::fprintf(stderr, "loadgen: %s: %s\n", what, std::strerror(errno));
        return false;
    }

    void sendFrame(Room& r, int64_t now) {
        const int phase = m_shared.phase.load(std::memory_order_relaxed);
        if (phase >= 3) return;
        Client& talker = m_clients[size_t(r.talker)];
        if (m_o.protocol == Protocol::Voice && !talker.granted) {
            // Until its login is read the talker's record has no room, and the relay would send its audio
            // to every connection without one. The grant shows the login was read (same socket, in order).
            // A request that was read together with the login is lost; ask again.
            if (now - r.lastRequestNs > 3'000'000'000LL) {
                r.lastRequestNs = now;
                sendText(talker.fd, "#TALKREQUEST#");
            }
            r.inFlight = 0;
            return;
        }
        unsigned char frame[kFrameBytes];
        std::memset(frame, 0x55, sizeof frame);
        FrameHeader h{};
        std::memcpy(h.magic, kMagic, 4);
        h.room = uint32_t(r.number);
        h.seq = ++r.seq;
        h.sentNs = nowNs();
        h.measured = phase == 2 ? 1 : 0;
        std::memcpy(frame, &h, sizeof h);
        if (h.measured) {
            ++r.measuredSent;
            ++result.sent;
        }
        r.inFlight = h.seq;
        r.inFlightGot = 0;
        r.inFlightSince = now;
        if (!sendAll(m_clients[size_t(r.talker)].fd, frame, sizeof frame)) ++result.sendFailures;
    }

    void onFrame(Client& c, const FrameHeader& h, int64_t now) {
        Room& r = m_rooms[size_t(c.room)];
        if (h.room != uint32_t(r.number)) { // another room's audio: a relay fault
            ++result.foreign;
            return;
        }
        ++c.any;
        if (h.measured) {
            ++c.received;
            ++result.deliveries;
            const int64_t us = (now - h.sentNs) / 1000;
            result.latencyUs.push_back(uint32_t(std::min<int64_t>(us, UINT32_MAX)));
            if (h.seq <= c.lastSeq) ++c.reordered;
            c.lastSeq = h.seq;
        }
        if (h.seq == r.inFlight && ++r.inFlightGot == int(r.members.size()) - 1 && m_o.pace == Pace::Flat) {
            if (m_o.burstMs > 0)
                r.readyForNext = true; // sent with the others at the next tick
            else
                sendFrame(r, now);
        }
    }

    void onReadable(Client& c, int64_t now) {
        char buf[16384];
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
        if (n <= 0) {
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(m_ep, EPOLL_CTL_DEL, c.fd, nullptr);
                m_shared.failures++;
            }
            return;
        }
        c.in.append(buf, size_t(n));
        if (c.talker && !c.granted && c.in.find("#TALK#") != std::string::npos) {
            c.granted = true;
            sendText(c.fd, "#USERTALK#1");
        }
        // The stream mixes frames with server texts (grants, close-microphone): frames are found by magic.
        size_t pos = 0;
        for (;;) {
            const size_t m = c.in.find(kMagic, pos, 4);
            if (m == std::string::npos) {
                pos = c.in.size() >= 3 ? c.in.size() - 3 : 0;
                break;
            }
            if (c.in.size() - m < size_t(kFrameBytes)) {
                pos = m;
                break;
            }
            FrameHeader h;
            std::memcpy(&h, c.in.data() + m, sizeof h);
            onFrame(c, h, now);
            pos = m + kFrameBytes;
        }
        c.in.erase(0, pos);
    }

    void loop() {
        const int64_t start = nowNs();
        // Talkers are spread over the period so the rooms do not all speak in the same millisecond.
        for (size_t k = 0; k < m_rooms.size(); ++k)
            m_rooms[k].nextSendNs = start + int64_t(k) * kPeriodMs * 1'000'000 / int64_t(m_rooms.size());
        bool warm = false;
        int64_t lastWarmup = 0;
        for (;;) {
            const int phase = m_shared.phase.load();
            if (phase == 4) break;
            int64_t now = nowNs();
            if (!warm && phase <= 1) {
                bool all = true;
                for (const Client& c : m_clients)
                    if (!c.talker && c.any == 0) all = false;
                if (all) {
                    warm = true;
                    m_shared.roomsWarm += int(m_rooms.size());
                }
            }
            int timeoutMs = 5;
            // With burst pacing a frame goes out at the start of the tick in which it falls due.
            const int64_t burstNs = int64_t(m_o.burstMs) * 1'000'000;
            const int64_t dueBy = burstNs > 0 ? now - now % burstNs + burstNs - 1 : now;
            if (m_o.pace == Pace::RealTime) {
                int64_t earliest = INT64_MAX;
                for (Room& r : m_rooms) {
                    if (r.nextSendNs <= dueBy) {
                        sendFrame(r, now);
                        r.nextSendNs += kPeriodMs * 1'000'000LL;
                        if (r.nextSendNs < now) r.nextSendNs = now + kPeriodMs * 1'000'000LL;
                    }
                    earliest = std::min(earliest, r.nextSendNs);
                }
                now = nowNs();
                if (burstNs > 0) earliest -= earliest % burstNs; // wake at the start of its tick
                timeoutMs = int(std::max<int64_t>(0, (earliest - now) / 1'000'000));
            } else if (phase <= 2) {
                if (burstNs > 0) {
                    if (now >= m_nextTickNs) {
                        for (Room& r : m_rooms) {
                            if (!r.readyForNext) continue;
                            r.readyForNext = false;
                            sendFrame(r, now);
                        }
                        m_nextTickNs = now - now % burstNs + burstNs;
                    }
                }
                for (Room& r : m_rooms) {
                    // Start each room, and restart one whose frame got lost (after a second).
                    const bool idle = r.inFlight == 0;
                    if (idle && !warm && now - lastWarmup < 1'000'000LL) continue;
                    const bool stalled = !idle && now - r.inFlightSince > 1'000'000'000LL;
                    if (idle || stalled) {
                        // Before warm-up completes frames go out slowly, so joins and grants settle first.
                        if (!warm && !idle && now - lastWarmup < 100'000'000LL) continue;
                        if (stalled && warm) ++r.stalls;
                        sendFrame(r, now);
                        lastWarmup = now;
                    }
                }
                timeoutMs = burstNs > 0 ? int(std::max<int64_t>(0, (m_nextTickNs - now) / 1'000'000)) : 1;
            }
            epoll_event evs[512];
            // Spinning keeps the generator's own wake-up time out of the latencies it reports.
            const int n = epoll_wait(m_ep, evs, 512, m_o.spin ? 0 : timeoutMs);
            now = nowNs();
            for (int k = 0; k < n; ++k)
                onReadable(m_clients[evs[k].data.u32], now);
        }
        for (const Room& r : m_rooms) {
            result.expected += r.measuredSent * (r.members.size() - 1);
            result.stalls += r.stalls;
        }
        for (const Client& c : m_clients)
            result.reordered += c.reordered;
    }

    const Options& m_o;
    Shared& m_shared;
    int m_ep = -1;
    int64_t m_nextTickNs = 0;
    std::vector<Client> m_clients;
    std::vector<Room> m_rooms;
    std::vector<int> m_names;
};

struct ProcSample {
    double cpuSeconds = 0;
    double userSeconds = 0;
    long rssKiB = 0;
    long hwmKiB = 0;
};

ProcSample sample(int pid) {
    ProcSample s;
    if (pid <= 0) return s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name, which may itself hold blanks.
    const size_t close = line.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        std::vector<std::string> f;
        while (rest >> field)
            f.push_back(field);
        if (f.size() > 13) {
            const double tick = double(sysconf(_SC_CLK_TCK));
            s.cpuSeconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
            s.userSeconds = std::stod(f[11]) / tick;
        }
    }
    // Time on CPU in nanoseconds, summed over the threads: the clock ticks of stat are too coarse for
    // a server that uses a few percent of a core.
    double runNs = 0;
    bool haveRun = false;
    if (DIR* tasks = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream sched("/proc/" + std::to_string(pid) + "/task/" + e->d_name + "/schedstat");
            double ns = 0;
            if (sched >> ns) {
                runNs += ns;
                haveRun = true;
            }
        }
        closedir(tasks);
    }
    if (haveRun) s.cpuSeconds = runNs / 1e9;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0) s.hwmKiB = std::atol(line.c_str() + 6);
    }
    return s;
}

// How often a text occurs in a file (a server's log), 0 when it cannot be read.
long countInFile(const std::string& path, const std::string& text) {
    std::ifstream f(path, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    long n = 0;
    for (size_t pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + text.size()))
        ++n;
    return n;
}

// Counts the server's system calls, by name, over a window: perf stat on its tracepoints, attached
// beforehand with its counters off and switched on and off through perf's control pipe.
class SyscallCounter {
public:
    bool attach(int pid, const std::string& file) {
        int ctl[2], ack[2];
        if (pipe(ctl) != 0 || pipe(ack) != 0) return false;
        m_file = file;
        m_child = fork();
        if (m_child == 0) {
            ::close(ctl[1]);
            ::close(ack[0]);
            const std::string p = std::to_string(pid);
            const std::string control = "fd:" + std::to_string(ctl[0]) + "," + std::to_string(ack[1]);
            // A handful of tracepoints: enabling all of them makes every call several times slower,
            // which changes how a server that yields on time behaves.
            const char* events = "raw_syscalls:sys_enter,syscalls:sys_enter_poll,syscalls:sys_enter_ppoll,"
                                 "syscalls:sys_enter_sendto,syscalls:sys_enter_recvfrom,"
                                 "syscalls:sys_enter_epoll_wait,syscalls:sys_enter_read,"
                                 "syscalls:sys_enter_write,syscalls:sys_enter_futex,"
                                 "syscalls:sys_enter_fdatasync,syscalls:sys_enter_pwrite64";
            execlp("perf", "perf", "stat", "-x,", "-e", events, "-D", "-1", "--control", control.c_str(),
                   "-p", p.c_str(), "-o", file.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(ctl[0]);
        ::close(ack[1]);
        m_ctl = ctl[1];
        m_ack = ack[0];
        // perf needs a moment to open its counters on every thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return m_child > 0;
    }
    void enable() { command("enable\n"); }
    void disable() { command("disable\n"); }
    // Ends perf; returns the total and the busiest of the named calls ("name:count,...").
    long stop(std::string& top) {
        if (m_child <= 0) return -1;
        kill(m_child, SIGINT);
        int status = 0;
        waitpid(m_child, &status, 0);
        ::close(m_ctl);
        ::close(m_ack);
        std::ifstream f(m_file);
        std::string line;
        std::vector<std::pair<long, std::string>> calls;
        long total = 0;
        while (std::getline(f, line)) {
            const size_t c1 = line.find(',');
            if (c1 == std::string::npos) continue;
            const long n = std::atol(line.substr(0, c1).c_str());
            if (n <= 0) continue;
            if (line.find("raw_syscalls:sys_enter") != std::string::npos) {
                total = n;
                continue;
            }
            const size_t at = line.find("syscalls:sys_enter_");
            if (at == std::string::npos) continue;
            const size_t nameStart = at + 19;
            calls.emplace_back(n, line.substr(nameStart, line.find(',', nameStart) - nameStart));
        }
        std::sort(calls.rbegin(), calls.rend());
        for (size_t i = 0; i < calls.size() && i < 5; ++i)
            top += (i ? "," : "") + calls[i].second + ":" + std::to_string(calls[i].first);
        return total;
    }

private:
    void command(const char* text) {
        if (m_child <= 0) return;
        if (::write(m_ctl, text, std::strlen(text)) < 0) return;
        char buf[16];
        if (::read(m_ack, buf, sizeof buf) < 0) return; // "ack\n" once perf has switched
    }

    pid_t m_child = -1;
    int m_ctl = -1;
    int m_ack = -1;
    std::string m_file;
};

void raiseFileLimit() {
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

void usage() {
    std::fprintf(stderr,
                 "usage: loadgen --port N [--protocol roomhost|voice] [--pace realtime|flat]\n"
                 "               [--clients N] [--rooms R] [--first-room K] [--seconds S] [--threads T]\n"
                 "               [--pid PID] [--label NAME] [--host A] [--spin] [--burst-ms MS]\n"
                 "               [--login-log FILE] [--syscalls PERF-OUTPUT-FILE]\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--spin") {
            o.spin = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--protocol") {
            if (v == "roomhost")
                o.protocol = Protocol::Roomhost;
            else if (v == "voice")
                o.protocol = Protocol::Voice;
            else
                return false;
        } else if (a == "--pace") {
            if (v == "realtime")
                o.pace = Pace::RealTime;
            else if (v == "flat")
                o.pace = Pace::Flat;
            else
                return false;
        } else if (a == "--host") {
            o.host = v;
        } else if (a == "--label") {
            o.label = v;
        } else if (a == "--login-log") {
            o.loginLog = v;
        } else if (a == "--syscalls") {
            o.syscallsFile = v;
        } else {
            const int n = std::atoi(v.c_str());
            if (a == "--port")
                o.port = n;
            else if (a == "--clients")
                o.clients = n;
            else if (a == "--rooms")
                o.rooms = n;
            else if (a == "--first-room")
                o.firstRoom = n;
            else if (a == "--seconds")
                o.seconds = n;
            else if (a == "--threads")
                o.threads = n;
            else if (a == "--pid")
                o.pid = n;
            else if (a == "--burst-ms")
                o.burstMs = n;
            else
                return false;
        }
    }
    return o.port > 0 && o.rooms > 0 && o.clients >= 2 * o.rooms && o.threads > 0 && o.seconds > 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    raiseFileLimit();
    const int perRoom = o.clients / o.rooms;
    const int threads = std::min(o.threads, o.rooms);

    Shared shared;
    const ProcSample before = sample(o.pid);
    // voice writes one entry per login read (UTF-8 on its console).
    const std::string loginEntry = "\xE8\xBF\x9B\xE5\x85\xA5\xE8\x81\x8A\xE5\xA4\xA9\xE5\xAE\xA4(";
    const long loginsBefore = o.loginLog.empty() ? 0 : countInFile(o.loginLog, loginEntry);
    std::vector<std::unique_ptr<Worker>> workers;
    int firstClient = 0;
    for (int t = 0; t < threads; ++t) {
        std::vector<int> numbers;
        for (int r = t; r < o.rooms; r += threads)
            numbers.push_back(o.firstRoom + r);
        workers.push_back(std::make_unique<Worker>(o, shared, numbers, firstClient, perRoom));
        firstClient += int(numbers.size()) * perRoom;
    }
    // Connect the threads one after another: index order then follows room order, as a real crowd's would
    // not, but the server's accept path is not what this measures.
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        running.emplace_back([&w = *workers[size_t(t)]] { w.run(); });
        while (shared.threadsReady.load() <= t)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (shared.failures.load() > 0) {
        shared.phase = 4;
        for (auto& th : running)
            th.join();
        std::fprintf(stderr, "loadgen: set-up failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (o.protocol == Protocol::Voice && !o.loginLog.empty()) {
        // Logins get no answer, and a talk request read together with a pending login would spoil both:
        // wait until the log shows every login read.
        const int64_t deadline = nowNs() + 300'000'000'000LL;
        while (countInFile(o.loginLog, loginEntry) - loginsBefore < perRoom * o.rooms && nowNs() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (o.protocol == Protocol::Voice && o.pid > 0) {
        // Logins get no answer. A talk request read together with a pending login would spoil both, so
        // wait until the server has digested them: its CPU time stops growing.
        const int64_t deadline = nowNs() + 300'000'000'000LL;
        double last = sample(o.pid).cpuSeconds;
        while (nowNs() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            const double cpu = sample(o.pid).cpuSeconds;
            if (cpu - last < 0.02) break;
            last = cpu;
        }
    }
    const ProcSample idle = sample(o.pid);

    shared.phase = 1;
    const int64_t warmDeadline = nowNs() + 60'000'000'000LL;
    while (shared.roomsWarm.load() < o.rooms && nowNs() < warmDeadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool warm = shared.roomsWarm.load() >= o.rooms;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));

    SyscallCounter syscalls;
    if (!o.syscallsFile.empty() && o.pid > 0) syscalls.attach(o.pid, o.syscallsFile);
    const ProcSample m0 = sample(o.pid);
    const int64_t t0 = nowNs();
    syscalls.enable();
    shared.phase = 2;
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    shared.phase = 3;
    syscalls.disable();
    const int64_t t1 = nowNs();
    const ProcSample m1 = sample(o.pid);
    std::string topCalls;
    const long syscallCount = o.syscallsFile.empty() ? -1 : syscalls.stop(topCalls);
    // Late frames still count as delivered (their latency shows it); then the counts are closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    shared.phase = 4;
    for (auto& th : running)
        th.join();
    const ProcSample end = sample(o.pid);

    std::vector<uint32_t> lat;
    uint64_t deliveries = 0, expected = 0, reordered = 0, sent = 0, stalls = 0, sendFailures = 0, foreign = 0;
    for (auto& w : workers) {
        lat.insert(lat.end(), w->result.latencyUs.begin(), w->result.latencyUs.end());
        deliveries += w->result.deliveries;
        expected += w->result.expected;
        reordered += w->result.reordered;
        sent += w->result.sent;
        stalls += w->result.stalls;
        sendFailures += w->result.sendFailures;
        foreign += w->result.foreign;
    }
    std::sort(lat.begin(), lat.end());
    auto pct = [&](double p) -> double {
        if (lat.empty()) return 0;
        return lat[std::min(lat.size() - 1, size_t(p * double(lat.size())))];
    };
    const double seconds = double(t1 - t0) / 1e9;
    const double cpu = m1.cpuSeconds - m0.cpuSeconds;
    const int clients = perRoom * o.rooms;
    std::printf(
        "label=%s clients=%d rooms=%d pace=%s burst_ms=%d warm=%d seconds=%.2f sent=%llu deliveries=%llu "
        "expected=%llu lost=%lld reordered=%llu foreign=%llu stalls=%llu send_failures=%llu conn_failures=%d "
        "p50_us=%.0f p99_us=%.0f max_us=%u deliveries_per_s=%.0f cpu_s=%.3f "
        "cpu_us_per_delivery=%.3f user_us_per_delivery=%.3f rss_before_kib=%ld rss_idle_kib=%ld "
        "rss_per_conn_kib=%.2f hwm_kib=%ld",
        o.label.c_str(), clients, o.rooms, o.pace == Pace::Flat ? "flat" : "realtime", o.burstMs,
        warm ? 1 : 0, seconds, (unsigned long long)sent, (unsigned long long)deliveries,
        (unsigned long long)expected, (long long)expected - (long long)deliveries,
        (unsigned long long)reordered, (unsigned long long)foreign, (unsigned long long)stalls,
        (unsigned long long)sendFailures, shared.failures.load(), pct(0.50), pct(0.99),
        lat.empty() ? 0u : lat.back(), double(deliveries) / seconds, cpu,
        deliveries ? cpu * 1e6 / double(deliveries) : 0.0,
        deliveries ? (m1.userSeconds - m0.userSeconds) * 1e6 / double(deliveries) : 0.0, before.rssKiB,
        idle.rssKiB, double(idle.rssKiB - before.rssKiB) / clients, end.hwmKiB);
    if (syscallCount >= 0)
        std::printf(" syscalls=%ld syscalls_per_delivery=%.2f top_syscalls=%s", syscallCount,
                    deliveries ? double(syscallCount) / double(deliveries) : 0.0, topCalls.c_str());
    std::printf("\n");
    return 0;
}
