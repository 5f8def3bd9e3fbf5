// Free loopback ports for tests and harnesses; header-only and Qt-only, so the fuzz project can use it too.
#pragma once

#include <QRandomGenerator>
#include <QtGlobal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::testsupport {

// A loopback port that nothing listens on right now (the kernel picks it); 0 when none could be had.
inline int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// A port free on every address, below 32768: the servers and controls keep ports in 16 signed bits, and
// the kernel's own choice lies above that range. 0 when none was found.
inline int freeLowPort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + int(QRandomGenerator::global()->bounded(12000));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(quint16(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return port;
    }
    return 0;
}

// A low port other than `taken`, for a program that listens on two.
inline int freeLowPortBesides(int taken) {
    int port = 0;
    do
        port = freeLowPort();
    while (port == taken && port != 0);
    return port;
}

} // namespace korvel::testsupport
