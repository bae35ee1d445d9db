// Winsock behind the sign-in listener's small socket interface (loopback/socket.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/try.h"
#include "loopback/socket.h"
#include "platform/windows/wide.h"

namespace tq::loopback {
namespace {

SOCKET native(SocketHandle handle) { return static_cast<SOCKET>(handle); }

std::string socket_error_text() { return windows::error_text(static_cast<unsigned long>(WSAGetLastError())); }

// Winsock is started once for the program's life.
Result<void> ensure_winsock() {
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return fail(windows::error_text(static_cast<unsigned long>(started)));
    return {};
}

void close_handle(SocketHandle& handle) {
    if (handle != no_socket) ::closesocket(native(handle));
    handle = no_socket;
}

Result<void> set_blocking(SocketHandle handle, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    if (::ioctlsocket(native(handle), FIONBIO, &nonblocking) != 0) return fail(socket_error_text());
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
    ::shutdown(native(m_handle), SD_SEND);
    (void)set_blocking(m_handle, false);
    char scratch[4096];
    while (::recv(native(m_handle), scratch, sizeof scratch, 0) > 0) {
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
        WSAPOLLFD readable{native(m_handle), POLLRDNORM, 0};
        int ready = ::WSAPoll(&readable, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready == SOCKET_ERROR) return fail(socket_error_text());
        if (ready == 0) continue; // the loop's head decides whether time is up
        auto wanted = static_cast<int>(std::min(sizeof buffer, max_bytes - line.size()));
        // Peek first so that nothing past the line feed is taken from the socket.
        int got = ::recv(native(m_handle), buffer, wanted, MSG_PEEK);
        if (got == SOCKET_ERROR) return fail(socket_error_text());
        if (got == 0) return line; // the peer ended early: what came is the line
        auto* end = static_cast<char*>(std::memchr(buffer, '\n', static_cast<std::size_t>(got)));
        int take = end ? static_cast<int>(end - buffer) + 1 : got;
        int taken = ::recv(native(m_handle), buffer, take, 0);
        if (taken == SOCKET_ERROR) return fail(socket_error_text());
        line.append(buffer, static_cast<std::size_t>(taken));
        if (end && taken == take) return line;
    }
    return fail("request line too long");
}

Result<void> TcpConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
        int sent = ::send(native(m_handle), bytes.data(), chunk, 0);
        if (sent == SOCKET_ERROR) return fail(socket_error_text());
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return {};
}

Result<TcpListener> TcpListener::bind_loopback(std::uint16_t port, int backlog) {
    TRY(ensure_winsock());
    // Not inherited by the programs this one starts.
    SOCKET handle = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) return fail(socket_error_text());
    TcpListener listener(static_cast<SocketHandle>(handle));
    // No other socket may take the port while this one holds it, the address reused or not.
    BOOL on = TRUE;
    ::setsockopt(handle, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        return fail(socket_error_text());
    }
    if (::listen(handle, backlog) == SOCKET_ERROR) return fail(socket_error_text());
    TRY(set_blocking(listener.m_handle, false));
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
        SOCKET handle = ::accept(native(m_handle), nullptr, nullptr);
        if (handle != INVALID_SOCKET) {
            // An accepted socket inherits the listener's non-blocking mode; read_line sets
            // the mode it needs.
            return std::optional<TcpConnection>(TcpConnection(static_cast<SocketHandle>(handle)));
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) return std::optional<TcpConnection>{};
        // A connection that was reset while waiting in the queue is not the listener's fault.
        if (error == WSAECONNRESET || error == WSAEINTR) continue;
        return fail(windows::error_text(static_cast<unsigned long>(error)));
    }
}

} // namespace tq::loopback
