// Load generator for web servers whose answers end at the close: each connection sends one request, reads
// until the server closes, checks the answer, and connects again. Both servers under test get the same
// bytes and end each answer the same way, so neither is charged for a connection the client never uses.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Keeps a fixed number of TCP connections busy against one HTTP server for a set time, then prints
// one line of throughput, error and CPU figures. main builds the request once and splits the
// connections among workers, each with its own thread, epoll instance, clients and counters. A
// client slot goes through connect, send, read to the close and check, then starts over. Workers
// share two atomic flags with main: measuring drops first, so later outcomes go uncounted, and
// stop then ends the loops. The counters need no locks because main adds them up after joining the
// threads.
struct Options {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string path = "/";
    std::vector<std::string> headers;
    int threads = 2;
    int connections = 50;
    int seconds = 10;
    long long bodyBytes = -1; // expected body length; -1: not checked
    int pid = 0;              // server whose CPU time is measured over the run
    std::string label = "server";
};

// Monotonic, so a change of the system's wall clock during a run cannot bend the measured times.
int64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The bytes wrk sends for the same URL and -H options.
std::string requestBytes(const Options& o) {
    std::string r = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) + "\r\n";
    for (const std::string& h : o.headers)
        r += h + "\r\n";
    return r + "\r\n";
}

// One instance per worker. An answer read to its close within the window lands in exactly one of
// requests, badStatus and badLength, while bytes takes in the heads and the bad answers too.
struct Counts {
    uint64_t requests = 0;
    uint64_t bytes = 0;
    uint64_t connectErrors = 0;
    uint64_t readErrors = 0;
    uint64_t badStatus = 0;
    uint64_t badLength = 0;
};

// One client connection; only the head of the answer is kept, the body is counted.
struct Client {
    // -1 marks a slot without an open socket; onEvent and the closing sweep in run skip it.
    int fd = -1;
    int64_t startNs = 0;
    // Separates the two phases of a connection: false while the connect is pending, true once the
    // request is out and the answer is awaited.
    bool sent = false;
    uint64_t received = 0;
    std::string head;
    bool headDone = false;
    // Length of the head including its blank line, or UINT64_MAX when no end of the head turned
    // up.
    uint64_t headBytes = 0;
};

class Worker {
public:
    // The options are kept by reference and must outlive the worker; the address and the request
    // are copied.
    Worker(const Options& o, const sockaddr_in& addr, const std::string& request, int count)
        : m_o(o), m_addr(addr), m_request(request), m_clients(size_t(count)) {}

    void run(const std::atomic<bool>& stop, const std::atomic<bool>& measuring) {
        m_epfd = epoll_create1(EPOLL_CLOEXEC);
        for (size_t i = 0; i < m_clients.size(); ++i)
            start(i);
        epoll_event events[256];
        while (!stop.load(std::memory_order_relaxed)) {
            // The 50 ms timeout bounds how long an idle worker takes to notice stop.
            const int n = epoll_wait(m_epfd, events, 256, 50);
            // Read once per batch, so the events of one batch are all counted or all ignored.
            const bool counting = measuring.load(std::memory_order_relaxed);
            for (int k = 0; k < n; ++k)
                onEvent(size_t(events[k].data.u64), events[k].events, counting);
        }
        // An answer still open after a second is stuck, not merely in flight.
        const int64_t end = nowNs();
        for (Client& c : m_clients) {
            if (c.fd < 0) continue;
            if (end - c.startNs > 1000000000) ++m_stalled;
            close(c.fd);
        }
        close(m_epfd);
    }

    Counts counts;
    uint64_t stalled() const { return m_stalled; }

private:
    void start(size_t i) {
        Client& c = m_clients[i];
        // Clears the head, sizes and flags of the previous answer. The old descriptor must be
        // closed by now, since its number is lost here.
        c = Client{};
        c.startNs = nowNs();
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0) {
            ++counts.connectErrors;
            return;
        }
        // A non-blocking connect normally reports EINPROGRESS; its real outcome comes later, when
        // onEvent reads SO_ERROR.
        if (connect(c.fd, reinterpret_cast<const sockaddr*>(&m_addr), sizeof m_addr) != 0 &&
            errno != EINPROGRESS) {
            ++counts.connectErrors;
            close(c.fd);
            c.fd = -1;
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        // The event carries the slot's index, which stays valid because m_clients never changes
        // size and a restarted client keeps its slot.
        ev.data.u64 = i;
        epoll_ctl(m_epfd, EPOLL_CTL_ADD, c.fd, &ev);
    }

    void restart(size_t i) {
        // Closing the descriptor also takes it out of the epoll set, so no EPOLL_CTL_DEL is
        // needed.
        close(m_clients[i].fd);
        m_clients[i].fd = -1;
        start(i);
    }

    // After restart the reference c already describes the next connection, which is why each path
    // returns right after calling it.
    void onEvent(size_t i, uint32_t events, bool counting) {
        Client& c = m_clients[i];
        if (c.fd < 0) return;
        if (!c.sent) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0 || (events & EPOLLERR)) {
                if (counting) ++counts.connectErrors;
                restart(i);
                return;
            }
            // Without MSG_NOSIGNAL, writing to a connection the server has dropped would raise
            // SIGPIPE and end the whole process. The request has to go out in one piece; a short
            // send is treated as a failure.
            const ssize_t w = send(c.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL);
            if (w != ssize_t(m_request.size())) {
                if (counting) ++counts.readErrors;
                restart(i);
                return;
            }
            c.sent = true;
            epoll_event ev{};
            // A connected socket is nearly always writable, so staying on EPOLLOUT would wake this
            // level-triggered loop without pause.
            ev.events = EPOLLIN;
            ev.data.u64 = i;
            epoll_ctl(m_epfd, EPOLL_CTL_MOD, c.fd, &ev);
            return;
        }
        char buffer[65536];
        // Reads until the socket is empty or the server closes. A result of 0 is the close and
        // thus the end of the answer.
        for (;;) {
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                take(c, buffer, size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0 && errno == EINTR) continue;
            // Outside the window the result is dropped, but the connection is still replaced, so
            // the server stays under load until stop.
            if (counting) {
                if (n < 0)
                    ++counts.readErrors;
                else
                    finish(c);
            }
            restart(i);
            return;
        }
    }

    static void take(Client& c, const char* data, size_t n) {
        c.received += n;
        if (c.headDone) return;
        c.head.append(data, n);
        // Searches the whole collected head, so an end split over two reads, such as CR LF CR and
        // then LF, is still found.
        const size_t end = c.head.find("\r\n\r\n");
        if (end != std::string::npos) {
            c.headDone = true;
            c.headBytes = end + 4;
            // Drops body bytes that came along with the head. With a 120-byte head and 1000 bytes
            // of body in one read, received is 1120, while head and headBytes end at 120.
            c.head.resize(end + 4);
        } else if (c.head.size() > 16384) {
            c.headDone = true; // no head end in sight: counted as a bad answer
            c.headBytes = UINT64_MAX;
        }
    }

    // The server closed: the answer is complete.
    void finish(const Client& c) {
        counts.bytes += c.received;
        // Twelve characters cover the version and the status code, so a 200 under HTTP/1.0 fails
        // too, as does a close before the first byte.
        if (c.head.compare(0, 12, "HTTP/1.1 200") != 0 || c.headBytes == UINT64_MAX || !c.headDone) {
            ++counts.badStatus;
            return;
        }
        // The head is known to be complete here, so the subtraction cannot wrap: 1120 received
        // less a head of 120 leaves 1000 to compare.
        if (m_o.bodyBytes >= 0 && c.received - c.headBytes != uint64_t(m_o.bodyBytes)) {
            ++counts.badLength;
            return;
        }
        ++counts.requests;
    }

    const Options& m_o;
    sockaddr_in m_addr;
    std::string m_request;
    std::vector<Client> m_clients;
    int m_epfd = -1;
    uint64_t m_stalled = 0;
};

// CPU time of a process in nanoseconds, summed over its threads.
double processCpuNs(int pid) {
    double total = 0;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(base.c_str())) {
        while (dirent* e = readdir(tasks)) {
            if (e->d_name[0] == '.') continue;
            // The first field of schedstat is the time the thread has spent on a CPU, in
            // nanoseconds. A thread that has gone by the time it is read adds nothing.
            std::ifstream sched(base + "/" + e->d_name + "/schedstat");
            double ns = 0;
            if (sched >> ns) total += ns;
        }
        closedir(tasks);
    }
    return total;
}

double ownCpuNs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e9 +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) * 1e3;
}

void usage() {
    std::fprintf(stderr, "usage: portal_load --port N [--host A] [--path /P] [--header 'Name: value']...\n"
                         "                   [--threads T] [--connections C] [--seconds S] [--body-bytes B]\n"
                         "                   [--pid SERVER-PID] [--label NAME]\n");
}

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so a name in last place is an error.
        if (i + 1 >= argc) return false;
        const std::string v = argv[++i];
        if (a == "--host")
            o.host = v;
        else if (a == "--path")
            o.path = v;
        else if (a == "--header")
            o.headers.push_back(v);
        else if (a == "--label")
            o.label = v;
        else if (a == "--port")
            o.port = std::atoi(v.c_str());
        else if (a == "--threads")
            o.threads = std::atoi(v.c_str());
        else if (a == "--connections")
            o.connections = std::atoi(v.c_str());
        else if (a == "--seconds")
            o.seconds = std::atoi(v.c_str());
        else if (a == "--body-bytes")
            o.bodyBytes = std::atoll(v.c_str());
        else if (a == "--pid")
            o.pid = std::atoi(v.c_str());
        else
            return false;
    }
    // atoi turns text that is no number into 0, which these checks reject for the four values. At
    // least as many connections as threads means that no worker is left without a client.
    return o.port > 0 && o.threads > 0 && o.connections >= o.threads && o.seconds > 0;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(o.port));
    if (inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
        std::fprintf(stderr, "portal_load: %s is not an IPv4 address\n", o.host.c_str());
        return 2;
    }
    const std::string request = requestBytes(o);

    std::vector<std::unique_ptr<Worker>> workers;
    for (int t = 0; t < o.threads; ++t) {
        // Spreads the remainder over the first workers: 50 connections on 4 threads give 13, 13,
        // 12 and 12.
        const int share = o.connections / o.threads + (t < o.connections % o.threads ? 1 : 0);
        workers.push_back(std::make_unique<Worker>(o, addr, request, share));
    }
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{true};
    const double server0 = o.pid ? processCpuNs(o.pid) : 0;
    const double client0 = ownCpuNs();
    const int64_t t0 = nowNs();
    std::vector<std::thread> threads;
    for (auto& w : workers)
        threads.emplace_back([&stop, &measuring, w = w.get()] { w->run(stop, measuring); });
    timespec run{o.seconds, 0};
    nanosleep(&run, nullptr);
    // The window closes before the clock and the CPU times are read, and stop comes last, so
    // tearing down the connections stays out of the figures.
    measuring = false;
    const int64_t t1 = nowNs();
    const double client1 = ownCpuNs();
    const double server1 = o.pid ? processCpuNs(o.pid) : 0;
    stop = true;
    for (std::thread& t : threads)
        t.join();

    Counts all;
    uint64_t stalled = 0;
    for (auto& w : workers) {
        all.requests += w->counts.requests;
        all.bytes += w->counts.bytes;
        all.connectErrors += w->counts.connectErrors;
        all.readErrors += w->counts.readErrors;
        all.badStatus += w->counts.badStatus;
        all.badLength += w->counts.badLength;
        stalled += w->stalled();
    }
    const double seconds = double(t1 - t0) / 1e9;
    // Without a single good answer the per-request figures print as 0 instead of dividing by zero.
    const double perRequest = all.requests ? 1.0 / double(all.requests) : 0;
    // client_cpu_pct is relative to one core, so two busy threads can approach 200. Rates use the
    // measured time, not the requested seconds.
    std::printf("label=%s requests=%llu requests_per_s=%.0f bytes=%llu errors_connect=%llu errors_read=%llu "
                "errors_status=%llu errors_length=%llu stalled=%llu client_cpu_pct=%.0f "
                "client_cpu_us_per_request=%.1f",
                o.label.c_str(), (unsigned long long)all.requests, double(all.requests) / seconds,
                (unsigned long long)all.bytes, (unsigned long long)all.connectErrors,
                (unsigned long long)all.readErrors, (unsigned long long)all.badStatus,
                (unsigned long long)all.badLength, (unsigned long long)stalled,
                100.0 * (client1 - client0) / (seconds * 1e9), (client1 - client0) / 1e3 * perRequest);
    if (o.pid) std::printf(" server_cpu_us_per_request=%.1f", (server1 - server0) / 1e3 * perRequest);
    std::printf("\n");
    const uint64_t errors = all.connectErrors + all.readErrors + all.badStatus + all.badLength + stalled;
    return errors == 0 ? 0 : 1;
}
