// Winsock behind the sign-in listener's small socket interface (loopback/socket.h).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/try.h"
#include "loopback/socket.h"
#include "loopback/socket_backend.h"
#include "platform/windows/wide.h"

namespace tq::loopback {
namespace {

// SocketHandle carries the SOCKET value; this turns it back for the Winsock calls.
SOCKET native(SocketHandle handle) { return static_cast<SOCKET>(handle); }

std::string socket_error_text() { return windows::error_text(static_cast<unsigned long>(WSAGetLastError())); }

// Winsock is started once for the program's life.
Result<void> ensure_winsock() {
    // A function-local static runs the lambda once, even with several threads. The WSAStartup
    // result is kept, so after a failed start every later call fails the same way without trying
    // again.
    static const int started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) return fail(windows::error_text(static_cast<unsigned long>(started)));
    return {};
}

} // namespace

namespace backend {

void close(SocketHandle& handle) {
    if (handle != no_socket) ::closesocket(native(handle));
    handle = no_socket;
}

// FIONBIO takes the opposite sense of the argument: a nonzero value makes the socket non-blocking.
Result<void> set_blocking(SocketHandle handle, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    if (::ioctlsocket(native(handle), FIONBIO, &nonblocking) != 0) return fail(socket_error_text());
    return {};
}

Result<bool> wait_readable(SocketHandle handle, std::chrono::milliseconds limit) {
    // A result of 0 means the time limit passed with nothing to read, and is reported as false
    // rather than as an error.
    WSAPOLLFD readable{native(handle), POLLRDNORM, 0};
    const int ready = ::WSAPoll(&readable, 1, static_cast<int>(limit.count()));
    if (ready == SOCKET_ERROR) return fail(socket_error_text());
    return ready > 0;
}

Result<std::size_t> receive(SocketHandle handle, char* buffer, std::size_t size, bool peek) {
    // The size is capped at 1 << 30 so that the cast to int cannot overflow, so a larger buffer is
    // only partly filled. A result of 0 means the peer closed its side and is passed through
    // unchanged.
    const int got = ::recv(native(handle), buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), peek ? MSG_PEEK : 0);
    if (got == SOCKET_ERROR) return fail(socket_error_text());
    return static_cast<std::size_t>(got);
}

Result<std::size_t> send_some(SocketHandle handle, const char* bytes, std::size_t size) {
    // Capped the same way as receive; send may also take fewer bytes than offered, and the count
    // it returns tells the caller how many.
    const int sent = ::send(native(handle), bytes, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
    if (sent == SOCKET_ERROR) return fail(socket_error_text());
    return static_cast<std::size_t>(sent);
}

void end_sending_and_drain(SocketHandle handle) {
    ::shutdown(native(handle), SD_SEND);
    (void)set_blocking(handle, false);
    // Reads in non-blocking mode, so the loop stops at the first would-block, error or orderly
    // close instead of waiting for the peer; any error is ignored.
    char scratch[4096];
    while (::recv(native(handle), scratch, sizeof scratch, 0) > 0) {
    }
}

} // namespace backend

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
    // Only reachable from this machine. A port of 0 lets the system pick a free one.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        return fail(socket_error_text());
    }
    if (::listen(handle, backlog) == SOCKET_ERROR) return fail(socket_error_text());
    // Non-blocking, so accept() returns at once when no client is waiting.
    TRY(backend::set_blocking(listener.m_handle, false));
    return listener;
}

Result<std::optional<TcpConnection>> TcpListener::accept() {
    while (true) {
        SOCKET handle = ::accept(native(m_handle), nullptr, nullptr);
        if (handle != INVALID_SOCKET) {
            // An accepted socket inherits the listener's non-blocking mode; read_line sets
            // the mode it needs.
            return std::optional<TcpConnection>(TcpConnection(static_cast<SocketHandle>(handle)));
        }
        int error = WSAGetLastError();
        // No connection is queued yet: this returns an empty optional, not a failure.
        if (error == WSAEWOULDBLOCK) return std::optional<TcpConnection>{};
        // A connection that was reset while waiting in the queue is not the listener's fault.
        if (error == WSAECONNRESET || error == WSAEINTR) continue;
        return fail(windows::error_text(static_cast<unsigned long>(error)));
    }
}

} // namespace tq::loopback
