// A self-pipe: the handler can only write a byte; the loop reads it.
#include "tools/roomvoice/SignalQuit.h"

#include <QSocketNotifier>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace korvel::roomvoice {

namespace {
int g_writeFd = -1; // the handler reaches nothing else
void onSignal(int) {
    const char b = 1;
    // write() may be called from a signal handler. The result is ignored: if the socket is full,
    // bytes are already waiting to wake the loop.
    [[maybe_unused]] const ssize_t n = ::write(g_writeFd, &b, 1);
}
} // namespace

SignalQuit::SignalQuit(QObject* parent) : QObject(parent) {
    // On failure no handler is installed, so both signals keep their default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_fds) != 0) return;
    g_writeFd = m_fds[1];
    auto* n = new QSocketNotifier(m_fds[0], QSocketNotifier::Read, this);
    connect(n, &QSocketNotifier::activated, this, &SignalQuit::onReadable);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

SignalQuit::~SignalQuit() {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The handlers are taken off first, so none writes to a closed descriptor.
    g_writeFd = -1;
    for (int fd : m_fds)
        if (fd >= 0) ::close(fd);
}

void SignalQuit::onReadable() {
    char b[16];
    // Reads until the non-blocking socket is empty, so several quick signals may give one request.
    while (::read(m_fds[0], b, sizeof b) > 0) {
    }
    emit requested();
}

} // namespace korvel::roomvoice
