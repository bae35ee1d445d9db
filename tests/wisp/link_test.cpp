// wisp_resolve_link: reading pasted links, and resolving them against a chat site served
// over HTTPS with a certificate the test makes and trusts.
#include <filesystem>
#include <future>
#include <gtest/gtest.h>

#include "lib/app.h"
#include "support/http_server.h"
#include "support/recording_events.h"
#include "support/temp_home.h"
#include "wisp/commands.h"
#include "wisp/link.h"

namespace tq::wisp {
namespace {

using test::HttpAnswer;
using test::HttpExchange;

// Each row pins one rule of chat_origin: surrounding whitespace is trimmed, scheme and host are
// lowercased, a missing scheme becomes https, and path, query, fragment and user info are dropped.
// The default port 443 is left out, even when written 0443 or left empty after the colon.
TEST(ChatOrigin, ReadsLinksAsABrowserDoes) {
    struct Case {
        // The text exactly as a person might paste it, with stray whitespace, case or backslashes.
        std::string link;
        // nullopt marks a rejected link: any scheme but https, an empty or spaced host, a port
        // above 65535 or with letters, an IPv4 part over 255, an unclosed bracket, or a scheme
        // starting with a digit.
        std::optional<std::string> origin;
    } cases[] = {
        {"chat.example.com/rooms/1?x=2#top", "https://chat.example.com"},
        {"  HTTPS://Chat.Example.COM:443/x \n", "https://chat.example.com"},
        {"https://chat.example.com:8443/", "https://chat.example.com:8443"},
        {"chat.example.com:0443", "https://chat.example.com"},
        {"https://chat.example.com:", "https://chat.example.com"},
        {"https://user:pw@chat.example.com/", "https://chat.example.com"},
        {"https://\\chat.example.com\\path", "https://chat.example.com"},
        {"https:\\\\chat.example.com", "https://https"}, // no "://": read as a host named https
        {"https://ch%41t.example.com", "https://chat.example.com"},
        {"https://bücher.example/", "https://xn--bcher-kva.example"},
        {"https://0x7f.1:8443", "https://127.0.0.1:8443"},
        {"https://[2001:DB8:0:0:1:0:0:1]:443/", "https://[2001:db8::1:0:0:1]"},
        {"[::1]:8443", "https://[::1]:8443"},
        {"http://chat.example.com", std::nullopt},
        {"ftp://chat.example.com", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"https://", std::nullopt},
        {"https://:8443/", std::nullopt},
        {"https://exa mple.com", std::nullopt},
        {"https://example.com:65536", std::nullopt},
        {"https://example.com:12a", std::nullopt},
        {"https://256.1.1.1", std::nullopt},
        {"https://[::1", std::nullopt},
        {"1http://example.com", std::nullopt},
    };
    // Streaming the link names the failing row, since the loop keeps going after a mismatch.
    // Worked row: "0x7f.1" reads 0x7f as 127 and lets the last part fill the remaining three
    // bytes, giving 127.0.0.1.
    for (const auto& c : cases) EXPECT_EQ(chat_origin(c.link), c.origin) << c.link;
}

// is_client_key wants the exact lowercase prefix followed by 8 to 128 characters. The rows
// straddle both bounds (7 and 8, 128 and 129). Letters, digits, '-' and '_' pass, while a dot or a
// space fails.
TEST(ChatOrigin, ClientKeyFormat) {
    struct Case {
        std::string key;
        bool valid;
    } cases[] = {
        {"tessavel_" + std::string(7, 'a'), false},
        {"tessavel_" + std::string(8, 'a'), true},
        {"tessavel_" + std::string(128, 'Z'), true},
        {"tessavel_" + std::string(129, 'a'), false},
        {"tessavel_Ab-9_xyz", true},
        {"tessavel_abc.defgh", false},
        {"tessavel_abc defgh", false},
        {"Tessavel_abcdefgh", false},
        {"abcdefghijklmnopq", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_client_key(c.key), c.valid) << c.key;
}

// The whole suite shares one certificate and its folder. Both are created once in SetUpTestSuite
// and freed in TearDownTestSuite, so every test trusts the same authority.
class WispResolveLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder has to exist first because make_test_certificate writes its files into it.
        folder = new std::filesystem::path(test::make_temp_dir("tq-wisp-tls-"));
        certificate = new test::TestCertificate(test::make_test_certificate(*folder));
    }
    static void TearDownTestSuite() {
        // The folder is removed while the pointer is still valid, and only then are both objects
        // deleted.
        std::filesystem::remove_all(*folder);
        delete certificate;
        delete folder;
    }

    // Resolves through the command with the workflow API at `api_base` and the test's
    // certificate trusted (or, with `trust` false, only the system's authorities).
    Result<Json> resolve(const std::string& link, const std::string& api_base, bool trust = true) {
        // Every call builds a fresh runtime, command table and app, so no connection or cached
        // state carries over from one resolve to the next.
        lib::Runtime runtime{1};
        lib::Commands commands{runtime};
        test::RecordingEvents events;
        test::FakeShell shell;
        lib::App app{commands, events, shell, runtime};
        // With trust false, ca_file is empty, which leaves only the system's authorities and makes
        // the test's self-made certificate fail verification.
        WorkflowApi api{.base_url = api_base,
                        .request_timeout = std::chrono::milliseconds(5000),
                        .open_deadline = {},
                        .poll_interval = {},
                        .ca_file = trust ? certificate->certificate.string() : std::string()};
        // Resolving a link never touches the connection map, so a new empty one is enough.
        register_commands(app, std::make_shared<Connections>(), api);
        // The command answers through a callback. future.get() blocks until that callback has
        // stored the outcome, on whichever thread it runs.
        std::promise<Result<Json>> answered;
        auto future = answered.get_future();
        commands.invoke(lib::Call{.command = "wisp_resolve_link", .args = Json{{"link", link}}, .body = {}, .headers = {}},
                        lib::Reply([&](Result<Json> outcome) { answered.set_value(std::move(outcome)); }));
        return future.get();
    }

    // These are raw pointers because the objects can only be made once SetUpTestSuite runs. They
    // stay null outside the suite's lifetime.
    static inline std::filesystem::path* folder = nullptr;
    static inline test::TestCertificate* certificate = nullptr;
};

// The link arrives without a scheme, wrapped in spaces and carrying a path and query. The result
// merges the site's config with the branding answer.
TEST_F(WispResolveLink, ResolvesTheSiteAndItsBranding) {
    const std::string key = "tessavel_Chat-App_01";
    test::HttpServer site(
        [&](const HttpExchange& r) {
            // Any target other than /config.json gets a 404, and the single-request check below
            // confirms nothing else was fetched.
            if (r.target != "/config.json") return HttpAnswer{.status = 404, .body = "{}"};
            return HttpAnswer{.body = Json{{"client_key", key}, {"app_name", "Site name"}, {"identity_app_uuid", "u-1"}}.dump()};
        },
        *certificate);
    // The workflow API is served over plain HTTP, since it is given no certificate.
    test::HttpServer workflow_api([&](const HttpExchange&) {
        return HttpAnswer{.body = R"({"display_name":"Branded","logo_url":"https://cdn.test/logo.png"})"};
    });

    auto resolved = resolve("  127.0.0.1:" + std::to_string(site.port()) + "/rooms/7?invite=1 ", workflow_api.base_url());
    ASSERT_TRUE(resolved) << resolved.error();
    // The branding display_name replaces the site's app_name, logo_url is added, and chat_url
    // keeps only the origin, so path and query are gone.
    EXPECT_EQ(dump_json(*resolved),
              dump_json(Json{{"client_key", key}, {"app_name", "Branded"}, {"identity_app_uuid", "u-1"},
                             {"chat_url", "https://127.0.0.1:" + std::to_string(site.port())},
                             {"logo_url", "https://cdn.test/logo.png"}}));
    auto fetched = site.requests();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0].target, "/config.json");
    // The site fetch identifies the desktop client with this exact user agent.
    EXPECT_EQ(fetched[0].headers.at("user-agent"), "TessavelQuorvan/0.1.61 (desktop)");
    auto branding = workflow_api.requests();
    ASSERT_EQ(branding.size(), 1u);
    // Branding is looked up by the client_key found in the site's config. No authorization header
    // is sent, because resolving carries no person's token.
    EXPECT_EQ(branding[0].target, "/api/auth/end-user/branding?client_key=" + key);
    EXPECT_FALSE(branding[0].headers.contains("authorization"));
}

// Every row is a branding answer that must not fail the resolve. An error status, a non-JSON body,
// an empty display_name or an http logo each leave the site's name and a null logo.
TEST_F(WispResolveLink, BrandingIsOptional) {
    test::HttpServer site(
        [](const HttpExchange&) {
            return HttpAnswer{.body = R"({"client_key":"tessavel_abcdefgh","app_name":"Site name","identity_app_uuid":""})"};
        },
        *certificate);
    const std::string link = "https://127.0.0.1:" + std::to_string(site.port());
    struct Case {
        std::string name;
        HttpAnswer branding;
        Json app_name;
        Json logo_url;
    } cases[] = {
        {"failing", HttpAnswer{.status = 500, .body = R"({"display_name":"B","logo_url":"https://x/l.png"})"}, "Site name", nullptr},
        {"not JSON", HttpAnswer{.body = "<html>"}, "Site name", nullptr},
        {"plain http logo", HttpAnswer{.body = R"({"display_name":"","logo_url":"http://x/l.png"})"}, "Site name", nullptr},
        {"logo only", HttpAnswer{.body = R"({"logo_url":"https://x/l.png"})"}, "Site name", "https://x/l.png"},
    };
    for (const auto& c : cases) {
        // Each row gets its own workflow server. Capturing c by reference is fine because the
        // server is destroyed at the end of the iteration.
        test::HttpServer workflow_api([&](const HttpExchange&) { return c.branding; });
        auto resolved = resolve(link, workflow_api.base_url());
        ASSERT_TRUE(resolved) << c.name << ": " << resolved.error();
        EXPECT_EQ((*resolved)["app_name"], c.app_name) << c.name;
        EXPECT_EQ((*resolved)["logo_url"], c.logo_url) << c.name;
        EXPECT_EQ((*resolved)["identity_app_uuid"], nullptr) << c.name;
    }
    // No workflow API at all is no branding either.
    auto resolved = resolve(link, "http://127.0.0.1:" + std::to_string(test::closed_port()));
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ((*resolved)["app_name"], "Site name");
}

// Every config answer here is refused with link_not_a_chat. The cases are a non-JSON body, a 404
// even with a valid key, a top-level array, and a key that is missing, out of range, dotted or
// numeric. A truncated body and a body of about 1.1 MiB, whose row name ties its refusal to size,
// are refused too.
TEST_F(WispResolveLink, SitesThatAreNotChatsAndLinksThatAreNotHttps) {
    test::HttpServer workflow_api([](const HttpExchange&) { return HttpAnswer{.status = 404, .body = "{}"}; });
    struct Case {
        std::string name;
        HttpAnswer config;
    } cases[] = {
        {"html", HttpAnswer{.body = "<!doctype html><p>hello</p>", .content_type = "text/html"}},
        {"not found", HttpAnswer{.status = 404, .body = R"({"client_key":"tessavel_abcdefgh"})"}},
        {"array", HttpAnswer{.body = R"(["tessavel_abcdefgh"])"}},
        {"no key", HttpAnswer{.body = R"({"app_name":"x"})"}},
        {"short key", HttpAnswer{.body = R"({"client_key":"tessavel_abcdefg"})"}},
        {"long key", HttpAnswer{.body = Json{{"client_key", "tessavel_" + std::string(129, 'k')}}.dump()}},
        {"dotted key", HttpAnswer{.body = R"({"client_key":"tessavel_abc.defgh"})"}},
        {"key not text", HttpAnswer{.body = R"({"client_key":12345678901234567})"}},
        {"truncated", HttpAnswer{.body = R"({"client_key":)", .truncate = true}},
        {"larger than a configuration",
         HttpAnswer{.body = Json{{"client_key", "tessavel_abcdefgh"}, {"pad", std::string(1100 * 1024, 'p')}}.dump()}},
    };
    for (const auto& c : cases) {
        // A new TLS site per row serves that row's answer for every path.
        test::HttpServer site([&](const HttpExchange&) { return c.config; }, *certificate);
        auto resolved = resolve("127.0.0.1:" + std::to_string(site.port()), workflow_api.base_url());
        ASSERT_FALSE(resolved) << c.name;
        EXPECT_EQ(resolved.error(), "link_not_a_chat") << c.name;
    }

    // These links fail parsing, so they are rejected as link_invalid before any connection. http
    // is refused even for loopback.
    for (const char* link : {"http://127.0.0.1:1/", "ftp://chat.example.com", "", " \t "}) {
        auto resolved = resolve(link, workflow_api.base_url());
        ASSERT_FALSE(resolved) << link;
        EXPECT_EQ(resolved.error(), "link_invalid") << link;
    }
    // No row reached the branding lookup, so branding is requested only after the site has proved
    // to be a chat.
    EXPECT_TRUE(workflow_api.requests().empty());
}

TEST_F(WispResolveLink, UnreachableSitesAndUntrustedCertificates) {
    test::HttpServer workflow_api([](const HttpExchange&) { return HttpAnswer{.status = 404, .body = "{}"}; });
    // A refused connection to the site maps to link_unreachable.
    EXPECT_EQ(resolve("127.0.0.1:" + std::to_string(test::closed_port()), workflow_api.base_url()).error(), "link_unreachable");

    // Certificates are checked: without the test's authority the site cannot be trusted.
    test::HttpServer site([](const HttpExchange&) { return HttpAnswer{.body = R"({"client_key":"tessavel_abcdefgh"})"}; }, *certificate);
    const std::string link = "127.0.0.1:" + std::to_string(site.port());
    // Without the test's authority, the TLS handshake fails and is reported with the same
    // link_unreachable as a dead host.
    EXPECT_EQ(resolve(link, workflow_api.base_url(), false).error(), "link_unreachable");
    // Trusting the certificate makes the same link succeed, which shows the failure above came
    // from verification alone.
    EXPECT_TRUE(resolve(link, workflow_api.base_url(), true));
}

} // namespace
} // namespace tq::wisp
