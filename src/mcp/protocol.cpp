/*
 * Speaks MCP's JSON-RPC to an AI tool. Protocol decodes each line and answers ping, initialize and
 * tools/list by itself. A valid tools/call becomes a Forward outcome carrying the id, the client
 * and the arguments, for the caller to pass on. initialize records the client's name and version,
 * and client() reports them for every later call. catalogue() and tool_exists keep two separate
 * lists of the same tool names. The UTF-8 helpers trim and shorten client-supplied strings by
 * characters, not bytes.
 */
#include "mcp/protocol.h"

#include <array>
#include <cstdint>
#include <initializer_list>

#include "app_config/identity.h"

namespace tq::mcp {
namespace {

// JSON-RPC 2.0 error codes used in the error responses below.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;

// Protocol versions initialize accepts. The first one is answered when the client asks for none of
// them.
constexpr std::array<std::string_view, 3> supported_versions = {"2025-06-18", "2025-03-26", "2024-11-05"};

// Sent as `instructions` in every initialize result. It tells the AI tool how the tools relate and
// that decisions are answered only in the app.
constexpr std::string_view instructions =
    "Tessavel, through the Tessavel Quorvan app on this computer, as the person signed in there. Every call acts in "
    "the organization the person allowed when they connected this tool (call whoami to see it). The first call asks "
    "the person in the app to allow this tool. Nothing here can approve or deny a decision: request_approval only "
    "puts a decision in front of the person, who answers it in the app. Use open_in_app to show the person something "
    "on their screen. Computer use (seeing the screen and acting on it) is separate. It works only when the person "
    "has turned it on in Settings \u2192 Computer use and turned it on for this tool. If a computer-use call is "
    "refused, say that sentence to the person. Do not keep retrying the same call. Do not use computer use to "
    "approve or deny a decision. request_approval only puts the decision in front of the person.";

// ---- Tool catalogue -----------------------------------------------------------------

enum class Hints { Reading, Navigating, Asking, Computer };

// Maps a tool's kind to MCP annotation hints. Only Reading tools are read-only, Reading and
// Navigating tools are idempotent, and only Computer tools are open-world. No tool is marked
// destructive, so Asking tools get every hint false.
Json annotations(Hints hints) {
    bool read_only = hints == Hints::Reading;
    bool idempotent = hints == Hints::Reading || hints == Hints::Navigating;
    bool open_world = hints == Hints::Computer;
    Json out = Json::object();
    out["readOnlyHint"] = read_only;
    out["destructiveHint"] = false;
    out["idempotentHint"] = idempotent;
    out["openWorldHint"] = open_world;
    return out;
}

Json typed(std::string_view type) {
    Json out = Json::object();
    out["type"] = type;
    return out;
}

Json described(std::string_view type, std::string_view description) {
    Json out = typed(type);
    out["description"] = description;
    return out;
}

// `values` is a JSON array of the allowed values, such as ["left", "right"], placed under `enum`.
Json enumerated(std::string_view type, Json values) {
    Json out = typed(type);
    out["enum"] = std::move(values);
    return out;
}

// An integer schema from 1 to `maximum` whose default is `fallback`. limit(50, 20) accepts 1 to 50
// and advertises 20 when the caller gives none.
Json limit(int maximum, int fallback) {
    Json out = typed("integer");
    out["minimum"] = 1;
    out["maximum"] = maximum;
    out["default"] = fallback;
    out["description"] = "How many to return at most.";
    return out;
}

using Property = std::pair<std::string_view, Json>;

// Builds one catalogue entry whose input schema is an object of the given properties. `required`
// is always emitted, as an empty array when nothing is required. additionalProperties is false, so
// a client is told to send no other keys.
Json tool(std::string_view name, std::string_view title, std::string_view description,
          std::initializer_list<Property> properties, std::initializer_list<std::string_view> required, Hints hints) {
    Json schema = Json::object();
    schema["type"] = "object";
    schema["properties"] = Json::object();
    for (const auto& [key, value] : properties) schema["properties"][std::string(key)] = value;
    schema["required"] = Json::array();
    for (auto key : required) schema["required"].push_back(key);
    schema["additionalProperties"] = false;

    Json out = Json::object();
    out["name"] = name;
    out["title"] = title;
    out["description"] = description;
    out["inputSchema"] = std::move(schema);
    out["annotations"] = annotations(hints);
    return out;
}

// ---- UTF-8 ----------------------------------------------------------------------------

// Decodes the scalar value at `at` of valid UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> scalar_at(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    // The lead byte decides the length: below 0x80 one byte, below 0xE0 two, below 0xF0 three,
    // otherwise four. For the bytes 0xC3 0xA9 the length is 2 and the value is (0x03 << 6) | 0x29
    // = 0xE9.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // A sequence cut short by the end of the text yields its lead byte with a length of 1. Callers
    // still move forward and never read past the end.
    if (at + length > text.size()) return {lead, 1};
    char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(at + i) & 0x3F);
    return {value, length};
}

// Matches the characters of Unicode's White_Space property, not only ASCII space and controls.
// These include next line, the no-break spaces, the spaces from en quad to hair space, the line
// and paragraph separators and ideographic space.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs text that is not empty, since size() - 1 would wrap around. It steps back over
// continuation bytes (10xxxxxx) to the lead byte of the last character, and stops at index 0
// whatever that byte is.
std::size_t start_of_last_scalar(std::string_view text) {
    std::size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

} // namespace

// Strips white space from both ends one whole character at a time, so a multi-byte space such as
// U+3000 goes entirely and no sequence is split. The result views the caller's text and lives only
// as long as that text does. Text made only of white space gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [c, length] = scalar_at(text, 0);
        if (!is_white_space(c)) break;
        text.remove_prefix(length);
    }
    // Each loop tests for emptiness first, which start_of_last_scalar requires.
    while (!text.empty()) {
        std::size_t start = start_of_last_scalar(text);
        if (!is_white_space(scalar_at(text, start).first)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// Counts characters, not bytes, and always cuts on a character boundary: first_characters("héllo",
// 2) returns the three bytes of "hé". A count of zero gives the empty string, and text shorter
// than the count is returned whole.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += scalar_at(text, at).second;
    return std::string(text.substr(0, at));
}

// A JSON-RPC 2.0 result envelope that echoes the request's id.
Json success_response(Json id, Json result) {
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = std::move(id);
    out["result"] = std::move(result);
    return out;
}

// A JSON-RPC 2.0 error envelope. Callers pass a null id when the request's id could not be read.
Json error_response(Json id, int code, std::string message) {
    Json error = Json::object();
    error["code"] = code;
    error["message"] = std::move(message);
    Json out = Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = std::move(id);
    out["error"] = std::move(error);
    return out;
}

// Built anew for each tools/list. tool_exists holds the same fifteen names, so a tool added here
// but not there would be listed yet refused by call_tool as unknown.
Json catalogue() {
    Json tools = Json::array();
    // whoami takes no arguments at all, so both its property list and its required list are empty.
    tools.push_back(tool(
        "whoami", "Who and where",
        "Who these calls act as (the person signed in to Tessavel Quorvan) and the organization this tool was allowed "
        "for. Every other tool acts in that organization. Also reports computer_use: whether Computer use is on, and "
        "whether this tool may use this computer.",
        {}, {}, Hints::Reading));
    {
        Json include_others = typed("boolean");
        include_others["default"] = false;
        tools.push_back(tool(
            "list_waiting_decisions", "Decisions waiting for me",
            "Decisions in Tessavel waiting for the person (approvals, founder decisions, failures to resolve), newest "
            "first, with the choices each one offers. Read-only: answering happens only in the app. Set include_others "
            "to also see decisions addressed to someone else in the organization.",
            {{"include_others", include_others}, {"limit", limit(50, 20)}}, {}, Hints::Reading));
    }
    tools.push_back(tool(
        "get_decision", "One decision",
        "Everything about one waiting decision: what is being decided, why, the facts and links, the recommended action "
        "and what each choice does. Use the id from list_waiting_decisions. If it's no longer waiting, says so (it was "
        "answered or withdrawn).",
        {{"decision_id", described("string", "The decision's id (envelope uuid).")}}, {"decision_id"}, Hints::Reading));
    {
        // status allows four values and defaults to all. since_hours looks back between 1 and 168
        // hours, which is one week, and defaults to 24.
        Json status = enumerated("string", Json::array({"all", "running", "success", "failed"}));
        status["default"] = "all";
        Json since_hours = typed("integer");
        since_hours["minimum"] = 1;
        since_hours["maximum"] = 168;
        since_hours["default"] = 24;
        tools.push_back(tool(
            "list_recent_runs", "Recent workflow runs",
            "Recent workflow runs in the organization, newest first: id, workflow type, state, whether it finished and "
            "how. Filter by status, by a workflow type prefix (e.g. \"virtual.\" for the organization's own workflows) "
            "or by how far back to look.",
            {{"status", status},
             {"workflow_type_prefix", described("string", "Only workflow types starting with this.")},
             {"since_hours", since_hours},
             {"limit", limit(50, 20)}},
            {}, Hints::Reading));
    }
    tools.push_back(tool(
        "get_run", "One workflow run",
        "One workflow run by id: type, current state, whether it finished and how, and its output (long values "
        "shortened, secrets left out).",
        {{"run_id", described("string", "The run's workflow id.")}}, {"run_id"}, Hints::Reading));
    tools.push_back(tool(
        "list_coding_sessions", "Coding sessions",
        "The person's coding sessions in Tessavel (the chats where Tessavel plans and delivers code changes), most "
        "recently active first, plus the agent sessions running now.",
        {{"limit", limit(50, 20)}}, {}, Hints::Reading));
    tools.push_back(tool("list_apps", "Apps",
                         "The organization's apps (sign-in apps and hosted sites): name, kind, address and ids.", {}, {},
                         Hints::Reading));
    {
        // minLength 1 tells clients that an empty query is not accepted.
        Json query = typed("string");
        query["minLength"] = 1;
        tools.push_back(tool(
            "search", "Search",
            "Search what the Quorvan's search (\u2318K) finds in the organization: decisions, agent sessions, coding "
            "sessions and chats, apps and tickets. Returns matches with their kind and id; pass kind and id to "
            "open_in_app to show one.",
            {{"query", query}, {"limit", limit(30, 10)}}, {"query"}, Hints::Reading));
    }
    // Marked Navigating, so it is idempotent but not read-only. Both kind and id are required, and
    // for a section the id is the section's name.
    tools.push_back(tool(
        "open_in_app", "Show in Tessavel Quorvan",
        "Brings the Tessavel Quorvan window forward on that item, so the person can see it: a decision, an agent "
        "session, a chat or coding session, an app, or a section (overview, decisions, activity, workflows, agents, "
        "coding, apps, runners, connections, organization). Only navigates; changes nothing.",
        {{"kind", enumerated("string", Json::array({"decision", "session", "chat", "app", "section"}))},
         {"id", described("string", "The item's id (for a section: its name).")}},
        {"kind", "id"}, Hints::Navigating));
    {
        // The 280-character cap and the description appear only in the schema that clients read.
        Json message = typed("string");
        message["maxLength"] = 280;
        message["description"] = "One or two sentences shown with the notification.";
        // Marked Asking, which gives it every annotation hint false.
        tools.push_back(tool(
            "request_approval", "Ask the person to decide",
            "Puts a waiting decision in front of the person: opens it in the app and sends a desktop notification, "
            "with an optional short message saying why you're asking. It never approves or denies anything; the "
            "person answers in the app. Call get_decision later to see whether it was answered.",
            {{"decision_id", typed("string")}, {"message", message}}, {"decision_id"}, Hints::Asking));
    }
    // No property is required, so an empty arguments object asks for every screen.
    tools.push_back(tool(
        "computer_screenshot", "See the screen",
        "A picture of this computer's screen, or of one display. Works only when the person has turned Computer use on "
        "for this tool. Coordinates in later calls are pixels of a screen named here.",
        {{"screen", described("integer", "A display id from a previous screenshot. Omit for every screen.")}}, {},
        Hints::Computer));
    // count is limited to 1 or 2 and button to left or right. Only x and y are required.
    tools.push_back(tool(
        "computer_click", "Click",
        "Clicks at a point on this computer. Left button and a single click unless you say otherwise. One or two "
        "clicks. Needs Computer use on for this tool.",
        {{"x", typed("number")},
         {"y", typed("number")},
         {"screen", described("integer", "A display id. Omit for the screen under the pointer.")},
         {"button", enumerated("string", Json::array({"left", "right"}))},
         {"count", enumerated("integer", Json::array({1, 2}))}},
        {"x", "y"}, Hints::Computer));
    {
        // text must be 1 to 2000 characters long, matching the limit stated in its description.
        Json text = typed("string");
        text["minLength"] = 1;
        text["maxLength"] = 2000;
        tools.push_back(tool(
            "computer_type", "Type",
            "Types text into whatever is focused on this computer. A newline is the Enter key. At most 2000 "
            "characters. Needs Computer use on for this tool.",
            {{"text", text}}, {"text"}, Hints::Computer));
    }
    // Only key is required; each modifier is a separate optional boolean.
    tools.push_back(tool(
        "computer_key", "Press a key",
        "Presses one key, with optional command, shift, option and control. The key is a letter, a digit, enter, tab, "
        "escape, space, left, right, up, down, backspace or delete. Needs Computer use on for this tool.",
        {{"key", typed("string")},
         {"command", typed("boolean")},
         {"shift", typed("boolean")},
         {"option", typed("boolean")},
         {"control", typed("boolean")}},
        {"key"}, Hints::Computer));
    // x, y, dx and dy are required, and screen is optional.
    tools.push_back(tool(
        "computer_scroll", "Scroll",
        "Scrolls at a point on this computer. Positive dy moves the content down. Each delta is limited to -20..20. "
        "Needs Computer use on for this tool.",
        {{"x", typed("number")},
         {"y", typed("number")},
         {"screen", typed("integer")},
         {"dx", typed("integer")},
         {"dy", typed("integer")}},
        {"x", "y", "dx", "dy"}, Hints::Computer));
    return tools;
}

// A linear search over the fifteen names that catalogue() lists. An empty name, which call_tool
// passes when `name` is missing, matches none of them.
bool tool_exists(std::string_view name) {
    static constexpr std::array<std::string_view, 15> names = {
        "whoami",       "list_waiting_decisions", "get_decision",        "list_recent_runs", "get_run",
        "list_coding_sessions", "list_apps",      "search",              "open_in_app",      "request_approval",
        "computer_screenshot",  "computer_click", "computer_type",       "computer_key",     "computer_scroll",
    };
    for (auto known : names) {
        if (known == name) return true;
    }
    return false;
}

// Before initialize has run, calls are attributed to unknown_client_name with no version.
Client Protocol::client() const {
    if (m_client) return *m_client;
    return Client{unknown_client_name, std::nullopt};
}

// Returns every reply to one input line. A single message gives one outcome, and a batch gives one
// outcome per member that is not a notification, so a batch of only notifications gives an empty
// vector. Size is checked before parsing, and errors found before any id can be read carry a null
// id.
std::vector<Outcome> Protocol::decode_line(std::string_view text) {
    if (text.size() > max_message_bytes) return {Reply{error_response(nullptr, invalid_request, "Message too large")}};
    auto parsed = parse_json(text);
    if (!parsed) return {Reply{error_response(nullptr, parse_error, "Parse error")}};
    if (!parsed->is_array()) return {handle(*parsed)};
    // An empty array is an error of its own, unlike a batch whose members merely produce no
    // replies.
    if (parsed->empty()) return {Reply{error_response(nullptr, invalid_request, "Empty batch")}};
    std::vector<Outcome> outcomes;
    for (const auto& message : *parsed) {
        Outcome outcome = handle(message);
        if (!std::holds_alternative<Silent>(outcome)) outcomes.push_back(std::move(outcome));
    }
    return outcomes;
}

// The order of the checks decides the reply. A message without a usable method is an error only
// when it has an id. A message with a method but no id is a notification and gets no reply, even
// for an unknown method. An id that is present but neither a number nor a string (null included)
// is rejected with a null id, because it cannot be echoed.
Outcome Protocol::handle(const Json& message) {
    if (!message.is_object()) return Reply{error_response(nullptr, invalid_request, "Invalid request")};
    auto id = message.find("id");
    bool has_id = id != message.end();
    auto method = message.find("method");
    if (method == message.end() || !method->is_string()) {
        if (!has_id) return Silent{};
        return Reply{error_response(*id, invalid_request, "Invalid request")};
    }
    if (!has_id) return Silent{};
    if (!id->is_number() && !id->is_string()) return Reply{error_response(nullptr, invalid_request, "Invalid id")};

    const std::string& name = method->get_ref<const std::string&>();
    // Absent params read as a default (null) Json, which initialize and call_tool both handle like
    // any non-object.
    static const Json no_params;
    auto params_it = message.find("params");
    const Json& params = params_it == message.end() ? no_params : *params_it;

    // ping always succeeds with an empty object, whatever its params are.
    if (name == "ping") return Reply{success_response(*id, Json::object())};
    if (name == "initialize") return Reply{success_response(*id, initialize(params))};
    if (name == "tools/list") {
        Json result = Json::object();
        result["tools"] = catalogue();
        return Reply{success_response(*id, std::move(result))};
    }
    if (name == "tools/call") return call_tool(*id, params);
    // The error message names the method, so the client can see which one was refused.
    return Reply{error_response(*id, method_not_found, "Method not found: " + name)};
}

// Takes clientInfo only when it is an object. A name that is not a string, or that is empty after
// trimming, leaves unknown_client_name. The version is cut to 40 characters and the chosen name to
// 80, both on character boundaries. The stored client replaces any earlier one, so a second
// initialize changes the attribution of later calls.
Json Protocol::initialize(const Json& params) {
    const Json* info = nullptr;
    if (params.is_object()) {
        auto it = params.find("clientInfo");
        if (it != params.end() && it->is_object()) info = &*it;
    }
    Client client{unknown_client_name, std::nullopt};
    if (info != nullptr) {
        auto name = info->find("name");
        if (name != info->end() && name->is_string()) {
            auto trimmed = trim_white_space(name->get_ref<const std::string&>());
            if (!trimmed.empty()) client.name = std::string(trimmed);
        }
        auto version = info->find("version");
        if (version != info->end() && version->is_string()) {
            client.version = first_characters(version->get_ref<const std::string&>(), 40);
        }
    }
    client.name = first_characters(client.name, 80);
    m_client = std::move(client);

    // Echoes the client's requested version when it exactly matches a supported one. Otherwise, or
    // when none is requested, it answers with the first supported version.
    std::string_view negotiated = supported_versions.front();
    if (params.is_object()) {
        auto requested = params.find("protocolVersion");
        if (requested != params.end() && requested->is_string()) {
            for (auto version : supported_versions) {
                if (requested->get_ref<const std::string&>() == version) negotiated = version;
            }
        }
    }

    Json tools = Json::object();
    // listChanged is false because catalogue() always builds the same list of tools.
    tools["listChanged"] = false;
    Json capabilities = Json::object();
    capabilities["tools"] = std::move(tools);
    Json server = Json::object();
    server["name"] = "tessavel-quorvan";
    server["title"] = app_config::product_name;
    server["version"] = app_config::version;

    Json result = Json::object();
    result["protocolVersion"] = negotiated;
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(server);
    result["instructions"] = instructions;
    return result;
}

// A missing or non-string `name` becomes empty and fails as an unknown tool. The error message
// then names whatever was given, which may be nothing.
Outcome Protocol::call_tool(const Json& id, const Json& params) const {
    std::string name;
    const Json* arguments = nullptr;
    if (params.is_object()) {
        auto it = params.find("name");
        if (it != params.end() && it->is_string()) name = it->get<std::string>();
        auto args = params.find("arguments");
        if (args != params.end()) arguments = &*args;
    }
    if (!tool_exists(name)) return Reply{error_response(id, invalid_params, "Unknown tool: " + name)};
    Json object = Json::object();
    // Absent or null arguments become an empty object, and any other non-object is invalid params.
    // Only after this check is the call forwarded, with the current client() attribution.
    if (arguments != nullptr && !arguments->is_null()) {
        if (!arguments->is_object()) return Reply{error_response(id, invalid_params, "arguments must be an object")};
        object = *arguments;
    }
    return Forward{id, client(), std::move(name), std::move(object)};
}

} // namespace tq::mcp
