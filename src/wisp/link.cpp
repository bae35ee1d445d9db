/*
 * Turns a pasted link into the https origin of a chat site, then asks that site and the workflow
 * API what the chat is. chat_origin trims the link, defaults its scheme to https and accepts no
 * other, drops path and user info, normalizes the host and drops port 443. parse_host sends
 * bracketed text to parse_ipv6, decodes and lowercases names or converts them with libidn2, and
 * reads names ending in a number as IPv4. resolve_link fetches /config.json from the origin,
 * checks its client_key, adds optional branding and returns a JSON object or an error code.
 */
#include "wisp/link.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <idn2.h>
#include <vector>

#include "app_config/identity.h"
#include "core/text.h"
#include "wisp/chat_http.h"

namespace tq::wisp {

namespace {

// A client key is this prefix followed by 8 to 128 letters, digits, '-' or '_'.
constexpr std::string_view client_key_prefix = "tessavel_";
constexpr std::size_t client_key_min = 8;
constexpr std::size_t client_key_max = 128;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view text) {
    // A browser trims C0 controls and spaces at both ends.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

int hex_value(char c) {
    if (is_ascii_digit(c)) return c - '0';
    c = text::ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Malformed escapes stay literal: "%41b" gives "Ab", while "%4" and "%zz" are kept as they are.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// One part of an IPv4 address in decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = hex_value(c);
        if (digit < 0 || digit >= radix) return std::nullopt;
        value = value * radix + digit;
        // Stopping here keeps the next multiplication from overflowing; parse_ipv4 rejects any
        // such value anyway, so its exact size no longer matters.
        if (value > 0xFFFFFFFFull) return value; // too large for any part already
    }
    return value;
}

// A trailing dot or an empty host yields an empty label: "a.b." splits into "a", "b" and "".
std::vector<std::string_view> split_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return labels;
}

// A trailing empty label is ignored, so "10.0.0.1." ends in a number. So does "chat.123", which
// parse_host then rejects because "chat" is no number, instead of keeping it as a domain.
bool ends_in_a_number(std::string_view host) {
    auto labels = split_labels(host);
    if (labels.back().empty() && labels.size() > 1) labels.pop_back();
    std::string_view last = labels.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        return std::all_of(last.begin() + 2, last.end(), [](char c) { return hex_value(c) >= 0; });
    }
    return false;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto labels = split_labels(host);
    if (labels.back().empty() && labels.size() > 1) labels.pop_back();
    if (labels.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto label : labels) {
        auto n = ipv4_number(label);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return std::nullopt;
    }
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", address >> 24, (address >> 16) & 0xFF, (address >> 8) & 0xFF, address & 0xFF);
}

// The bracketed form with lower-case hex, no leading zeros and the first longest run of
// two or more zero pieces compressed.
std::optional<std::string> parse_ipv6(std::string_view text) {
    std::string copy(text);
    unsigned char bytes[16];
    if (inet_pton(AF_INET6, copy.c_str(), bytes) != 1) return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
    // Starting best_length at 1 leaves single zero pieces written out, and the strict > keeps the
    // first of equal runs: 2001:db8:0:0:1:0:0:1 becomes [2001:db8::1:0:0:1].
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // At the start no piece precedes the run, so both colons go here; elsewhere the
            // previous piece already wrote one. i then skips the run, so 1:0:0:0:0:0:0:0 ends as
            // [1::].
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i < 7) out += ':';
    }
    out += ']';
    return out;
}

// '%' is forbidden, so a name still holding one after the single decoding pass, as "%2541" does,
// is rejected.
bool forbidden_in_domain(unsigned char c) {
    constexpr std::string_view forbidden = " #/:<>?@[\\]^|%";
    return c <= 0x1F || c == 0x7F || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> parse_host(std::string_view text) {
    if (text.empty()) return std::nullopt;
    if (text.front() == '[') {
        if (text.back() != ']') return std::nullopt;
        return parse_ipv6(text.substr(1, text.size() - 2));
    }
    std::string domain = percent_decode(text);
    bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string host;
    if (ascii) {
        for (char c : domain) host += text::ascii_lower(c);
    } else {
        char* converted = nullptr;
        // Non-ASCII names are converted to ASCII with nontransitional processing after NFC
        // normalization; any conversion error rejects the host.
        if (idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) != IDN2_OK) {
            return std::nullopt;
        }
        host = converted;
        idn2_free(converted);
        for (char& c : host) c = text::ascii_lower(c);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host) {
        if (forbidden_in_domain(static_cast<unsigned char>(c))) return std::nullopt;
    }
    if (ends_in_a_number(host)) return parse_ipv4(host);
    return host;
}

// Returns a reference to a static null for a non-object or a missing name, so callers can test the
// result without checking the object first.
const Json& member(const Json& object, std::string_view name) {
    static const Json null;
    if (!object.is_object()) return null;
    auto it = object.find(name);
    return it == object.end() ? null : *it;
}

// Only a string with at least one character is copied; "" and non-strings become null, so an empty
// name reads as absent.
Json non_empty_text(const Json& value) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value;
    return nullptr;
}

} // namespace

std::optional<std::string> chat_origin(std::string_view link) {
    std::string text;
    for (char c : trim(link)) {
        // Tabs and line breaks are removed anywhere, not just at the ends, so a link wrapped
        // across lines still parses.
        if (c != '\t' && c != '\n' && c != '\r') text += c;
    }
    if (text.find("://") == std::string::npos) text = "https://" + text;

    auto colon = text.find(':');
    // The scheme must start with a letter; "://x" leaves colon at 0 and is refused. A colon always
    // exists here because "://" does.
    if (colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
    std::string scheme;
    for (char c : std::string_view(text).substr(0, colon)) {
        if (!is_ascii_alpha(c) && !is_ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        scheme += text::ascii_lower(c);
    }
    if (scheme != "https") return std::nullopt;

    // Special schemes read any run of slashes and backslashes before the authority.
    std::size_t start = colon + 1;
    while (start < text.size() && (text[start] == '/' || text[start] == '\\')) ++start;
    std::size_t end = text.find_first_of("/\\?#", start);
    std::string_view authority = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // User info ends at the last '@', so everything before it, passwords included, is dropped.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    // A bracketed host may hold colons, so its port starts only after ']', and anything else there
    // fails.
    if (authority.starts_with('[')) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host_text = authority.substr(0, close + 1);
        auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port_text = rest.substr(1);
            has_port = true;
        }
    } else if (auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
        has_port = true;
    }

    auto host = parse_host(host_text);
    if (!host) return std::nullopt;
    std::string origin = "https://" + *host;
    // An empty port as in "host:" adds nothing. Leading zeros go before the five-digit bound:
    // "00443" is 443 and omitted, "08080" gives ":8080", "0" gives ":0".
    if (has_port && !port_text.empty()) {
        if (!std::all_of(port_text.begin(), port_text.end(), is_ascii_digit)) return std::nullopt;
        auto digits = port_text.find_first_not_of('0');
        std::string_view significant = digits == std::string_view::npos ? "0" : port_text.substr(digits);
        if (significant.size() > 5) return std::nullopt;
        unsigned long port = std::strtoul(std::string(significant).c_str(), nullptr, 10);
        if (port > 65535) return std::nullopt;
        if (port != 443) origin += fmt::format(":{}", port);
    }
    return origin;
}

bool is_client_key(std::string_view text) {
    if (!text.starts_with(client_key_prefix)) return false;
    auto rest = text.substr(client_key_prefix.size());
    if (rest.size() < client_key_min || rest.size() > client_key_max) return false;
    return std::all_of(rest.begin(), rest.end(),
                       [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
}

// link_invalid when no origin forms; link_unreachable when the config request fails before its
// headers; link_not_a_chat for a failure reading its body, a non-2xx status, a body that is not a
// JSON object, or a missing or malformed client_key.
Result<Json> resolve_link(std::string_view link, const WorkflowApi& api) {
    auto origin = chat_origin(link);
    if (!origin) return fail("link_invalid");

    // A chat site's configuration and its branding are small documents.
    constexpr std::size_t max_site_body_bytes = 1024 * 1024;
    ChatHttp client(api, max_site_body_bytes);

    auto answer = client.send("GET", *origin + "/config.json");
    if (!answer) {
        return fail(answer.error().stage == ChatHttpError::Stage::Send ? "link_unreachable" : "link_not_a_chat");
    }
    if (answer->status < 200 || answer->status > 299) return fail("link_not_a_chat");
    auto config = parse_json(answer->body);
    if (!config || !config->is_object()) return fail("link_not_a_chat");
    const Json& client_key = member(*config, "client_key");
    if (!client_key.is_string() || !is_client_key(client_key.get_ref<const std::string&>())) return fail("link_not_a_chat");
    const std::string key = client_key.get<std::string>();

    // The branding only adorns the answer: every way it can fail means no branding.
    Json branding;
    // Trailing slashes are removed so the path joins with exactly one '/'.
    std::string base = api.base_url;
    while (base.ends_with('/')) base.pop_back();
    auto branded = client.send("GET", base + "/api/auth/end-user/branding?client_key=" + http::form_encode(key));
    if (branded && branded->status >= 200 && branded->status <= 299) {
        auto parsed = parse_json(branded->body);
        if (parsed && parsed->is_object()) branding = std::move(*parsed);
    }

    // Branding's display name wins over the config's app_name; if neither is a non-empty string,
    // app_name is null.
    Json app_name = non_empty_text(member(branding, "display_name"));
    if (app_name.is_null()) app_name = non_empty_text(member(*config, "app_name"));
    const Json& logo = member(branding, "logo_url");
    bool secure_logo = logo.is_string() && logo.get_ref<const std::string&>().starts_with("https://");

    // All five fields are always present; values not found are null rather than missing.
    Json result = Json::object();
    result["client_key"] = key;
    result["app_name"] = std::move(app_name);
    result["identity_app_uuid"] = non_empty_text(member(*config, "identity_app_uuid"));
    result["chat_url"] = *origin;
    result["logo_url"] = secure_logo ? logo : Json();
    return result;
}

} // namespace tq::wisp
