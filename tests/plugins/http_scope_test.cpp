/*
 * Checks a table of URLs against the scope domain: only https URLs whose host is that domain or
 * one of its subdomains pass, in any letter case, with a port or with a trailing dot. Userinfo,
 * lookalike hosts, other schemes, IP hosts and text that is not a URL are all refused.
 */
#include <gtest/gtest.h>

#include "plugins/http_scope.h"

namespace tq::plugins {
namespace {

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
        // A refusal quotes the checked URL in one fixed message.
        if (!checked) {
            EXPECT_EQ(checked.error(), "url not allowed on the configured scope: " + c.url);
        }
    }
}

} // namespace
} // namespace tq::plugins
