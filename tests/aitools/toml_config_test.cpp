/*
 * Tests that TomlConfig reads TOML text, finds the tessavel entry under mcp_servers, and rewrites
 * the text to connect or disconnect that entry while keeping every other byte. Every edit goes
 * through the helper edit, which reads, edits with the fixed executable path and turns either
 * error into a test failure. The expected outputs are exact strings, so they fix the layout too:
 * the blank line before an added table, CRLF line ends, and no line break added where the input
 * had none. The round-trip cases also require that disconnecting the connected text gives back the
 * input.
 */
#include "aitools/toml_config.h"

#include <gtest/gtest.h>

namespace tq::aitools {
namespace {

// Executable path passed to every edit; it is the command value in the expected outputs.
const std::string exe = "/opt/tq/tessavel-quorvan";

// Gives "" when reading or editing fails, after recording the error message as a failure, so a
// broken case reports both the message and a mismatch.
std::string edit(const std::string& before, Change change) {
    auto config = TomlConfig::read(before);
    EXPECT_TRUE(config.has_value()) << config.error();
    // Returns before dereferencing a config that failed to read.
    if (!config) return {};
    auto after = config->edited(change, exe);
    EXPECT_TRUE(after.has_value()) << after.error();
    return after.value_or("");
}

// The table that connect writes when no usable entry exists; cases join it with the text around
// it.
const std::string block = "[mcp_servers.tessavel]\ncommand = \"/opt/tq/tessavel-quorvan\"\nargs = [\"mcp\"]\n";

// Each case is a round trip. Connect must give `connected`, and disconnecting that must give
// `before` again, including removal of the blank line added in front of the table. With other
// servers present, the table goes after the blank line that follows the last mcp_servers table,
// and a blank line then separates it from the comment after it.
TEST(TomlEdit, AddsOnlyTheNewTableAndRemovesItAgain) {
    struct Case {
        const char* name;
        std::string before;
        std::string connected;
    } cases[] = {
        {"missing_file", "", block},
        {"comments_and_other_servers",
         "# my codex\nmodel = \"o3\"  # fast\n\n[mcp_servers.other]\ncommand = \"other\"\nargs = [\n  \"a\", # why\n]\n\n"
         "# trailing notes\n[profiles.x]\nmodel = 'y'\n",
         "# my codex\nmodel = \"o3\"  # fast\n\n[mcp_servers.other]\ncommand = \"other\"\nargs = [\n  \"a\", # why\n]\n\n" + block +
             "\n# trailing notes\n[profiles.x]\nmodel = 'y'\n"},
        {"no_servers_yet", "model = \"o3\"\n\n[tui]\nx = 1\n", "model = \"o3\"\n\n[tui]\nx = 1\n\n" + block},
        {"no_final_line_break", "model = \"o3\"",
         "model = \"o3\"\n\n[mcp_servers.tessavel]\ncommand = \"/opt/tq/tessavel-quorvan\"\nargs = [\"mcp\"]"},
        {"crlf", "a = 1\r\n\r\n[mcp_servers]\r\nx = { command = \"x\" }\r\n",
         "a = 1\r\n\r\n[mcp_servers]\r\nx = { command = \"x\" }\r\n\r\n[mcp_servers.tessavel]\r\ncommand = "
         "\"/opt/tq/tessavel-quorvan\"\r\nargs = [\"mcp\"]\r\n"},
    };
    for (const auto& c : cases) {
        // Disconnect runs on the connected output, not on `before`.
        const std::string connected = edit(c.before, Change::connect);
        EXPECT_EQ(connected, c.connected) << c.name;
        EXPECT_EQ(edit(connected, Change::disconnect), c.before) << c.name;
    }
}

// A different existing entry is replaced, not added to. A table of its own keeps its header line
// and trailing comment, its keys become command and args, and its subtable is dropped. Inline and
// dotted entries are removed and the block is appended at the end, so the dotted case leaves only
// "\n" in front of the block.
TEST(TomlEdit, RewritesAnotherCopysEntry) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"own_table_keeps_its_header",
         "[mcp_servers.tessavel] # ours\ncommand = \"/old/tessavel-quorvan\"\nargs = [\"mcp\", 5]\nenv = { A = \"1\" }\n\n"
         "[mcp_servers.tessavel.more]\nx = 1\n\n[z]\ny = 2\n",
         "[mcp_servers.tessavel] # ours\ncommand = \"/opt/tq/tessavel-quorvan\"\nargs = [\"mcp\"]\n\n[z]\ny = 2\n"},
        {"inline_entry_becomes_a_table",
         "[mcp_servers]\ntessavel = { command = \"/old/tessavel-quorvan\", args = [\"mcp\"] }\nother = { command = \"o\" }\n",
         "[mcp_servers]\nother = { command = \"o\" }\n\n" + block},
        {"dotted_entry", "mcp_servers.tessavel.command = \"/old/tessavel-quorvan\"\nmcp_servers.tessavel.args = [\"mcp\"]\n",
         "\n" + block},
    };
    // Only connect is checked here; these inputs have no round trip back.
    for (const auto& c : cases) EXPECT_EQ(edit(c.before, Change::connect), c.after) << c.name;
}

// For `mcp_servers = { ... }` on one line, connect swaps the value text of an existing tessavel
// key, or appends `, tessavel = ...` before the closing brace. Other entries, non-ASCII text and a
// trailing comment stay as they were.
TEST(TomlEdit, OneLineServerTableIsEditedInPlace) {
    // The inline value that connect writes for the entry.
    const std::string ours = "{ command = \"/opt/tq/tessavel-quorvan\", args = [\"mcp\"] }";
    struct Case {
        const char* name;
        std::string before;
        std::string connected;
        // What disconnecting `connected` gives; `before` itself when empty.
        std::string disconnected;
    } cases[] = {
        {"another copy's entry, alone",
         "mcp_servers = { tessavel = { command = \"/old/tessavel-quorvan\", args = [\"mcp\"] } }\n",
         "mcp_servers = { tessavel = " + ours + " }\n", "mcp_servers = {}\n"},
        {"another copy's entry first, a comment after",
         "mcp_servers = { tessavel = { command = \"/old/tessavel-quorvan\", args = [\"mcp\"] }, o = { command = \"\u00e9\" } } # mine\n",
         "mcp_servers = { tessavel = " + ours + ", o = { command = \"\u00e9\" } } # mine\n",
         "mcp_servers = { o = { command = \"\u00e9\" } } # mine\n"},
        {"absent among other servers", "a = 1\nmcp_servers = { o = { command = \"\u00e9\" }, p = { args = [\n  1,\n] } }\n",
         "a = 1\nmcp_servers = { o = { command = \"\u00e9\" }, p = { args = [\n  1,\n] }, tessavel = " + ours + " }\n", ""},
        {"empty", "mcp_servers = {}\n", "mcp_servers = { tessavel = " + ours + " }\n", ""},
    };
    for (const auto& c : cases) {
        const std::string connected = edit(c.before, Change::connect);
        EXPECT_EQ(connected, c.connected) << c.name;
        // In the "alone" case, disconnecting leaves an empty `{}` rather than the original, so
        // that case gives its own expected text.
        EXPECT_EQ(edit(connected, Change::disconnect), c.disconnected.empty() ? c.before : c.disconnected) << c.name;
    }

    // Dotted keys inside the braces have no value text of their own to replace.
    auto dotted = TomlConfig::read("mcp_servers = { tessavel.command = \"c\", tessavel.args = [\"mcp\"] }\n");
    // Reading succeeds; only editing refuses, and both directions give the same message.
    ASSERT_TRUE(dotted.has_value());
    for (Change change : {Change::connect, Change::disconnect}) {
        auto edited = dotted->edited(change, exe);
        ASSERT_FALSE(edited.has_value());
        EXPECT_EQ(edited.error(),
                  "The one-line \u201cmcp_servers\u201d table uses dotted keys, which this app doesn't edit; write its "
                  "servers as [mcp_servers.name] tables first. The file was left as is.");
    }
    auto not_a_table = TomlConfig::read("mcp_servers = 3\n");
    // Connect refuses a non-table value, while disconnect finds nothing to remove and gives the
    // text back unchanged.
    EXPECT_EQ(not_a_table->edited(Change::connect, exe).error(), "\u201cmcp_servers\u201d isn't a table; the file was left as is.");
    EXPECT_EQ(not_a_table->edited(Change::disconnect, exe).value_or(""), "mcp_servers = 3\n");
}

// entry() exposes the entry's command, its args, whether it has a url, and whether its value is a
// table.
TEST(TomlRead, FindsEntriesAndReportsErrors) {
    auto standard = TomlConfig::read("[mcp_servers.tessavel]\ncommand = \"c\"\nargs = [\"mcp\", 5]\nurl = \"u\"\n");
    ASSERT_TRUE(standard.has_value());
    ASSERT_TRUE(standard->entry().has_value());
    EXPECT_EQ(standard->entry()->command, "c");
    // Only the string elements reach args, so ["mcp", 5] gives {"mcp"}.
    EXPECT_EQ(standard->entry()->args, std::vector<std::string>{"mcp"});
    EXPECT_TRUE(standard->entry()->has_url);

    // An inline entry is found even when the text has no final line break.
    auto inline_entry = TomlConfig::read("mcp_servers = { tessavel = { command = \"c\" } }");
    ASSERT_TRUE(inline_entry.has_value());
    EXPECT_EQ(inline_entry->entry()->command, "c");

    auto not_a_table = TomlConfig::read("[mcp_servers]\ntessavel = 3\n");
    ASSERT_TRUE(not_a_table.has_value());
    // A non-table value still counts as an entry, with is_table false.
    EXPECT_FALSE(not_a_table->entry()->is_table);

    auto broken = TomlConfig::read("[mcp_servers\n");
    ASSERT_FALSE(broken.has_value());
    // Parse errors carry this prefix in front of the parser's own message.
    EXPECT_TRUE(broken.error().starts_with("Couldn't read it as TOML: ")) << broken.error();
}

} // namespace
} // namespace tq::aitools
