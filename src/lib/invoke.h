#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "lib/commands.h"

namespace tq::lib::invoke {

// The only page that may invoke commands: the embedded web UI.
inline constexpr std::string_view page_origin = "app://localhost";
// A JSON argument object larger than this is refused as soon as its declared length or
// the bytes read pass it, before it is read to its end or parsed. A raw body is held to
// the limit its command declares (Commands::set_raw_body_limit), with the command's own
// sentence, and to this one when the command declares none.
inline constexpr std::size_t max_json_body_bytes = 64 * 1024 * 1024;
inline constexpr std::string_view arguments_too_large = "the arguments are too large";

// What the page sent, as far as it matters before the body is read: the method, the
// Origin header (absent when the page sent none), the path (`/<command>`) and every
// header with its name in lower case.
struct RequestHead {
    std::string method;
    std::optional<std::string> origin;
    std::string path;
    std::map<std::string, std::string> headers;
};

// An answer to the page: status, headers (the content type among them) and body.
struct Answer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// The command a request names by its path.
[[nodiscard]] std::string command_name(const RequestHead& head);

// How large a body the request may bring, and the error for a larger one.
[[nodiscard]] RawBodyLimit body_limit(const RequestHead& head, const Commands& commands);

// Decides whether a request may go on to have its body read. The scheme handler runs
// before any CORS rule applies, so the origin is checked first, before anything else
// happens. Answers the refusal (403 for any origin but the page's, 405 for any method
// but POST, 400 for a body whose declared length is over its limit) or the preflight
// answer for OPTIONS; nothing when the request may go on.
[[nodiscard]] std::optional<Answer> screen(const RequestHead& head, const Commands& commands);

// The body of a screened request as it is read, chunk by chunk. It is refused at the
// first chunk that takes it past its limit, so that the rest is never read nor held.
class IncomingBody {
public:
    IncomingBody(const RequestHead& head, const Commands& commands);

    // Adds the next bytes read: the refusal that ends the request once the body has
    // passed its limit (the bytes are then dropped), else nothing.
    [[nodiscard]] std::optional<Answer> add(std::string_view bytes);
    [[nodiscard]] std::size_t size() const { return m_bytes.size(); }
    // The whole body, once every chunk was added.
    [[nodiscard]] std::string take() { return std::move(m_bytes); }

private:
    RawBodyLimit m_limit;
    std::string m_bytes;
};

// The call a screened request makes: the command named by its path, with the body as
// raw bytes when the content type is application/octet-stream, else as the JSON
// argument object (an empty body is an empty object). A malformed or oversized JSON
// body gives the refusal instead.
[[nodiscard]] std::expected<Call, Answer> decode(RequestHead head, std::string body);

// Screens, reads and decodes in one step: a call, or the answer that ends the request.
[[nodiscard]] std::expected<Call, Answer> accept(RequestHead head, std::string body, const Commands& commands);

// The answer for a command's outcome: 200 and its JSON, or 400 and its error text.
[[nodiscard]] Answer encode(const Result<Json>& outcome);

// An answer with the headers every answer to the page carries.
[[nodiscard]] Answer text_answer(int status, std::string_view content_type, std::string body);

} // namespace tq::lib::invoke
