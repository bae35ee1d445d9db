/*
 * Decides whether the web UI may fetch a URL. The URL is parsed by libcurl and refused when it has
 * no scheme or host, or carries a user name or password. It is then accepted in one of two ways:
 * its normalized origin equals one of the space-separated extra origins, or it is https on the
 * cloud domain or one of its subdomains. Both sides of the origin match go through the same
 * `origin` helper, so they compare as plain strings. An accepted URL is answered as libcurl writes
 * it back out.
 */
#include "http/http_scope.h"

#include <algorithm>
#include <optional>

#include "core/text.h"
#include "http/curl_url.h"

namespace tq::http {
namespace {

// The URL's origin as `scheme://host:port`, lower case, with the scheme's default port
// filled in, so that listed origins and requested URLs compare in one form.
std::optional<std::string> origin(CURLU* url) {
    auto scheme = url_part(url, CURLUPART_SCHEME);
    auto host = url_part(url, CURLUPART_HOST);
    auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    return text::ascii_lower(*scheme) + "://" + text::ascii_lower(*host) + ":" + *port;
}

// Walks the list token by token, skipping runs of spaces. Each token is parsed as a URL and its
// origin compared with `wanted`. A token that fails to parse is skipped, not treated as an error.
bool is_extra_origin(std::string_view wanted, std::string_view extra_origins) {
    while (!extra_origins.empty()) {
        const auto start = extra_origins.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        extra_origins.remove_prefix(start);
        // For the last token find gives npos; min clamps it to the size, so substr takes the rest
        // and remove_prefix empties the view, which ends the loop.
        const auto end = std::min(extra_origins.find(' '), extra_origins.size());
        CurlUrl listed(curl_url());
        // Parsed with the same flag as the requested URL, so both sides accept the same schemes.
        if (listed && curl_url_set(listed.get(), CURLUPART_URL, std::string(extra_origins.substr(0, end)).c_str(),
                                   CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
            if (origin(listed.get()) == wanted) return true;
        }
        extra_origins.remove_prefix(end);
    }
    return false;
}

} // namespace

Result<std::string> check_http_scope(std::string_view text, std::string_view cloud_domain, std::string_view extra_origins) {
    const std::string refused = "url not allowed on the configured scope: " + std::string(text);
    CurlUrl url(curl_url());
    if (!url) return fail(refused);
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return fail(refused);
    auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    auto host = url_part(url.get(), CURLUPART_HOST);
    if (!scheme || !host) return fail(refused);
    // Credentials in the URL would be sent to the host; the web UI has no use for them.
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) return fail(refused);
    std::string name = text::ascii_lower(*host);
    const auto exact = origin(url.get());
    // With no extra origins the list is not consulted, and only the cloud-domain rule below can
    // accept the URL.
    const bool listed = exact && !extra_origins.empty() && is_extra_origin(*exact, extra_origins);
    if (!listed) {
        if (text::ascii_lower(*scheme) != "https") return fail(refused);
        // A fully qualified name with a trailing dot, "api.cloud.test.", is compared as
        // "api.cloud.test".
        if (name.ends_with('.')) name.pop_back();
        const std::string domain = text::ascii_lower(std::string(cloud_domain));
        // The match needs the dot before the domain: with domain "cloud.test", "a.cloud.test"
        // passes and "evilcloud.test" fails. The size check rejects ".cloud.test" style names
        // shorter than the domain plus a label.
        const bool inside = name == domain || (name.size() > domain.size() && name.ends_with("." + domain));
        // An empty cloud domain refuses every URL that is not on a listed origin.
        if (domain.empty() || !inside) return fail(refused);
    }
    auto normalized = url_part(url.get(), CURLUPART_URL);
    if (!normalized) return fail(refused);
    return *normalized;
}

} // namespace tq::http
