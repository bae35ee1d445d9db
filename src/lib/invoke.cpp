/*
 * Turns the page's HTTP requests into command calls and command outcomes into answers. accept
 * chains screen, IncomingBody and decode for a body that is already whole, while a reader that
 * works in chunks can call them one by one. The body limit depends on the content type:
 * application/octet-stream uses the raw limit the command declares, and any other type uses the
 * JSON limit. Every answer built by text_answer carries the page's origin and no-store.
 */
#include "lib/invoke.h"

#include <charconv>
#include <cstdint>

namespace tq::lib::invoke {
namespace {

bool raw_body(const RequestHead& head) {
    auto type = head.headers.find("content-type");
    // A prefix match, so a content type that carries parameters still counts as raw; the header
    // map is keyed by lower-case names.
    return type != head.headers.end() && type->second.starts_with("application/octet-stream");
}

// The body length the request declares; an unreadable value declares nothing, and the
// bytes read still count against the limit.
std::optional<std::uint64_t> declared_length(const RequestHead& head) {
    auto length = head.headers.find("content-length");
    if (length == head.headers.end()) return std::nullopt;
    const std::string& text = length->second;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A partial parse gives nothing: "12abc", an empty value or a leading sign does not declare 12
    // or 0.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

RawBodyLimit json_limit() { return RawBodyLimit{max_json_body_bytes, std::string(arguments_too_large)}; }

} // namespace

std::optional<std::string_view> Answer::header(std::string_view name) const {
    // A linear search with an exact-case match: "Content-Type" is found, "content-type" is not.
    for (const auto& [key, value] : headers) {
        if (key == name) return value;
    }
    return std::nullopt;
}

Answer text_answer(int status, std::string_view content_type, std::string body) {
    Answer answer;
    answer.status = status;
    answer.headers = {{"Content-Type", std::string(content_type)},
                      {"Access-Control-Allow-Origin", std::string(page_origin)},
                      {"Cache-Control", "no-store"}};
    answer.body = std::move(body);
    return answer;
}

std::string command_name(const RequestHead& head) {
    // "/next_events" gives "next_events"; a path without a leading slash is used as it is.
    return head.path.starts_with('/') ? head.path.substr(1) : head.path;
}

RawBodyLimit body_limit(const RequestHead& head, const Commands& commands) {
    if (!raw_body(head)) return json_limit();
    // A raw request whose command declares no limit falls back to the JSON limit and its error
    // text.
    return commands.raw_body_limit(command_name(head)).value_or(json_limit());
}

std::optional<Answer> screen(const RequestHead& head, const Commands& commands) {
    // A request with no Origin header at all is refused in the same way.
    if (!head.origin || *head.origin != page_origin) return text_answer(403, "text/plain", "forbidden origin");
    if (head.method == "OPTIONS") {
        Answer preflight;
        preflight.status = 204;
        preflight.headers = {{"Access-Control-Allow-Origin", std::string(page_origin)},
                             {"Access-Control-Allow-Methods", "POST"},
                             {"Access-Control-Allow-Headers", "content-type, x-file-name"},
                             {"Content-Type", "text/plain"}};
        return preflight;
    }
    if (head.method != "POST") return text_answer(405, "text/plain", "commands are invoked with POST");
    // Checked only when a readable length is declared; otherwise IncomingBody enforces the limit
    // on the bytes as they arrive.
    if (auto length = declared_length(head)) {
        auto limit = body_limit(head, commands);
        if (*length > limit.bytes) return encode(fail(std::move(limit.too_large)));
    }
    return std::nullopt;
}

IncomingBody::IncomingBody(const RequestHead& head, const Commands& commands) : m_limit(body_limit(head, commands)) {}

std::optional<Answer> IncomingBody::add(std::string_view bytes) {
    // Compared against the room that is left instead of adding, so the sum cannot overflow. The
    // held bytes never exceed the limit, so the subtraction stays in range: with a limit of 10 and
    // 8 bytes held, a 3-byte chunk is refused and a 2-byte chunk is accepted.
    if (bytes.size() > m_limit.bytes - m_bytes.size()) {
        // The bytes held so far are released at once, since the request ends here.
        m_bytes = {};
        return encode(fail(m_limit.too_large));
    }
    m_bytes.append(bytes);
    return std::nullopt;
}

std::expected<Call, Answer> decode(RequestHead head, std::string body) {
    Call call;
    call.command = command_name(head);
    call.raw = raw_body(head);
    call.headers = std::move(head.headers);
    // A raw body skips the JSON checks; its limit was enforced while it was read.
    if (call.raw) {
        call.body = std::move(body);
        return call;
    }
    // Checked again because decode may be called directly, without IncomingBody.
    if (body.size() > max_json_body_bytes) return std::unexpected(encode(fail(std::string(arguments_too_large))));
    // An empty body skips parsing, and args keeps Call's default.
    if (!body.empty()) {
        auto parsed = parse_json(body);
        if (!parsed) return std::unexpected(encode(fail("invalid JSON arguments: " + parsed.error())));
        call.args = std::move(*parsed);
    }
    return call;
}

std::expected<Call, Answer> accept(RequestHead head, std::string body, const Commands& commands) {
    if (auto refused = screen(head, commands)) return std::unexpected(std::move(*refused));
    IncomingBody incoming(head, commands);
    if (auto refused = incoming.add(body)) return std::unexpected(std::move(*refused));
    // The whole body is added as a single chunk, so the same limit applies as for a chunked read.
    return decode(std::move(head), incoming.take());
}

Answer encode(const Result<Json>& outcome) {
    if (outcome) return text_answer(200, "application/json", dump_json(*outcome));
    // Any failure is a 400, with the error sentence as plain UTF-8 text.
    return text_answer(400, "text/plain; charset=utf-8", outcome.error());
}

} // namespace tq::lib::invoke
