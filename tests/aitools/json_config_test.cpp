/*
 * Checks the JSON config editor down to the byte. Parameterized cases give the exact text before
 * and after a connect or disconnect. Further tests cover refusals for a root or server list that
 * isn't an object and for deep nesting, how the existing entry is read, the wording for unreadable
 * files, and the helpers for validating, comparing and detecting layout. Most tests call
 * JsonConfig::read and then edited, and the edit helper wraps that pair.
 */
#include "aitools/json_config.h"

#include <gtest/gtest.h>

namespace tq::aitools {
namespace {

const std::string exe = "/opt/tq/tessavel-quorvan";

// The entry in these cases holds only command and args, with no type or env, so the expected texts
// below have just those two members.
Json cursor_value() { return Json{{"command", exe}, {"args", {"mcp"}}}; }

// Failed reads or edits are reported without stopping the test, and the result is then an empty
// string, so the byte comparison fails too.
std::string edit(const std::string& before, Change change, const Json& value = cursor_value(),
                 const std::string& root_key = "mcpServers") {
    auto config = JsonConfig::read(before, root_key);
    EXPECT_TRUE(config.has_value()) << config.error();
    auto after = config->edited(change, value);
    EXPECT_TRUE(after.has_value()) << after.error();
    return after.value_or("");
}

// before and after are whole file texts; name becomes the test's suffix, so it must be letters,
// digits and underscores.
struct EditCase {
    const char* name;
    std::string before;
    Change change;
    std::string after;
};

class JsonEdit : public testing::TestWithParam<EditCase> {};

TEST_P(JsonEdit, GivesTheExpectedBytes) {
    const auto& c = GetParam();
    EXPECT_EQ(edit(c.before, c.change), c.after);
}

// A tab-indented file with one other server; its connected form follows, so the two cases test the
// round trip both ways.
const std::string tabs_with_other =
    "{\n\t\"theme\": \"dark\",\n\t\"mcpServers\": {\n\t\t\"other\": {\n\t\t\t\"command\": \"/usr/bin/other\"\n\t\t}\n\t}\n}\n";
// The comma lands after the other entry's closing brace, and the new entry adds one tab per level.
const std::string tabs_connected =
    "{\n\t\"theme\": \"dark\",\n\t\"mcpServers\": {\n\t\t\"other\": {\n\t\t\t\"command\": \"/usr/bin/other\"\n\t\t},\n"
    "\t\t\"tessavel\": {\n\t\t\t\"command\": \"/opt/tq/tessavel-quorvan\",\n\t\t\t\"args\": [\n\t\t\t\t\"mcp\"\n\t\t\t]\n\t\t}\n"
    "\t}\n}\n";

// Cases cover layouts that must survive: tabs, odd spacing, CRLF and a four-space unit taken from
// the file. A one-line file is rewritten with a two-space unit, and an existing tessavel entry is
// replaced where it stands. Removing the only entry drops the root key, down to "{}\n" when
// nothing else remains. An empty or missing file gets the whole document.
INSTANTIATE_TEST_SUITE_P(
    Cases, JsonEdit,
    testing::Values(
        EditCase{"tabs_connect", tabs_with_other, Change::connect, tabs_connected},
        EditCase{"tabs_disconnect_restores", tabs_connected, Change::disconnect, tabs_with_other},
        // Odd spacing elsewhere survives; only the entry's lines are new.
        EditCase{"keeps_foreign_layout",
                 "{\n  \"a\" :[1,2,  3],\n  \"mcpServers\": {\n    \"x\": {\"command\":\"y\"}\n  }\n}",
                 Change::connect,
                 "{\n  \"a\" :[1,2,  3],\n  \"mcpServers\": {\n    \"x\": {\"command\":\"y\"},\n    \"tessavel\": {\n"
                 "      \"command\": \"/opt/tq/tessavel-quorvan\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}"},
        EditCase{"one_line_falls_back_to_pretty", "{\"b\":1,\"a\":{\"x\":[]},\"mcpServers\":{}}", Change::connect,
                 "{\n  \"b\": 1,\n  \"a\": {\n    \"x\": []\n  },\n  \"mcpServers\": {\n    \"tessavel\": {\n      \"command\": "
                 "\"/opt/tq/tessavel-quorvan\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}"},
        EditCase{"only_entry_removes_root_key", "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"tessavel\": {}\n  }\n}\n",
                 Change::disconnect, "{\n  \"a\": 1\n}\n"},
        EditCase{"only_entry_of_only_key_gives_empty_object", "{\n  \"mcpServers\": {\n    \"tessavel\": {}\n  }\n}\n",
                 Change::disconnect, "{}\n"},
        EditCase{"first_of_several", "{\n  \"mcpServers\": {\n    \"tessavel\": {},\n    \"z\": 1\n  }\n}",
                 Change::disconnect, "{\n  \"mcpServers\": {\n    \"z\": 1\n  }\n}"},
        EditCase{"other_copy_rewritten_in_place",
                 "{\n  \"mcpServers\": {\n    \"tessavel\": {\"command\": \"/old/tessavel-quorvan\", \"args\": [\"mcp\"]},\n"
                 "    \"z\": 1\n  }\n}\n",
                 Change::connect,
                 "{\n  \"mcpServers\": {\n    \"tessavel\": {\n      \"command\": \"/opt/tq/tessavel-quorvan\",\n      \"args\": "
                 "[\n        \"mcp\"\n      ]\n    },\n    \"z\": 1\n  }\n}\n"},
        EditCase{"crlf_kept", "{\r\n  \"mcpServers\": {\r\n    \"z\": 1\r\n  }\r\n}\r\n", Change::connect,
                 "{\r\n  \"mcpServers\": {\r\n    \"z\": 1,\r\n    \"tessavel\": {\r\n      \"command\": "
                 "\"/opt/tq/tessavel-quorvan\",\r\n      \"args\": [\r\n        \"mcp\"\r\n      ]\r\n    }\r\n  }\r\n}\r\n"},
        EditCase{"root_key_added", "{\n    \"a\": true\n}\n", Change::connect,
                 "{\n    \"a\": true,\n    \"mcpServers\": {\n        \"tessavel\": {\n            \"command\": "
                 "\"/opt/tq/tessavel-quorvan\",\n            \"args\": [\n                \"mcp\"\n            ]\n        }\n"
                 "    }\n}\n"},
        EditCase{"empty_server_list_filled", "{\n  \"mcpServers\": {}\n}", Change::connect,
                 "{\n  \"mcpServers\": {\n    \"tessavel\": {\n      \"command\": \"/opt/tq/tessavel-quorvan\",\n      "
                 "\"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}"},
        EditCase{"missing_file_gets_whole_document", "", Change::connect,
                 "{\n  \"mcpServers\": {\n    \"tessavel\": {\n      \"command\": \"/opt/tq/tessavel-quorvan\",\n      "
                 "\"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n"},
        EditCase{"empty_root_object", "{}", Change::connect,
                 "{\n  \"mcpServers\": {\n    \"tessavel\": {\n      \"command\": \"/opt/tq/tessavel-quorvan\",\n      "
                 "\"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Read accepts valid JSON of the wrong shape and just reports no entry; the refusal comes at edit
// time, naming the key in curly quotes.
TEST(JsonEdit, RefusesWhatIsNotAnObject) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"[1, 2]\n", "The file isn't a JSON object; it was left as is."},
        {"{\"servers\": [1]}", "\u201cservers\u201d isn't an object; the file was left as is."},
    };
    for (const auto& c : cases) {
        auto config = JsonConfig::read(c.text, "servers");
        ASSERT_TRUE(config.has_value());
        EXPECT_FALSE(config->entry().has_value());
        auto after = config->edited(Change::connect, cursor_value());
        ASSERT_FALSE(after.has_value()) << c.text;
        EXPECT_EQ(after.error(), c.error);
    }
}

// 100000 nested arrays: reading still succeeds, but edit refuses with the depth message instead of
// changing the text.
TEST(JsonEdit, RefusesDocumentsNestedTooDeeply) {
    const std::string deep = "{\"a\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
    auto config = JsonConfig::read(deep, "mcpServers");
    ASSERT_TRUE(config.has_value());
    auto after = config->edited(Change::connect, cursor_value());
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error(), "The file nests too deeply to be changed safely; it was left as is.");
}

TEST(JsonRead, FindsTheEntryThatCounts) {
    // A repeated key counts with its last value, as every reader sees it.
    auto config = JsonConfig::read(R"({"mcpServers": {"tessavel": 1}, "mcpServers": {"tessavel": {"command": "c",
        "args": ["mcp", 5, "x"], "url": null}}})",
                                   "mcpServers");
    ASSERT_TRUE(config.has_value());
    ASSERT_TRUE(config->entry().has_value());
    EXPECT_TRUE(config->entry()->is_table);
    EXPECT_EQ(config->entry()->command, "c");
    // Only string arguments are kept, so 5 is dropped; has_url is true for a url key even when its
    // value is null.
    EXPECT_EQ(config->entry()->args, (std::vector<std::string>{"mcp", "x"}));
    EXPECT_TRUE(config->entry()->has_url);
}

// A comment makes the text invalid JSON. The error puts the parser's detail between fixed words
// and must not show the parser's exception name.
TEST(JsonRead, ReportsCommentsAsUnreadable) {
    auto config = JsonConfig::read("{\n  // my servers\n  \"servers\": {}\n}\n", "servers");
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().starts_with("Couldn't read it as JSON (")) << config.error();
    EXPECT_TRUE(config.error().ends_with("); it may contain comments")) << config.error();
    EXPECT_EQ(config.error().find("json.exception"), std::string::npos);
}

// scan_json_document must give the same verdict as Json::accept on each text. The valid ones cover
// byte-order marks, escapes and nesting; the invalid ones cover broken numbers, escapes, literals
// and encodings, trailing content, single quotes and comments.
TEST(JsonScan, AcceptsExactlyWhatTheParserAccepts) {
    const char* texts[] = {
        "{}", " [ ] ", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":[1,-0,0.5e+3,true,false,null,\"\\u00e9\\ud83d\\ude00\"]}",
        "\"caf\xC3\xA9\"", "[[[[[]]]]]", "{\"a\" :\n\t{ \"b\" : [ ] } }",
        // invalid
        "", "{", "{\"a\":1,}", "[1,]", "{\"a\" 1}", "01", "1.", "-", "1e", "\"\\x\"", "\"\\ud800\"", "\"\\udc00x\"",
        "\"\x01\"", "\"\xC0\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "tru", "nulll", "{} {}", "[1 2]",
        "{\"a\":1}}", "\xEF\xBB{}", "{'a':1}", "/* c */ {}",
    };
    for (const char* text : texts) {
        EXPECT_EQ(scan_json_document(text).has_value(), Json::accept(text)) << text;
    }
}

// Member order in objects doesn't matter but array order does; 1 and 1.0 differ because integer
// and float kinds are compared, while -0 equals 0.
TEST(JsonCompare, TreatsObjectsAsSetsAndKeepsNumberKinds) {
    EXPECT_TRUE(same_json(Json::parse(R"({"a":1,"b":[1,2]})"), Json::parse(R"({"b":[1,2],"a":1})")));
    EXPECT_FALSE(same_json(Json::parse("[1,2]"), Json::parse("[2,1]")));
    EXPECT_FALSE(same_json(Json::parse("1"), Json::parse("1.0")));
    EXPECT_TRUE(same_json(Json::parse("-0"), Json::parse("0")));
    EXPECT_FALSE(same_json(Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})")));
}

// The whitespace-only line is skipped, and the next indented line gives tab plus space; with no
// indented line the unit is two spaces. A CRLF text gives CRLF, and a text with no break gives LF.
TEST(JsonLayout, IndentUnitComesFromTheFirstIndentedLine) {
    EXPECT_EQ(indent_unit("{\n   \n\t \"a\": 1\n}"), "\t ");
    EXPECT_EQ(indent_unit("{\"a\": 1}"), "  ");
    EXPECT_EQ(line_break_style("{\r\n}"), "\r\n");
    EXPECT_EQ(line_break_style("{}"), "\n");
}

} // namespace
} // namespace tq::aitools
