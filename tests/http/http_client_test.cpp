/*
 * Tests HttpClient against a local HTTPS server run with node under a test certificate authority.
 * It checks three things: one connection carries many requests, cancelling one of two concurrent
 * requests ends only that one, and servers failing verification are refused before any request
 * reaches them. Suite-wide state is created once and held through static pointers. connections
 * asks the server how many connections it has seen.
 */
#include <future>
#include <gtest/gtest.h>
#include <thread>

#include "core/json.h"
#include "http/http_client.h"
#include "support/child_program.h"
#include "support/http_server.h"
#include "support/temp_home.h"

namespace tq::http {
namespace {

using namespace std::chrono_literals;

HttpRequest get(std::string url) {
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

// The client trusts only the authority named here; perform_http, which takes no options, is shown
// below refusing the same server.
HttpClient::Options trusting(const test::TestCertificate& authority) {
    HttpClient::Options options;
    options.authority_file = authority.certificate.string();
    return options;
}

// One authority, and an HTTPS server with a certificate it issued for 127.0.0.1 that
// keeps connections and speaks HTTP/2.
class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new std::filesystem::path(test::make_temp_dir("tq-http-client-"));
        authority = new test::TestCertificate(test::make_test_authority(*folder, "authority"));
        const auto certificate = test::issue_test_certificate(*authority, *folder, "server", "IP:127.0.0.1,DNS:localhost");
        server = new test::ChildProgram("/usr/bin/node",
                                        {TQ_SOURCE_DIR "/tests/http/kept_connection_server.mjs",
                                         certificate.certificate.string(), certificate.key.string()},
                                        *folder / "server.log");
        // The server announces its port with a line starting "port "; the suite waits up to 20
        // seconds for it.
        ASSERT_TRUE(server->wait_for_output("port ", 20s)) << server->output();
        const auto text = server->output();
        // Adding five skips "port ", and the port runs up to the next newline, so an output line
        // "port 40123" gives a base ending in ":40123".
        const auto at = text.find("port ") + 5;
        base = new std::string("https://127.0.0.1:" + text.substr(at, text.find('\n', at) - at));
    }
    static void TearDownTestSuite() {
        // The server goes first because its log and certificates live in the folder removed next.
        delete server;
        std::filesystem::remove_all(*folder);
        delete base;
        delete authority;
        delete folder;
    }

    static long connections(HttpClient& client) {
        auto answer = client.send(get(*base + "/connections"));
        // Returning -1 for a failed request makes the ASSERT_GE in the tests fail.
        if (!answer) return -1;
        return parse_json(answer->body).value_or(Json())["connections"].get<long>();
    }

    static inline std::filesystem::path* folder = nullptr;
    static inline test::TestCertificate* authority = nullptr;
    static inline test::ChildProgram* server = nullptr;
    static inline std::string* base = nullptr;
};

TEST_F(HttpClientTest, KeepsOneConnectionForManyRequests) {
    HttpClient client(trusting(*authority));
    const long before = connections(client);
    ASSERT_GE(before, 1);
    for (int i = 0; i < 20; ++i) {
        auto answer = client.send(get(*base + "/slow?ms=0"));
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "2.0") << "the server offers HTTP/2";
    }
    // An unchanged count after twenty requests shows that no new connection was opened.
    EXPECT_EQ(connections(client), before) << "every request after the first went over the same connection";
}

TEST_F(HttpClientTest, CancellingOneRequestLeavesTheOtherOnItsConnection) {
    HttpClient client(trusting(*authority));
    const long before = connections(client);
    std::atomic<bool> cancel_slow{false};
    std::atomic<bool> never{false};
    // Both threads share one client; send is given an atomic flag and ends its transfer once the
    // flag turns true.
    auto slow = std::async(std::launch::async, [&] { return client.send(get(*base + "/slow?ms=20000"), &cancel_slow); });
    auto live = std::async(std::launch::async, [&] { return client.send(get(*base + "/slow?ms=800"), &never); });
    // Gives both requests 300 ms to start before the slow one is cancelled.
    std::this_thread::sleep_for(300ms);
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel_slow = true;

    auto slow_outcome = slow.get();
    ASSERT_FALSE(slow_outcome);
    EXPECT_EQ(slow_outcome.error().message(), "the request was cancelled");
    // The slow request would take 20 seconds, so finishing in under 10 shows the cancel stopped
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 10s) << "the cancel ended the transfer, not its time limit";
    auto live_outcome = live.get();
    ASSERT_TRUE(live_outcome) << live_outcome.error().message();
    EXPECT_EQ(live_outcome->body, "2.0");
    EXPECT_EQ(connections(client), before) << "both ran as streams of the one connection, which stayed";
}

TEST_F(HttpClientTest, RefusesServersItCannotVerify) {
    const auto other = test::make_test_authority(*folder, "other");
    struct Case {
        const char* name;
        test::TestCertificate certificate;
        std::string error;
    };
    const Case cases[] = {
        {"another authority", test::issue_test_certificate(other, *folder, "foreign", "IP:127.0.0.1"),
         "the request failed: SSL certificate problem: unable to get local issuer certificate"},
        {"expired", test::issue_test_certificate(*authority, *folder, "expired", "IP:127.0.0.1", test::Validity::Expired),
         "the request failed: SSL certificate problem: certificate has expired"},
        {"another host", test::issue_test_certificate(*authority, *folder, "elsewhere", "DNS:elsewhere.test"),
         "the request failed: SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
    };
    HttpClient client(trusting(*authority));
    for (const auto& c : cases) {
        // Each case serves a certificate that fails one check: an unknown issuer, a past validity,
        // or a name other than 127.0.0.1.
        test::HttpServer refused([](const test::HttpExchange&) { return test::HttpAnswer{.body = "{}"}; }, c.certificate);
        auto answer = client.send(get(refused.base_url() + "/"));
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().message(), c.error) << c.name;
        // No request reached the handler, so the refusal came during the TLS handshake.
        EXPECT_TRUE(refused.requests().empty()) << c.name;
    }
    // The server's own authority is trusted only where it was named.
    test::HttpServer trusted([](const test::HttpExchange&) { return test::HttpAnswer{.body = "{}"}; },
                             test::issue_test_certificate(*authority, *folder, "trusted", "IP:127.0.0.1"));
    EXPECT_TRUE(client.send(get(trusted.base_url() + "/")));
    EXPECT_FALSE(perform_http(get(trusted.base_url() + "/")));
}

} // namespace
} // namespace tq::http
