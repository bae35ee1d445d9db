#pragma once

#include <utility>

#include "mcp/ipc.h"

namespace tq::mcp::ipc {

// Two connected ends of the platform's local stream (a socket pair on Linux, a named
// pipe's server and client ends on Windows).
[[nodiscard]] std::pair<Connection, Connection> connected_pair();

} // namespace tq::mcp::ipc
