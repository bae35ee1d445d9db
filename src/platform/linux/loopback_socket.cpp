// POSIX sockets behind the sign-in listener's small socket interface (loopback/socket_backend.h).
#include "core/os_error.h"
#include "core/try.h"
#include "loopback/socket.h"
#include "loopback/socket_backend.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tq::loopback {
namespace {

// The descriptor a handle holds.
int fd(SocketHandle handle) { return static_cast<int>(handle); }

} // namespace

namespace backend {

// Always leaves the handle as no_socket, so a second call closes nothing.
void close(SocketHandle& handle) {
    if (handle != no_socket) ::close(fd(handle));
    handle = no_socket;
}

Result<void> set_blocking(SocketHandle handle, bool blocking) {
    int flags = ::fcntl(fd(handle), F_GETFL);
    if (flags < 0) return fail(os_error_text(errno));
    // Only O_NONBLOCK changes; the other status flags read above are written back as they were.
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd(handle), F_SETFL, flags) < 0) return fail(os_error_text(errno));
    return {};
}

Result<bool> wait_readable(SocketHandle handle, std::chrono::milliseconds limit) {
    pollfd readable{fd(handle), POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(limit.count()));
    // A poll cut short by a signal reports not readable (false) rather than an error, since ready
    // is then -1.
    if (ready < 0 && errno != EINTR) return fail(os_error_text(errno));
    return ready > 0;
}

// Retries only on EINTR. A result of 0 means the peer closed its side. With peek, the bytes stay
// queued for the next receive.
Result<std::size_t> receive(SocketHandle handle, char* buffer, std::size_t size, bool peek) {
    for (;;) {
        const ssize_t got = ::recv(fd(handle), buffer, size, peek ? MSG_PEEK : 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<std::size_t> send_some(SocketHandle handle, const char* bytes, std::size_t size) {
    for (;;) {
        // MSG_NOSIGNAL makes writing to a closed peer fail with EPIPE instead of raising SIGPIPE.
        // Fewer bytes than size may be sent.
        const ssize_t sent = ::send(fd(handle), bytes, size, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

// Half-closes so the peer sees end of stream, then discards input that has already arrived,
// without waiting. On Linux, closing with unread input sends a reset, which can discard a reply
// the peer has not read yet.
void end_sending_and_drain(SocketHandle handle) {
    ::shutdown(fd(handle), SHUT_WR);
    char scratch[4096];
    while (::recv(fd(handle), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
}

} // namespace backend

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port, int backlog) {
    int handle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle < 0) return fail(os_error_text(errno));
    TcpListener listener(handle);
    // Lets a new sign-in take the port while the previous one's closed connections linger
    // in TIME_WAIT; a port another socket is listening on stays refused on Linux.
    int on = 1;
    ::setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) return fail(os_error_text(errno));
    if (::listen(handle, backlog) < 0) return fail(os_error_text(errno));
    // Non-blocking, so accept returns at once when no connection waits.
    TRY(backend::set_blocking(handle, false));
    return listener;
}

// An empty optional means no connection is waiting. EINTR and aborted connections move on to the
// next queued one, and only other failures return an error.
Result<std::optional<TcpConnection>> TcpListener::accept() {
    while (true) {
        int handle = ::accept4(fd(m_handle), nullptr, nullptr, SOCK_CLOEXEC);
        if (handle >= 0) return std::optional<TcpConnection>(TcpConnection(handle));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<TcpConnection>{};
        // A connection that was reset while waiting in the queue is not the listener's fault.
        if (errno == ECONNABORTED) continue;
        return fail(os_error_text(errno));
    }
}

} // namespace tq::loopback
