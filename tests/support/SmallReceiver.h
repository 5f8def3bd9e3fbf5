// A loopback TCP connection whose kernel receive buffer is made small before it connects, for tests of a
// peer that never reads: what a server sends it piles up on the server's side soon. Plain POSIX calls, so
// that nothing reads on its behalf.
#pragma once

#include <QtGlobal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::testsupport {

// The connected socket (blocking), or -1 when it could not be made; the caller closes it.
inline int connectSmallReceiver(int port, int receiveBuffer = 4096) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Loopback: the kernel completes the connection before the server accepts it.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace korvel::testsupport
