#pragma once

// What each system provides for the loopback socket (loopback/socket.h): defined in
// platform/<os>/loopback_socket.cpp. The connection's reading and writing rules live once
// in loopback/socket.cpp over these.
#include <chrono>
#include <cstddef>

#include "core/result.h"
#include "loopback/socket.h"

namespace tq::loopback::backend {

// Closes the socket, if any, and leaves `no_socket`.
void close(SocketHandle& handle);

[[nodiscard]] Result<void> set_blocking(SocketHandle handle, bool blocking);

// Whether bytes (or the peer's end) can be read within `limit`; false when the time ran
// out or the wait was interrupted.
[[nodiscard]] Result<bool> wait_readable(SocketHandle handle, std::chrono::milliseconds limit);

// Reads what is there, up to `size` bytes; with `peek` the bytes stay in the socket.
// Zero is the peer's end.
[[nodiscard]] Result<std::size_t> receive(SocketHandle handle, char* buffer, std::size_t size, bool peek);

// Sends a first part of `size` bytes; answers how many went.
[[nodiscard]] Result<std::size_t> send_some(SocketHandle handle, const char* bytes, std::size_t size);

// Ends the sending side and reads away what the peer sent after its request, without
// waiting, so that closing sends an orderly end instead of a reset that could discard the
// answer before it is read.
void end_sending_and_drain(SocketHandle handle);

} // namespace tq::loopback::backend
