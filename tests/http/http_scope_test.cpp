/*
 * Tests check_http_scope. With a cloud domain, only https URLs whose host is that domain or one of
 * its subdomains pass. Case is ignored, and a trailing dot or any port is allowed. User
 * information is refused. The extra origins string admits exact scheme, host and port triples
 * besides, and every refusal's error repeats the full URL.
 */
#include <gtest/gtest.h>

#include "http/http_scope.h"

namespace tq::http {
namespace {

// A host that merely contains the domain, or has it glued to other letters, fails. A URL whose
// user information holds the domain fails too, because its real host is the one after the at sign.
TEST(HttpScope, OnlyHttpsOnTheCloudDomainAndItsSubdomains) {
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"https://tessavel.dev/api", true},
        {"https://api.tessavel.dev/v1/orgs?x=1", true},
        {"HTTPS://API.Tessavel.DEV/", true},
        {"https://a.b.tessavel.dev:8443/", true},
        {"https://tessavel.dev./", true},
        {"http://api.tessavel.dev/", false},
        {"wss://api.tessavel.dev/", false},
        {"https://evil.dev/", false},
        {"https://tessavel.dev.evil.dev/", false},
        {"https://eviltessavel.dev/", false},
        {"https://tessavel.dev@evil.dev/", false},
        {"https://user:pw@api.tessavel.dev/", false},
        {"https://127.0.0.1/", false},
        {"file:///etc/passwd", false},
        {"api.tessavel.dev/x", false},
        {"not a url", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto checked = check_http_scope(c.url, "tessavel.dev");
        EXPECT_EQ(checked.has_value(), c.allowed) << c.url;
        if (!checked) {
            EXPECT_EQ(checked.error(), "url not allowed on the configured scope: " + c.url);
        }
    }
}

TEST(HttpScope, ExtraOriginsAdmitExactlyTheirSchemeHostAndPort) {
    // Origins are separated by spaces, and spaces at either end are ignored. An origin without a
    // port stands for its scheme's default, so port 80 on localhost matches.
    const std::string_view extra = " http://127.0.0.1:47910  ws://127.0.0.1:47914 http://localhost ";
    struct Case {
        std::string url;
        bool allowed;
    } cases[] = {
        {"http://127.0.0.1:47910/api/ops/x?y=1", true},
        {"HTTP://127.0.0.1:47910/", true},
        {"ws://127.0.0.1:47914/", true},
        {"http://localhost:80/x", true},
        {"http://localhost/x", true},
        {"http://127.0.0.1:47911/", false},
        {"https://127.0.0.1:47910/", false},
        {"ws://127.0.0.1:47910/", false},
        {"http://127.0.0.2:47910/", false},
        {"http://user:pw@127.0.0.1:47910/", false},
        {"http://127.0.0.1:479100/", false},
        {"https://api.tessavel.dev/", true},
        {"http://api.tessavel.dev/", false},
    };
    // Listed origins do not widen the cloud rule: plain http to the cloud domain still fails, and
    // a port above 65535 is refused.
    for (const auto& c : cases) {
        EXPECT_EQ(check_http_scope(c.url, "tessavel.dev", extra).has_value(), c.allowed) << c.url;
    }
    // Without a cloud domain only the listed origins pass.
    EXPECT_FALSE(check_http_scope("https://api.tessavel.dev/", "", extra).has_value());
    EXPECT_TRUE(check_http_scope("http://127.0.0.1:47910/", "", extra).has_value());
}

} // namespace
} // namespace tq::http
