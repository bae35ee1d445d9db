// The loopback socket's rules for reading a request line and writing an answer, over the
// system's primitives (loopback/socket_backend.h).
#include "loopback/socket.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/try.h"
#include "loopback/socket_backend.h"

namespace tq::loopback {

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : m_handle(std::exchange(other.m_handle, no_socket)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        backend::close(m_handle);
        m_handle = std::exchange(other.m_handle, no_socket);
    }
    return *this;
}

TcpConnection::~TcpConnection() {
    if (m_handle == no_socket) return;
    backend::end_sending_and_drain(m_handle);
    backend::close(m_handle);
}

Result<std::string> TcpConnection::read_line(std::size_t max_bytes, std::chrono::steady_clock::time_point deadline) {
    TRY(backend::set_blocking(m_handle, true));

    std::string line;
    char buffer[8192];
    while (line.size() < max_bytes) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("timed out reading the request");
        // The loop's head decides whether time is up.
        if (!TRY(backend::wait_readable(m_handle, std::min(left, std::chrono::milliseconds(60'000))))) continue;
        // Peek first so that nothing past the line feed is taken from the socket.
        const std::size_t got = TRY(backend::receive(m_handle, buffer, std::min(sizeof buffer, max_bytes - line.size()), true));
        if (got == 0) return line; // the peer ended early: what came is the line
        auto* end = static_cast<char*>(std::memchr(buffer, '\n', got));
        const std::size_t take = end ? static_cast<std::size_t>(end - buffer) + 1 : got;
        const std::size_t taken = TRY(backend::receive(m_handle, buffer, take, false));
        line.append(buffer, taken);
        if (end && taken == take) return line;
    }
    return fail("request line too long");
}

Result<void> TcpConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) bytes.remove_prefix(TRY(backend::send_some(m_handle, bytes.data(), bytes.size())));
    return {};
}

TcpListener::TcpListener(TcpListener&& other) noexcept : m_handle(std::exchange(other.m_handle, no_socket)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        backend::close(m_handle);
        m_handle = std::exchange(other.m_handle, no_socket);
    }
    return *this;
}

TcpListener::~TcpListener() { backend::close(m_handle); }

} // namespace tq::loopback
