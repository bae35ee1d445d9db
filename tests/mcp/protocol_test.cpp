/*
 * Drives Protocol::decode_line with single lines and checks each outcome. An outcome is a Reply
 * holding a JSON-RPC response, a Forward handing a tool call on with the client identity, or
 * nothing for a notification. lines_for flattens the outcomes into strings so that a whole line's
 * result compares as one vector. fixture loads expected pretty-printed output from files in the
 * source tree. A fresh Protocol is used per case except where a test relies on what initialize
 * leaves behind, the client identity.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "mcp/protocol.h"

namespace tq::mcp {
namespace {

// Replies are dumped compactly, forwards become "forward <tool>", and any other outcome is
// "silent".
std::vector<std::string> lines_for(Protocol& protocol, std::string_view line) {
    std::vector<std::string> out;
    for (const auto& outcome : protocol.decode_line(line)) {
        if (const auto* reply = std::get_if<Reply>(&outcome)) out.push_back(dump_json(reply->response));
        else if (const auto* forward = std::get_if<Forward>(&outcome)) out.push_back("forward " + forward->tool);
        else out.push_back("silent");
    }
    return out;
}

std::string repeat(std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// TQ_SOURCE_DIR locates the source tree; a missing file reads as an empty string, so the
// comparison fails instead of throwing.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(TQ_SOURCE_DIR) + "/tests/mcp/fixtures/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Protocol, RequestLinesGetTheirReplies) {
    struct Case {
        const char* line;
        std::vector<std::string> replies;
    } cases[] = {
        {"[]", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Empty batch"}})"}},
        {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"notifications/initialized"}])",
         {R"({"jsonrpc":"2.0","id":1,"result":{}})"}},
        {R"([5,{"id":"b","method":"ping"},{"id":2,"method":"nope"}])",
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})",
          R"({"jsonrpc":"2.0","id":"b","result":{}})",
          R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found: nope"}})"}},
        {"{not json", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}},
        {R"({"id":1,"method":"ping"} {"id":2,"method":"ping"})",
         {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}},
        {"\"ping\"", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}})"}},
        {R"({"id":null,"method":"ping"})", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid id"}})"}},
        {R"({"id":[1],"method":"ping"})", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid id"}})"}},
        {R"({"id":"a","method":5})", {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32600,"message":"Invalid request"}})"}},
        {R"({"id":true})", {R"({"jsonrpc":"2.0","id":true,"error":{"code":-32600,"message":"Invalid request"}})"}},
        {R"({"method":5})", {"silent"}},
        {R"({"method":"initialize","params":{"clientInfo":{"name":"x"}}})", {"silent"}},
        {R"({"jsonrpc":"1.0","id":7.5,"method":"ping"})", {R"({"jsonrpc":"2.0","id":7.5,"result":{}})"}},
        {R"({"id":"7","method":"ping"})", {R"({"jsonrpc":"2.0","id":"7","result":{}})"}},
        {R"({"id":-3,"method":"ping"})", {R"({"jsonrpc":"2.0","id":-3,"result":{}})"}},
        {R"({"id":1,"method":"PING"})",
         {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: PING"}})"}},
        {R"({"id":4,"method":"resources/list"})",
         {R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: resources/list"}})"}},
        {R"({"id":5,"method":"tools/call"})",
         {R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Unknown tool: "}})"}},
        {R"({"id":6,"method":"tools/call","params":{"name":"WhoAmI"}})",
         {R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Unknown tool: WhoAmI"}})"}},
        {R"({"id":7,"method":"tools/call","params":{"name":"whoami","arguments":[]}})",
         {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"arguments must be an object"}})"}},
        {R"({"id":8,"method":"tools/call","params":{"name":"whoami","arguments":"{}"}})",
         {R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"arguments must be an object"}})"}},
        {R"({"id":9,"method":"tools/call","params":{"name":"computer_click","arguments":{"x":1}}})",
         {"forward computer_click"}},
    };
    // A new Protocol per case keeps an earlier initialize from affecting a later line.
    for (const auto& c : cases) {
        Protocol protocol;
        EXPECT_EQ(lines_for(protocol, c.line), c.replies) << c.line;
    }
}

TEST(Protocol, SizeLimitIsInclusive) {
    std::string head = R"({"id":1,"method":"ping","pad":")";
    // The padding is the limit minus the head minus the two closing characters, so the line is
    // exactly max_message_bytes long. One added space tips it over, and that reply has a null id
    // even though the line carries one.
    std::string at_limit = head + std::string(max_message_bytes - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), max_message_bytes);
    Protocol protocol;
    EXPECT_EQ(lines_for(protocol, at_limit), std::vector<std::string>{R"({"jsonrpc":"2.0","id":1,"result":{}})"});
    EXPECT_EQ(lines_for(protocol, at_limit + " "),
              std::vector<std::string>{R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Message too large"}})"});
}

TEST(Protocol, ToolCallsAreForwardedWithTheClientIdentity) {
    Protocol protocol;
    auto forward_of = [&](std::string_view line) {
        auto outcomes = protocol.decode_line(line);
        EXPECT_EQ(outcomes.size(), 1u);
        const auto* forward = std::get_if<Forward>(&outcomes.at(0));
        EXPECT_NE(forward, nullptr) << line;
        return forward != nullptr ? *forward : Forward{};
    };

    // Before any initialize the client is the default name with no version, and null arguments
    // become an empty object.
    auto before = forward_of(R"({"id":"c1","method":"tools/call","params":{"name":"whoami","arguments":null}})");
    EXPECT_EQ(dump_json(before.id), R"("c1")");
    EXPECT_EQ(before.client.name, "Unknown MCP client");
    EXPECT_FALSE(before.client.version.has_value());
    EXPECT_EQ(before.tool, "whoami");
    EXPECT_EQ(dump_json(before.arguments), "{}");

    struct Case {
        std::string client_info;
        std::string name;
        std::optional<std::string> version;
    } cases[] = {
        {R"({"name":"  Claude Code\t","version":" 1.2 "})", "Claude Code", " 1.2 "},
        {R"({"name":" \u00a0\u3000 "})", "Unknown MCP client", std::nullopt},
        {R"({"name":5,"version":7})", "Unknown MCP client", std::nullopt},
        {"\"" + std::string(100, 'n') + "\"", "Unknown MCP client", std::nullopt},
        {R"({"name":")" + std::string(100, 'n') + R"(","version":")" + std::string(50, 'v') + "\"}",
         std::string(80, 'n'), std::string(40, 'v')},
        // Characters, not bytes: 100 two-byte letters keep 80 letters.
        {R"({"name":")" + repeat("\xc3\xa9", 100) + "\"}", repeat("\xc3\xa9", 80), std::nullopt},
    };
    // The same Protocol serves every case, so each initialize must replace the identity; the
    // version-less cases that follow a versioned one show nothing is kept over.
    for (const auto& c : cases) {
        auto reply = protocol.decode_line(R"({"id":1,"method":"initialize","params":{"clientInfo":)" + c.client_info + "}}");
        ASSERT_TRUE(std::holds_alternative<Reply>(reply.at(0)));
        auto forward = forward_of(R"({"id":2,"method":"tools/call","params":{"name":"search","arguments":{"query":"q"}}})");
        EXPECT_EQ(forward.client.name, c.name) << c.client_info;
        EXPECT_EQ(forward.client.version, c.version) << c.client_info;
        EXPECT_EQ(dump_json(forward.arguments), R"({"query":"q"})");
    }
}

TEST(Protocol, InitializeNegotiatesTheVersionAndDescribesTheServer) {
    struct Case {
        const char* params;
        const char* version;
    } cases[] = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {"null", "2025-06-18"},
    };
    for (const auto& c : cases) {
        Protocol protocol;
        auto outcomes = protocol.decode_line(std::string(R"({"id":1,"method":"initialize","params":)") + c.params + "}");
        const auto& response = std::get<Reply>(outcomes.at(0)).response;
        EXPECT_EQ(response["result"]["protocolVersion"], c.version) << c.params;
    }

    Protocol protocol;
    auto outcomes = protocol.decode_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
    // dump(2) plus a line feed matches the fixture file, which ends with a line feed.
    EXPECT_EQ(std::get<Reply>(outcomes.at(0)).response.dump(2) + "\n", fixture("initialize.json"));
}

TEST(Protocol, ToolsListIsTheCatalogueByteForByte) {
    Protocol protocol;
    // The cursor parameter is ignored; the whole catalogue comes back in one reply.
    auto outcomes = protocol.decode_line(R"({"id":"l","method":"tools/list","params":{"cursor":"x"}})");
    const auto& response = std::get<Reply>(outcomes.at(0)).response;
    EXPECT_EQ(response.dump(2) + "\n", fixture("tools_list.json"));

    ASSERT_EQ(response["result"]["tools"].size(), 15u);
    // Every listed name is known to tool_exists, which matches names exactly, so a different case
    // or an empty name is unknown.
    for (const auto& tool : response["result"]["tools"]) EXPECT_TRUE(tool_exists(tool["name"].get<std::string>()));
    EXPECT_FALSE(tool_exists("WhoAmI"));
    EXPECT_FALSE(tool_exists(""));
}

} // namespace
} // namespace tq::mcp
