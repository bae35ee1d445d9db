/*
 * Builds and checks the line-framed JSON that passes over a Connection. parse_request turns one
 * frame into a Request, and request_line with client_object builds the line a relay sends.
 * write_frame and read_frame move one frame, ended by a line feed, across the stream. Reading is
 * capped at max_message_bytes and the text is checked as UTF-8 before it is returned.
 */
#include "mcp/ipc.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/try.h"
#include "core/utf8.h"
#include "mcp/protocol.h"

namespace tq::mcp::ipc {

Json client_object(const Client& client) {
    Json out = Json::object();
    out["name"] = client.name;
    out["version"] = client.version ? Json(*client.version) : Json();
    return out;
}

// Checks the shape member by member and fails on the first member that is missing or has the wrong
// type. A null `client.version` counts as absent. An `arguments` member of any JSON type is kept
// as it is, and when it is absent the field keeps its default.
Result<Request> parse_request(std::string_view frame) {
    auto parsed = TRY(parse_json(frame));
    if (!parsed.is_object()) return fail("the request is not an object");
    auto client = parsed.find("client");
    if (client == parsed.end() || !client->is_object()) return fail("`client` is missing or not an object");
    auto name = client->find("name");
    if (name == client->end() || !name->is_string()) return fail("`client.name` is missing or not a string");
    Request request;
    request.client.name = name->get<std::string>();
    auto version = client->find("version");
    if (version != client->end() && !version->is_null()) {
        if (!version->is_string()) return fail("`client.version` is not a string");
        request.client.version = version->get<std::string>();
    }
    auto tool = parsed.find("tool");
    if (tool == parsed.end() || !tool->is_string()) return fail("`tool` is missing or not a string");
    request.tool = tool->get<std::string>();
    auto arguments = parsed.find("arguments");
    if (arguments != parsed.end()) request.arguments = *arguments;
    return request;
}

Json request_line(const Client& client, std::string_view tool, const Json& arguments) {
    Json out = Json::object();
    out["client"] = client_object(client);
    out["tool"] = tool;
    out["arguments"] = arguments;
    return out;
}

Result<void> write_frame(Connection& connection, const Json& value) {
    std::string bytes;
    bytes.reserve(first_write_capacity);
    bytes = dump_json(value);
    bytes.push_back('\n');
    std::string_view rest(bytes);
    // write_some may take only some of the bytes, so the view moves past what was written until
    // nothing is left. A write of zero bytes would make this loop spin for ever, so it fails the
    // frame instead.
    while (!rest.empty()) {
        auto written = TRY(connection.write_some(rest));
        if (written == 0) return fail("failed to write whole buffer");
        rest.remove_prefix(written);
    }
    return {};
}

Result<std::string> read_frame(Connection& connection) {
    // One byte over the limit is read so that an oversized frame can be told apart from one
    // exactly at the limit. With a limit of N, N bytes plus a line feed pass, while N+1 bytes
    // without a line feed fail as too large.
    constexpr std::size_t most = max_message_bytes + 1;
    std::string text;
    std::array<char, read_chunk_bytes> chunk;
    while (text.size() < most) {
        std::size_t wanted = std::min(chunk.size(), most - text.size());
        auto got = TRY(connection.read_some(std::span<char>(chunk.data(), wanted)));
        if (got == 0) break;
        const char* start = chunk.data();
        const void* line_feed = std::memchr(start, '\n', got);
        // Reading stops at the first line feed, which stays in the text; any bytes after it in the
        // same chunk are not kept.
        if (line_feed != nullptr) {
            text.append(start, static_cast<std::size_t>(static_cast<const char*>(line_feed) - start) + 1);
            break;
        }
        text.append(chunk.data(), got);
    }
    std::size_t content = text.size();
    // The closing line feed does not count toward the size limit.
    if (content > 0 && text.back() == '\n') --content;
    if (content > max_message_bytes) return fail("message too large");
    if (!utf8::valid(text)) return fail("not UTF-8");
    return text;
}

} // namespace tq::mcp::ipc
