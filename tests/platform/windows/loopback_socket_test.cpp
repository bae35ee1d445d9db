// The sign-in listener's socket over Winsock, on real loopback connections under the
// system (Wine in this build's test run).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "loopback/socket.h"

namespace tq::loopback {
namespace {

using namespace std::chrono_literals;

// A listener on a port of this test alone: the first free one from a place of its own.
std::optional<std::pair<TcpListener, std::uint16_t>> listen_somewhere() {
    // Spreads parallel runs over ports 40000 to 59999 by process id; pid 1234 tries 41234 through
    // 41283. The loop bound is computed in int, so it cannot wrap around the 16-bit port type.
    const auto first = static_cast<std::uint16_t>(40000 + GetCurrentProcessId() % 20000);
    for (std::uint16_t port = first; port < first + 50; ++port) {
        if (auto listener = TcpListener::bind_loopback(port, 4)) return std::pair{std::move(*listener), port};
    }
    return std::nullopt;
}

// Returns INVALID_SOCKET, with the socket closed, when nothing accepts on the port.
SOCKET connect_to(std::uint16_t port) {
    SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR) {
        ::closesocket(client);
        return INVALID_SOCKET;
    }
    return client;
}

// accept() returns an empty optional when no connection is pending. The loop therefore polls every
// 5 ms until the deadline. Errors are recorded but do not stop the loop, and on timeout it returns
// a connection with no socket.
TcpConnection accept_within(TcpListener& listener, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto accepted = listener.accept();
        if (!accepted) ADD_FAILURE() << accepted.error();
        if (accepted && *accepted) return std::move(**accepted);
        Sleep(5);
    }
    ADD_FAILURE() << "no connection arrived";
    return TcpConnection(no_socket);
}

TEST(LoopbackSocket, ReadsTheRequestLineAndAnswersInOrder) {
    auto listening = listen_somewhere();
    ASSERT_TRUE(listening);
    auto& [listener, port] = *listening;
    // With no client yet, accept succeeds and holds no connection, instead of blocking.
    auto nothing = listener.accept();
    ASSERT_TRUE(nothing) << nothing.error();
    EXPECT_FALSE(*nothing);

    SOCKET client = connect_to(port);
    ASSERT_NE(client, INVALID_SOCKET);
    const std::string request = "GET /callback?code=abc HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // The request is sent before the accept, so it waits in the socket's queue.
    ASSERT_EQ(::send(client, request.data(), static_cast<int>(request.size()), 0), static_cast<int>(request.size()));
    {
        auto connection = accept_within(listener, 10s);
        // The line is returned with its CRLF, within 4096 bytes and a 10-second deadline.
        auto line = connection.read_line(4096, std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, "GET /callback?code=abc HTTP/1.1\r\n");
        ASSERT_TRUE(connection.write_all("HTTP/1.1 200 OK\r\n\r\ndone"));
    }
    std::string answer;
    char buffer[256];
    for (int got; (got = ::recv(client, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\n\r\ndone");
    ::closesocket(client);
}

TEST(LoopbackSocket, OverlongLineAndSilentPeerFail) {
    auto listening = listen_somewhere();
    ASSERT_TRUE(listening);
    auto& [listener, port] = *listening;
    // The port is this listener's alone.
    EXPECT_FALSE(TcpListener::bind_loopback(port, 4));

    // 300 bytes with no line end, against a 100-byte limit.
    SOCKET talker = connect_to(port);
    ASSERT_NE(talker, INVALID_SOCKET);
    const std::string long_line(300, 'x');
    ::send(talker, long_line.data(), static_cast<int>(long_line.size()), 0);
    auto first = accept_within(listener, 10s);
    EXPECT_FALSE(first.read_line(100, std::chrono::steady_clock::now() + 10s));

    SOCKET silent = connect_to(port);
    ASSERT_NE(silent, INVALID_SOCKET);
    auto second = accept_within(listener, 10s);
    // The silent client never sends, so this read must fail when its 200 ms deadline passes.
    auto timed_out = second.read_line(100, std::chrono::steady_clock::now() + 200ms);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), "timed out reading the request");
    ::closesocket(talker);
    ::closesocket(silent);
}

} // namespace
} // namespace tq::loopback
