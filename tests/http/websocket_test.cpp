/*
 * Checks how WebSocketClients refuses connections, both before any network work and during the TLS
 * and WebSocket handshakes. The connect helper turns the callback-style client into a blocking
 * call. The callback sets a promise, and the helper waits on that promise's future. The first test
 * tries URLs and headers that are rejected up front, then shows that plain ws to localhost gets as
 * far as a socket attempt. The second test issues certificates from a test authority and serves
 * each one from a scripted TLS server, checking each verification error and, once TLS succeeds,
 * the failed upgrade.
 */
#include <future>
#include <gtest/gtest.h>

#include "http/websocket.h"
#include "support/http_server.h"
#include "support/recording_events.h"
#include "support/temp_home.h"

namespace tq::http {
namespace {

// Blocks until the callback fires. The lambda captures the promise by reference, which holds
// because future.get() keeps this frame alive until the answer is set.
Result<std::string> connect(WebSocketClients& clients, const std::string& url, Headers headers = {}) {
    std::promise<Result<std::string>> answered;
    auto future = answered.get_future();
    clients.connect(url, std::move(headers), [&](Result<std::string> id) { answered.set_value(std::move(id)); });
    return future.get();
}

TEST(WebSocketClient, RefusesWhatABrowserWouldNotOpen) {
    test::RecordingEvents events;
    WebSocketClients clients(events);
    struct Case {
        std::string url;
        Headers headers;
        std::string error;
    };
    // Each case shows one rule. Only ws and wss schemes pass, and ws to any host other than this
    // computer is refused. Handshake headers may not be supplied by the caller, and they are
    // matched regardless of case, as the lower-case connection case shows. The error echoes the
    // header name as it was given.
    const Case cases[] = {
        {"https://127.0.0.1:9/", {}, "not a WebSocket URL: https://127.0.0.1:9/"},
        {"ftp://127.0.0.1:9/", {}, "not a WebSocket URL: ftp://127.0.0.1:9/"},
        {"ws://relay.tessavel.dev/", {}, "a WebSocket to another computer must use wss: ws://relay.tessavel.dev/"},
        {"ws://10.0.0.7:7000/", {}, "a WebSocket to another computer must use wss: ws://10.0.0.7:7000/"},
        {"ws://127.0.0.1:9/", {{"Host", "elsewhere"}}, "a WebSocket request may not set the header Host"},
        {"ws://127.0.0.1:9/", {{"connection", "close"}}, "a WebSocket request may not set the header connection"},
        {"ws://127.0.0.1:9/", {{"Upgrade", "h2c"}}, "a WebSocket request may not set the header Upgrade"},
        {"ws://127.0.0.1:9/", {{"Sec-WebSocket-Key", "AAAA"}}, "a WebSocket request may not set the header Sec-WebSocket-Key"},
        {"ws://127.0.0.1:9/", {{"Sec-WebSocket-Protocol", "nostr"}},
         "a WebSocket request may not set the header Sec-WebSocket-Protocol"},
    };
    for (const auto& c : cases) {
        auto outcome = connect(clients, c.url, c.headers);
        ASSERT_FALSE(outcome) << c.url;
        EXPECT_EQ(outcome.error(), c.error) << c.url;
    }
    // Plain ws stays open to this computer: that connection fails only for want of a server.
    auto local = connect(clients, "ws://localhost:" + std::to_string(test::closed_port()) + "/");
    ASSERT_FALSE(local);
    EXPECT_TRUE(local.error().starts_with("cannot connect to localhost:")) << local.error();
}

TEST(WebSocketClient, RefusesServersItCannotVerify) {
    const auto folder = test::make_temp_dir("tq-wss-");
    // Two separate authorities: the client trusts only the first, so a certificate issued by the
    // second cannot be chained to a root.
    const auto authority = test::make_test_authority(folder, "authority");
    const auto other = test::make_test_authority(folder, "other");
    struct Case {
        const char* name;
        test::TestCertificate certificate;
        std::string error;
    };
    const Case cases[] = {
        {"another authority", test::issue_test_certificate(other, folder, "foreign", "IP:127.0.0.1"),
         "the TLS handshake with 127.0.0.1 failed: unable to get local issuer certificate"},
        {"expired", test::issue_test_certificate(authority, folder, "expired", "IP:127.0.0.1", test::Validity::Expired),
         "the TLS handshake with 127.0.0.1 failed: certificate has expired"},
        {"another host", test::issue_test_certificate(authority, folder, "elsewhere", "DNS:elsewhere.test"),
         "the TLS handshake with 127.0.0.1 failed: IP address mismatch"},
        // TLS checks out; the scripted server then answers no upgrade.
        {"trusted", test::issue_test_certificate(authority, folder, "trusted", "IP:127.0.0.1"),
         "the WebSocket handshake failed"},
    };
    test::RecordingEvents events;
    // The authority's certificate file is the root this client verifies servers against.
    WebSocketClients clients(events, authority.certificate.string());
    for (const auto& c : cases) {
        // A fresh server for each case, so each handshake presents that case's certificate. It
        // answers every request with 404, so even a trusted TLS session cannot be upgraded.
        test::HttpServer server([](const test::HttpExchange&) { return test::HttpAnswer{.status = 404, .body = "{}"}; },
                                c.certificate);
        auto outcome = connect(clients, "wss://127.0.0.1:" + std::to_string(server.port()) + "/relay");
        ASSERT_FALSE(outcome) << c.name;
        // Only the prefix is compared, so any text appended after the reason does not matter.
        EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.name << ": " << outcome.error();
    }
    // Removes every certificate and key issued above.
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace tq::http
