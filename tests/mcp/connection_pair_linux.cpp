/*
 * Creates connected_pair on Linux as an AF_UNIX stream socket pair, with a failure recorded as a
 * test failure.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "mcp/connection_pair.h"

namespace tq::mcp::ipc {

std::pair<Connection, Connection> connected_pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {Connection(ends[0]), Connection(ends[1])};
}

} // namespace tq::mcp::ipc
