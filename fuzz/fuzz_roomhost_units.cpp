// Fuzzes roomhost's voice units over real loopback connections. The input is a list of units, each
// [client byte][length high][length low][bytes]; each unit is sent in one write and handled before the next.
#include "FuzzSupport.h"
#include "newserver/RoomTable.h"
#include "newserver/VoiceServer.h"
#include "platform/net/Connection.h"
#include "platform/net/ConnectionPool.h"
#include "platform/net/EventLoop.h"
#include "platform/net/Reactor.h"
#include "platform/text/CodePage.h"

#include <QElapsedTimer>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/tcp.h>

using namespace korvel;
using namespace korvel::roomhost;

namespace {

constexpr int kClients = 3;

struct Host {
    RoomTable rooms;
    std::unique_ptr<net::Reactor> reactor;
    std::unique_ptr<VoiceServer> voice;
    int port = 0;
    qint64 handled = 0; // bytes the server has taken in, counted after its own handler ran
    int accepted = 0;

    Host() {
        fuzz::app();
        text::setSystemCodePage("CP936");
        rooms.reset(10);
        for (int r : {1, 2, 3, 5}) {
            rooms.slot(r).RoomID = qint16(r);
            rooms.slot(r).MaxNum = 2;
        }
        reactor = std::make_unique<net::Reactor>();
        voice = std::make_unique<VoiceServer>(*reactor, rooms);
        QObject::connect(&voice->SckServer(), &net::ConnectionPool::dataArrival, voice.get(),
                         [this](int, qint64 bytes) { handled += bytes; });
        QObject::connect(voice.get(), &VoiceServer::connectionAccepted, voice.get(),
                         [this](int) { ++accepted; });
        QString why;
        port = fuzz::freePort();
        if (!voice->listen(port, &why)) std::abort();
    }
};

int connectClient(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(quint16(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Reads what the server sent; false once the server has closed the connection.
bool drain(int fd) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Host host;
    int fds[kClients];
    for (int& fd : fds)
        fd = connectClient(host.port);
    // Let the server accept all of them.
    const int before = host.accepted;
    waitUntil([&] { return host.accepted >= before + kClients; }, 2000);

    size_t at = 0;
    while (at + 3 <= size) {
        const int c = data[at] % kClients;
        size_t len = size_t((data[at + 1] << 8) | data[at + 2]) % 1024;
        at += 3;
        len = std::min(len, size - at);
        if (fds[c] < 0 || len == 0) {
            at += len;
            continue;
        }
        const qint64 target = host.handled + qint64(len);
        const ssize_t sent = ::send(fds[c], data + at, len, MSG_NOSIGNAL);
        at += len;
        if (sent <= 0) continue;
        bool open = true;
        waitUntil(
            [&] {
                open = open && drain(fds[c]);
                return host.handled >= target || !open;
            },
            2000);
        for (int& fd : fds)
            if (fd >= 0 && !drain(fd)) {
                ::close(fd);
                fd = -1;
            }
    }
    for (int& fd : fds)
        if (fd >= 0) ::close(fd);
    for (int turn = 0; turn < 20; ++turn)
        doEvents();
    // The member sweep takes closed connections out of their rooms, so the next input starts clean.
    host.voice->tick();
    return 0;
}
