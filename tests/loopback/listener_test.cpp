/*
 * Exercises the loopback sign-in listener through two commands: loopback_listen binds the first
 * redirect URI in its list that can be bound and answers with an id equal to that port number, and
 * loopback_wait blocks on that id until a matching callback arrives, the deadline passes, or the
 * id is unknown. Helpers hold ports, send raw bytes and run curl, so a test can act both as the
 * browser and as stray clients. Requests that are not the callback get the fixed 404 and leave the
 * wait running; the callback gets the success page and ends it, after which the port closes and
 * the id is forgotten. The fixture shortens the accept poll and receive timeout so probe and
 * slow-client cases finish quickly.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <fmt/format.h>

#include "loopback/commands.h"
#include "support/command_harness.h"

namespace tq::loopback {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1, closed when the object goes away.
struct HeldPort {
    // Closed by the destructor whether or not bind and listen succeeded.
    int fd = -1;
    std::uint16_t port = 0;

    // With wanted 0 the kernel picks a free port, which getsockname reads back into port; a taken
    // nonzero port only records a test failure, so callers compare port with what they asked for.
    explicit HeldPort(std::uint16_t wanted = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(wanted);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A backlog of 1 is enough because the socket only has to keep the port occupied.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
            ADD_FAILURE() << "cannot hold a port";
        }
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd); }
};

// A port that was free a moment ago (other test runs share the machine).
std::uint16_t free_port() { return HeldPort().port; }

// Sends raw bytes to address:port and reads the whole answer; nullopt when the
// connection is refused.
std::optional<std::string> send_request(std::uint16_t port, std::string_view request, const char* address = "127.0.0.1") {
    // The whole answer is read only because the listener closes after responding: recv returns 0
    // then, ending the loop.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &peer.sin_addr);
    // A refused connection is the only case that yields nullopt; a connection that gets no bytes
    // yields an empty string.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // With an empty request nothing is sent and this loop waits for the listener's receive timeout
    // to close the connection.
    for (ssize_t got; (got = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return answer;
}

// Runs curl as the browser would be: the status line, headers and page it received.
std::string curl_get(const std::string& url) {
    // -i keeps the status line and headers in the output, -sS hides progress but keeps errors, and
    // the single quotes stop the shell from treating the & in a query as a separator.
    std::string command = fmt::format("curl -sS -i --max-time 20 '{}'", url);
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

// Held as a std::string so it can be measured and compared with the optionals send_request
// returns.
const std::string not_found(not_found_response);

class LoopbackTest : public ::testing::Test, protected test::CommandHarness {
protected:
    // Bases are built before members, but this body runs after listeners is initialised, so the
    // commands are registered against a ready object.
    LoopbackTest() { loopback::register_commands(app, listeners); }

    Result<Json> listen(Json uris, std::uint64_t timeout_secs = 30) {
        return invoke("loopback_listen", Json{{"redirectUris", std::move(uris)}, {"timeoutSecs", timeout_secs}});
    }
    // start returns a future, letting a test keep sending requests while the wait is pending.
    std::future<Result<Json>> wait(const std::string& id) { return start("loopback_wait", Json{{"id", id}}); }

    // The 300ms receive limit is what ends the probe that sends nothing, and what each byte of the
    // slow client stays within.
    SignInListeners listeners{ListenerTiming{.accept_poll = 5ms, .receive = 300ms}};
};

TEST_F(LoopbackTest, ProbesGet404AndTheCallbackEndsTheWait) {
    auto port = free_port();
    auto uri = fmt::format("http://127.0.0.1:{}/auth/callback", port);
    // The second URI is never tried because the first one binds.
    auto listening = listen(Json::array({uri, "http://127.0.0.1:1/other"}));
    ASSERT_TRUE(listening) << listening.error();
    EXPECT_EQ(*listening, (Json{{"id", std::to_string(port)}, {"redirect_uri", uri}}));
    auto waiting = wait(std::to_string(port));

    struct Probe {
        const char* what;
        std::string request;
    } probes[] = {
        {"favicon", "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"POST to the callback", "POST /auth/callback?code=abc HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
        {"path differing in case", "GET /Auth/callback?code=abc HTTP/1.1\r\n\r\n"},
        {"path with a suffix", "GET /auth/callback/x?code=abc HTTP/1.1\r\n\r\n"},
        {"line that is not UTF-8", "GET /auth/callback?code=\xff HTTP/1.1\r\n\r\n"},
        {"line longer than the buffer", "GET /auth/callback?code=" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"nothing sent before the receive timeout", ""},
    };
    for (const auto& probe : probes) {
        // wait_for(0s) only checks the future without blocking, so each probe is checked to have
        // left the sign-in open.
        EXPECT_EQ(send_request(port, probe.request), not_found) << probe.what;
        EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << probe.what << " must not end the sign-in";
    }

    // The request's query is passed through unchanged into the delivered URL.
    auto page = curl_get(uri + "?code=abc&state=xyz");
    EXPECT_EQ(page, success_response());
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get().value(), uri + "?code=abc&state=xyz");

    // After completion the id is forgotten, so a second wait fails at once instead of blocking.
    auto again = wait(std::to_string(port)).get();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "unknown or finished sign-in");
    EXPECT_EQ(send_request(port, "GET /auth/callback HTTP/1.1\r\n\r\n"), std::nullopt) << "the port is closed afterwards";
}

TEST_F(LoopbackTest, SuccessResponseIsByteExact) {
    std::string page = success_response();
    // Content-Length in the header has to equal the page size, so both are pinned together.
    EXPECT_EQ(signed_in_page.size(), 242u);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 242\r\n"
                                 "Connection: close\r\nCache-Control: no-store\r\n\r\n<!doctype html>"));
    EXPECT_TRUE(page.ends_with("<p>Signed in. You can close this tab and return to Tessavel Quorvan.</p>"));
    EXPECT_EQ(not_found.size(), 64u);
}

// Scheme and host are lowercased and an empty path becomes "/"; the reported redirect_uri keeps
// the URI's own query, while the delivered URL carries only the request's.
TEST_F(LoopbackTest, RedirectUrlIsNormalizedAndKeepsOnlyTheRequestQuery) {
    auto port = free_port();
    auto listening = listen(Json::array({fmt::format("HTTP://LocalHost:{}?from=uri", port)}));
    ASSERT_TRUE(listening) << listening.error();
    auto base = fmt::format("http://localhost:{}/", port);
    EXPECT_EQ(listening->at("redirect_uri"), base + "?from=uri");
    auto waiting = wait(listening->at("id").get<std::string>());
    EXPECT_EQ(send_request(port, "GET / HTTP/1.1\r\n\r\n"), success_response()) << "the empty path became /";
    EXPECT_EQ(waiting.get().value(), base) << "without a query of the request, the bare redirect URI";

    // redirect_url swaps the query and keeps the fragment: "?a=1#frag" with "code=2" gives
    // "?code=2#frag", and an empty query still leaves a bare "?".
    EXPECT_EQ(redirect_url("http://127.0.0.1:5190/cb?a=1#frag", "code=2"), "http://127.0.0.1:5190/cb?code=2#frag");
    EXPECT_EQ(redirect_url("http://127.0.0.1:5190/cb", ""), "http://127.0.0.1:5190/cb?");
}

TEST_F(LoopbackTest, TimeoutZeroEndsWithoutAccepting) {
    auto port = free_port();
    // A timeout of 0 means the deadline has already passed when the wait starts.
    auto listening = listen(Json::array({fmt::format("http://127.0.0.1:{}/auth/callback", port)}), 0);
    ASSERT_TRUE(listening) << listening.error();
    auto outcome = wait(std::to_string(port)).get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "sign-in timed out");
    // Binding the exact port again succeeds only if the listener has released it.
    HeldPort again(port);
    EXPECT_EQ(again.port, port) << "the port is free again once the outcome is delivered";
}

TEST_F(LoopbackTest, ListenReportsTheLastUrisFailure) {
    // Holding both ports makes each URI fail with "Address already in use"; the message naming
    // second.port shows that the last failure is the one reported.
    HeldPort first, second;
    auto taken = [](std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/auth/callback", port); };
    // Port 0, an empty port, "000" and a missing port all count as no explicit port, while 70000
    // is out of range.
    struct Case {
        Json uris;
        std::string error;
    } cases[] = {
        {Json::array(), "no redirect URI configured"},
        {Json::array({taken(first.port), taken(second.port)}),
         fmt::format("port {} is in use (Address already in use)", second.port)},
        {Json::array({taken(first.port), "http://127.0.0.1/auth/callback"}), "loopback redirect URIs need an explicit port"},
        {Json::array({"http://127.0.0.1:/auth/callback"}), "loopback redirect URIs need an explicit port"},
        {Json::array({"http://127.0.0.1:70000/auth/callback"}), "invalid port number"},
        {Json::array({"http://127.0.0.1:0/auth/callback"}), "loopback redirect URIs need an explicit port"},
        {Json::array({"http://127.0.0.1:000/auth/callback"}), "loopback redirect URIs need an explicit port"},
    };
    for (const auto& c : cases) {
        auto outcome = listen(c.uris);
        ASSERT_FALSE(outcome) << c.uris.dump();
        EXPECT_EQ(outcome.error(), c.error) << c.uris.dump();
    }
    auto unparsable = listen(Json::array({"not a url"}));
    ASSERT_FALSE(unparsable);
    EXPECT_FALSE(unparsable.error().empty());

    // An earlier URI that binds wins whatever follows it.
    auto port = free_port();
    // Once the first URI binds, the portless URI and "::" after it are never looked at; timeout 0
    // makes the wait end at once.
    auto listening = listen(Json::array({taken(port), "http://127.0.0.1/auth/callback", "::"}), 0);
    ASSERT_TRUE(listening) << listening.error();
    EXPECT_EQ(listening->at("id"), std::to_string(port));
    EXPECT_EQ(wait(std::to_string(port)).get().error(), "sign-in timed out");
}

// The deadline is 1s; one byte every 50ms never trips the 300ms receive limit, so only the overall
// deadline can end this sign-in.
TEST_F(LoopbackTest, AClientSendingSlowlyCannotStretchTheSignIn) {
    auto port = free_port();
    auto listening = listen(Json::array({fmt::format("http://127.0.0.1:{}/auth/callback", port)}), 1);
    ASSERT_TRUE(listening) << listening.error();
    auto waiting = wait(std::to_string(port));

    // One byte of a request line at a time, each well within the receive limit, until
    // the listener closes the connection or the test is over.
    std::atomic<bool> over = false;
    // The loop stops when a send fails after the listener closes the connection, or when over is
    // set.
    std::thread dribble([&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
            while (!over && ::send(fd, "G", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(50ms);
        }
        ::close(fd);
    });
    // over is set before join so the thread stops even if the listener never closed the
    // connection.
    bool ended = waiting.wait_for(30s) == std::future_status::ready;
    over = true;
    dribble.join();
    ASSERT_TRUE(ended) << "the sign-in outlived its deadline";
    EXPECT_EQ(waiting.get().error(), "sign-in timed out");
}

TEST_F(LoopbackTest, AnswersOn127001OnlyWhateverHostTheUriNames) {
    auto port = free_port();
    auto listening = listen(Json::array({fmt::format("http://localhost:{}/cb", port)}));
    ASSERT_TRUE(listening) << listening.error();
    auto waiting = wait(std::to_string(port));

    std::vector<std::string> others = {"127.0.0.2"};
    ifaddrs* interfaces = nullptr;
    if (::getifaddrs(&interfaces) == 0) {
        for (auto* entry = interfaces; entry; entry = entry->ifa_next) {
            // Interfaces without an address, and IPv6 ones, are skipped.
            if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text, sizeof text);
            if (std::string(text) != "127.0.0.1") others.emplace_back(text);
        }
        ::freeifaddrs(interfaces);
    }
    if (others.size() == 1) std::printf("no IPv4 address besides loopback on this machine; checking 127.0.0.2 only\n");
    for (const auto& address : others) {
        EXPECT_EQ(send_request(port, "GET /cb?code=1 HTTP/1.1\r\n\r\n", address.c_str()), std::nullopt) << address;
    }
    EXPECT_EQ(send_request(port, "GET /cb?code=1 HTTP/1.1\r\n\r\n"), success_response());
    // The delivered URL keeps the host as the URI wrote it, not the address that answered.
    EXPECT_EQ(waiting.get().value(), fmt::format("http://localhost:{}/cb?code=1", port));
}

// The first listener ends itself at once; the second listen is retried up to 400 times, 5ms apart,
// until the port is free again.
TEST_F(LoopbackTest, ALaterListenerOnTheSamePortReplacesAnUnclaimedOne) {
    auto port = free_port();
    auto uri = fmt::format("http://127.0.0.1:{}/auth/callback", port);
    ASSERT_TRUE(listen(Json::array({uri}), 0));
    // The first listener times out at once and frees the port; nobody waits for it.
    Result<Json> second = fail("not tried");
    for (int i = 0; i < 400 && !second; ++i) {
        second = listen(Json::array({uri}));
        if (!second) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(second) << second.error();
    auto waiting = wait(std::to_string(port));
    EXPECT_EQ(send_request(port, "GET /auth/callback?code=new HTTP/1.1\r\n\r\n"), success_response());
    EXPECT_EQ(waiting.get().value(), uri + "?code=new") << "the wait gets the later listener's outcome";
}

TEST_F(LoopbackTest, WaitForAnUnknownIdFails) {
    // No listener was ever started on this id.
    auto outcome = wait("5190").get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "unknown or finished sign-in");
}

} // namespace
} // namespace tq::loopback
