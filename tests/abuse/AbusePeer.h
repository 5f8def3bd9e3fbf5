// Raw loopback peers for abuse tests: blocking-free sockets that can stall, reset or trickle.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QThread>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace abuse {

class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { close(); }

    // Connects within timeoutMs; false when the connection was not established.
    bool connectTo(int port, int timeoutMs = 3000) {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return false;
        const int one = 1;
        ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(quint16(port));
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        if (errno != EINPROGRESS) return false;
        pollfd p{m_fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return false;
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        return err == 0;
    }
    // A small receive buffer so that a peer that never reads stalls the sender soon.
    void shrinkReceiveBuffer() {
        const int size = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    qsizetype send(const QByteArray& bytes) {
        if (m_fd < 0) return -1;
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
    }
    // Reads what is there now; false once the other side closed or reset.
    bool pump() {
        if (m_fd < 0) return false;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
            if (n > 0) {
                m_received.append(buf, qsizetype(n));
                continue;
            }
            if (n == 0) return false;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
    }
    // Waits until `what` has arrived or the peer closed; true when it arrived.
    bool waitFor(const QByteArray& what, int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            const bool open = pump();
            if (m_received.contains(what)) return true;
            if (!open) return false;
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return false;
    }
    // Waits until the other side closed; true when it did.
    bool waitClosed(int timeoutMs = 5000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            if (!pump()) return true;
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        return false;
    }
    // Closes with a reset instead of an orderly end.
    void reset() {
        if (m_fd < 0) return;
        linger l{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close();
    }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    bool isOpen() const { return m_fd >= 0; }
    const QByteArray& received() const { return m_received; }

private:
    int m_fd = -1;
    QByteArray m_received;
};

} // namespace abuse
