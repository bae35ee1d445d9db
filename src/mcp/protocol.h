#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace tq::mcp {

// The longest message, in bytes, that the relay decodes and that one socket frame may
// carry (the line feed not counted).
inline constexpr std::size_t max_message_bytes = 4'194'304;

inline constexpr const char* unknown_client_name = "Unknown MCP client";

// Who is calling, as the AI tool introduced itself in `initialize`.
struct Client {
    std::string name;
    std::optional<std::string> version;
};

// A complete JSON-RPC response, written as one line.
struct Reply {
    Json response;
};

// Nothing is written (notifications).
struct Silent {};

// A tool call for the desktop instance to carry out.
struct Forward {
    Json id; // a number or a string, exactly as received
    Client client;
    std::string tool;
    Json arguments; // always an object
};

using Outcome = std::variant<Silent, Reply, Forward>;

[[nodiscard]] Json success_response(Json id, Json result);
[[nodiscard]] Json error_response(Json id, int code, std::string message);

// The fifteen tools, built fresh on each call, in catalogue order.
[[nodiscard]] Json catalogue();
[[nodiscard]] bool tool_exists(std::string_view name);

// Removes Unicode white space at both ends of valid UTF-8 text.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// At most `count` Unicode scalar values from the start of valid UTF-8 text.
[[nodiscard]] std::string first_characters(std::string_view text, std::size_t count);

// The MCP server's own logic for one relay: it answers the protocol's requests and turns
// tool calls into forward orders. It does no I/O.
class Protocol {
public:
    // One input line, already trimmed: its outcomes in message order. Notifications in
    // a batch leave no trace; every other response stays a line of its own.
    [[nodiscard]] std::vector<Outcome> decode_line(std::string_view text);

    // One decoded message. Only `initialize` changes the state.
    [[nodiscard]] Outcome handle(const Json& message);

    // The identity tool calls are forwarded with.
    [[nodiscard]] Client client() const;

private:
    [[nodiscard]] Json initialize(const Json& params);
    [[nodiscard]] Outcome call_tool(const Json& id, const Json& params) const;

    std::optional<Client> m_client;
};

} // namespace tq::mcp
