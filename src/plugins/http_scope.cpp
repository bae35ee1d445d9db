/*
 * Decides whether a URL may be fetched: it must parse, use https, carry no user name or password,
 * and name the cloud domain or one of its subdomains. curl's URL parser does the parsing, and the
 * caller gets back curl's normalized form, so the URL that passed the check is the one that gets
 * requested.
 */
#include "plugins/http_scope.h"

#include <algorithm>
#include <cctype>
#include <curl/curl.h>
#include <memory>
#include <optional>

namespace tq::plugins {
namespace {

// Deleters let unique_ptr release curl's URL handle and strings on every return path.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct TextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* raw = nullptr;
    // A part that is absent or can't be read comes back as nullopt.
    if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, TextDeleter> owned(raw);
    return std::string(raw);
}

std::string lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

Result<std::string> check_http_scope(std::string_view text, std::string_view cloud_domain) {
    const std::string refused = "url not allowed on the configured scope: " + std::string(text);
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return fail(refused);
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return fail(refused);
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    if (!scheme || lower(*scheme) != "https" || !host) return fail(refused);
    // Credentials in the URL would be sent to the host; the web UI has no use for them.
    if (part(url.get(), CURLUPART_USER) || part(url.get(), CURLUPART_PASSWORD)) return fail(refused);
    std::string name = lower(*host);
    // A trailing dot is dropped, so "api.cloud.test." is handled as "api.cloud.test".
    if (name.ends_with('.')) name.pop_back();
    const std::string domain = lower(std::string(cloud_domain));
    // Matching is on whole labels: with domain "cloud.test", "api.cloud.test" passes but
    // "mycloud.test" does not, because it lacks the leading dot. An empty domain refuses every
    // URL.
    const bool inside = name == domain || (name.size() > domain.size() && name.ends_with("." + domain));
    if (domain.empty() || !inside) return fail(refused);
    auto normalized = part(url.get(), CURLUPART_URL);
    if (!normalized) return fail(refused);
    return *normalized;
}

} // namespace tq::plugins
