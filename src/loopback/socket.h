#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::loopback {

// The system's handle of a socket, wide enough for a Windows SOCKET (pointer-sized);
// a descriptor on POSIX. -1 is none on both (INVALID_SOCKET is all bits set).
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle no_socket = -1;

// One accepted TCP connection; closed when the object goes away. Its rules are in
// loopback/socket.cpp, over what platform/<os>/loopback_socket.cpp provides.
class TcpConnection {
public:
    explicit TcpConnection(SocketHandle handle) : m_handle(handle) {}
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
    ~TcpConnection();

    // Reads up to and including the first line feed. The whole line must arrive before
    // `deadline`, however the peer spreads its bytes; a line that does not end within
    // `max_bytes` is a failure. A peer that stops sending gives what it sent.
    [[nodiscard]] Result<std::string> read_line(std::size_t max_bytes, std::chrono::steady_clock::time_point deadline);
    [[nodiscard]] Result<void> write_all(std::string_view bytes);

private:
    SocketHandle m_handle = no_socket;
};

// A listening IPv4 TCP socket on 127.0.0.1 in non-blocking mode.
class TcpListener {
public:
    // The error is the system's text for the failed step.
    [[nodiscard]] static Result<TcpListener> bind_loopback(std::uint16_t port, int backlog);

    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    ~TcpListener();

    // A pending connection, or nullopt when none is waiting.
    [[nodiscard]] Result<std::optional<TcpConnection>> accept();

private:
    explicit TcpListener(SocketHandle handle) : m_handle(handle) {}
    SocketHandle m_handle = no_socket;
};

} // namespace tq::loopback
