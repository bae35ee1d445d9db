// POSIX sockets behind the sign-in listener's small socket interface.
#include "core/try.h"
#include "loopback/socket.h"
#include "core/os_error.h"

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

void close_handle(SocketHandle& handle) {
    if (handle != no_socket) ::close(fd(handle));
    handle = no_socket;
}

Result<void> set_blocking(SocketHandle handle, bool blocking) {
    int flags = ::fcntl(fd(handle), F_GETFL);
    if (flags < 0) return fail(os_error_text(errno));
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd(handle), F_SETFL, flags) < 0) return fail(os_error_text(errno));
    return {};
}

} // namespace

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : m_handle(std::exchange(other.m_handle, no_socket)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        close_handle(m_handle);
        m_handle = std::exchange(other.m_handle, no_socket);
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (m_handle == no_socket) return;
    // Read away what the peer sent after the request line, so that closing sends an
    // orderly end instead of a reset that could discard the answer before it is read.
    ::shutdown(fd(m_handle), SHUT_WR);
    char scratch[4096];
    while (::recv(fd(m_handle), scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
    }
    close_handle(m_handle);
}

Result<std::string> TcpConnection::read_line(std::size_t max_bytes, std::chrono::steady_clock::time_point deadline) {
    TRY(set_blocking(m_handle, true));

    std::string line;
    char buffer[8192];
    while (line.size() < max_bytes) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("timed out reading the request");
        pollfd readable{fd(m_handle), POLLIN, 0};
        int ready = ::poll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (ready == 0) continue; // the loop's head decides whether time is up
        // Peek first so that nothing past the line feed is taken from the socket.
        ssize_t got = ::recv(fd(m_handle), buffer, std::min(sizeof buffer, max_bytes - line.size()), MSG_PEEK);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        if (got == 0) return line;  // the peer ended early: what came is the line
        auto* end = static_cast<char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(got)));
        std::size_t take = end ? static_cast<std::size_t>(end - buffer) + 1 : static_cast<std::size_t>(got);
        ssize_t taken = ::recv(fd(m_handle), buffer, take, 0);
        if (taken < 0) return fail(os_error_text(errno));
        line.append(buffer, static_cast<std::size_t>(taken));
        if (end && static_cast<std::size_t>(taken) == take) return line;
    }
    return fail("request line too long");
}

Result<void> TcpConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd(m_handle), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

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
    TRY(set_blocking(handle, false));
    return listener;
}

TcpListener::TcpListener(TcpListener&& other) noexcept : m_handle(std::exchange(other.m_handle, no_socket)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close_handle(m_handle);
        m_handle = std::exchange(other.m_handle, no_socket);
    }
    return *this;
}

TcpListener::~TcpListener() { close_handle(m_handle); }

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
