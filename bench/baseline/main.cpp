// Reference relay: one thread, one epoll, "#room N" joins and 324/325-byte reads fanned out to the room.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// A record sits at the index of its descriptor and is reset on both accept and drop, so a reused
// descriptor number inherits no room or pending bytes. While out holds bytes, the descriptor is
// also watched for EPOLLOUT.
struct Peer {
    bool open = false;
    int room = -1;
    std::string out; // bytes the kernel did not take yet
};

volatile sig_atomic_t g_quit = 0;

void onSignal(int) {
    g_quit = 1;
}

class Relay {
public:
    explicit Relay(int listener) : m_listener(listener) {
        m_ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listener;
        epoll_ctl(m_ep, EPOLL_CTL_ADD, listener, &ev);
    }

    void run() {
        std::vector<epoll_event> evs(1024);
        while (!g_quit) {
            // A signal makes epoll_wait return -1, which skips the inner loop and lets g_quit be
            // read again. The 500 ms limit covers a signal that lands just before the wait begins.
            const int n = epoll_wait(m_ep, evs.data(), int(evs.size()), 500);
            for (int k = 0; k < n; ++k) {
                const int fd = evs[size_t(k)].data.fd;
                if (fd == m_listener) {
                    accept();
                    continue;
                }
                if (evs[size_t(k)].events & EPOLLOUT) flush(fd);
                if (evs[size_t(k)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read(fd);
            }
        }
    }

private:
    Peer& peer(int fd) {
        // Growing the vector moves the records, so a Peer reference does not survive a call with a
        // descriptor beyond the current size.
        if (size_t(fd) >= m_peers.size()) m_peers.resize(size_t(fd) + 1);
        return m_peers[size_t(fd)];
    }

    void accept() {
        for (;;) {
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Peer& p = peer(fd);
            p = Peer{};
            p.open = true;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(m_ep, EPOLL_CTL_ADD, fd, &ev);
        }
    }

    void drop(int fd) {
        Peer& p = peer(fd);
        // A peer dropped during a fan-out may still have an event in the current batch; its read
        // then fails and comes back here, so a second drop must do nothing.
        if (!p.open) return;
        if (p.room >= 0) {
            auto& members = m_rooms[p.room];
            members.erase(std::remove(members.begin(), members.end(), fd), members.end());
        }
        p = Peer{};
        epoll_ctl(m_ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
    }

    void read(int fd) {
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            drop(fd);
            return;
        }
        if (n < 0) return;
        Peer& p = peer(fd);
        // The length of a single read decides whether it is audio. Audio from a peer that has not
        // joined a room is discarded.
        if (n == 324 || n == 325) {
            if (p.room < 0) return;
            // Copy: a send failure below may drop a member and change the list.
            const std::vector<int> members = m_rooms[p.room];
            for (int m : members)
                if (m != fd) send(m, buf, size_t(n));
            return;
        }
        // A join counts once per connection, since room must still be negative. "#room12" is 7
        // bytes, so the 2 after the prefix are copied into a terminated string and parsed as room
        // 12; descriptor 9 would get "#user9" back.
        if (n > 5 && std::memcmp(buf, "#room", 5) == 0 && p.room < 0) {
            p.room = std::atoi(std::string(buf + 5, size_t(n - 5)).c_str());
            m_rooms[p.room].push_back(fd);
            const std::string reply = "#user" + std::to_string(fd) + "\r\n";
            send(fd, reply.data(), reply.size());
        }
    }

    void send(int fd, const char* data, size_t n) {
        Peer& p = peer(fd);
        if (!p.open) return;
        // Writing directly is allowed only with nothing pending; otherwise the new bytes would
        // overtake the queued ones and break the order of the stream.
        if (p.out.empty()) {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w == ssize_t(n)) return;
            if (w < 0 && errno != EAGAIN) {
                drop(fd);
                return;
            }
            // If the kernel takes 200 of 325 bytes, the last 125 are kept for flush; on EAGAIN all
            // 325 are kept.
            const size_t done = w < 0 ? 0 : size_t(w);
            p.out.assign(data + done, n - done);
            watchWrites(fd, true);
            return;
        }
        p.out.append(data, n);
    }

    void flush(int fd) {
        Peer& p = peer(fd);
        if (p.out.empty()) return;
        const ssize_t w = ::send(fd, p.out.data(), p.out.size(), MSG_NOSIGNAL);
        if (w < 0) {
            if (errno != EAGAIN) drop(fd);
            return;
        }
        p.out.erase(0, size_t(w));
        // Epoll is level-triggered here, so a writable socket left on EPOLLOUT with nothing to
        // send would wake the loop without pause.
        if (p.out.empty()) watchWrites(fd, false);
    }

    void watchWrites(int fd, bool on) {
        epoll_event ev{};
        // EPOLL_CTL_MOD replaces the whole mask, so EPOLLIN has to be given again or the peer
        // would no longer be read.
        ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        epoll_ctl(m_ep, EPOLL_CTL_MOD, fd, &ev);
    }

    int m_listener;
    int m_ep;
    std::vector<Peer> m_peers;
    std::unordered_map<int, std::vector<int>> m_rooms;
};

} // namespace

int main(int argc, char** argv) {
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    rlimit lim;
    // Each client costs one descriptor, so the soft limit is raised to the hard one.
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(listener, 4096) < 0) {
        std::perror("baseline_relay: listen");
        return 1;
    }
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a free port at bind, and the number is known only by asking for
    // it here.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::printf("%d\n", ntohs(a.sin_port));
    // Output to a pipe is buffered, and run does not return until a signal, so a waiting reader
    // would not see the port without this flush.
    std::fflush(stdout);
    Relay(listener).run();
    return 0;
}
