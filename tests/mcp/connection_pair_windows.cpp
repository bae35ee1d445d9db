/*
 * Creates connected_pair on Windows: a uniquely named duplex byte pipe, its client end opened,
 * then the server's connection completed; failures are recorded as test failures, not thrown.
 */
#include <windows.h>

#include <atomic>
#include <gtest/gtest.h>
#include <string>

#include "mcp/connection_pair.h"

namespace tq::mcp::ipc {

std::pair<Connection, Connection> connected_pair() {
    static std::atomic<int> counter{0};
    // The process id and an atomic counter keep names distinct across processes and calls;
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists.
    std::wstring name = L"\\\\.\\pipe\\tq-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 65536,
                                     65536, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(client, INVALID_HANDLE_VALUE);
    BOOL connected = ConnectNamedPipe(server, nullptr);
    // The client has already opened the pipe, so ConnectNamedPipe may return FALSE with
    // ERROR_PIPE_CONNECTED, which also counts as connected.
    EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED);
    return {Connection(server), Connection(client)};
}

} // namespace tq::mcp::ipc
