/*
 * Tests unified_diff in three ways. Its hunks must match byte for byte what the system `diff -u`
 * prints for the same two texts, and a diff of two large reordered texts must turn one into the
 * other when applied with `patch`. The exact header and the no-newline marker are also checked.
 * The helpers write the texts to a temporary directory and run these tools through the shell.
 */
#include "aitools/unified_diff.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace tq::aitools {
namespace {

std::string numbered(int from, int to, const std::string& tag = "") {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + tag + "\n";
    return out;
}

// The hunks that diffutils' `diff -u` prints for the same two texts.
std::string gnu_hunks(const std::string& before, const std::string& after) {
    auto dir = test::make_temp_dir("tq-diff-");
    auto write = [&](const char* name, const std::string& text) {
        // Binary mode, so CRLF and a missing final line break reach the file unchanged.
        std::ofstream(dir / name, std::ios::binary) << text;
    };
    write("a", before);
    write("b", after);
    // File paths go inside single quotes for the shell.
    std::string command = "diff -u '" + (dir / "a").string() + "' '" + (dir / "b").string() + "'";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    std::filesystem::remove_all(dir);
    // Drop the two header lines, which carry file names and times.
    for (int i = 0; i < 2 && !out.empty(); ++i) out.erase(0, out.find('\n') + 1);
    return out;
}

std::string our_hunks(const std::string& before, const std::string& after) {
    // Both header lines carry the given name "x"; removing them leaves only hunks to compare.
    std::string out = unified_diff(before, after, "x");
    EXPECT_TRUE(out.empty() || out.starts_with("--- x\n+++ x\n")) << out;
    // "--- x\n+++ x\n" is 12 characters long.
    return out.empty() ? out : out.substr(12);
}

TEST(UnifiedDiff, MatchesDiffUtils) {
    const std::string json_before = "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}\n";
    const std::string json_after =
        "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n    \"tessavel\": {\n      \"command\": "
        "\"/p\",\n      \"args\": [\n        \"mcp\"\n      ]\n    }\n  }\n}\n";
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"insert_after_closing_brace", json_before, json_after},
        {"remove_again", json_after, json_before},
        {"new_file", "", numbered(1, 3)},
        {"emptied_file", numbered(1, 2), ""},
        {"one_line_to_many", "{\"a\":1}", "{\n  \"a\": 1\n}\n"},
        {"newline_added_at_end", "a\nb", "a\nb\n"},
        {"newline_removed_at_end", "a\nb\n", "a\nc"},
        {"far_apart_changes_make_two_hunks", numbered(1, 20), numbered(1, 2) + "changed\n" + numbered(4, 17) + "x\n" + numbered(19, 20)},
        {"near_changes_share_a_hunk", numbered(1, 20), numbered(1, 5) + "x\n" + numbered(7, 12) + "y\n" + numbered(14, 20)},
        {"repeated_lines", "}\n}\n}\n", "}\n},\n{\n}\n}\n}\n"},
        {"toml_table_appended", "a = 1\n\n[mcp_servers.o]\ncommand = \"o\"\n",
         "a = 1\n\n[mcp_servers.o]\ncommand = \"o\"\n\n[mcp_servers.tessavel]\ncommand = \"/p\"\nargs = [\"mcp\"]\n"},
        {"crlf", "{\r\n  \"a\": 1\r\n}\r\n", "{\r\n  \"a\": 1,\r\n  \"b\": 2\r\n}\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(our_hunks(c.before, c.after), gnu_hunks(c.before, c.after)) << c.name;
    }
}

// Texts that share many lines in another order: the diff stays quick and still turns
// the one text into the other (checked with patch).
TEST(UnifiedDiff, ReorderedSharedLinesStillPatch) {
    const char* lines[] = {"  },\n", "    }\n", "      \"a\": 1,\n", "  {\n", "]\n"};
    std::string before;
    std::string after;
    // Fixed seed, so every run builds the same two texts.
    unsigned state = 7;
    // A linear congruential step; the bits from 16 up, masked with 3, pick the line.
    auto next = [&] { return lines[(state = state * 1103515245u + 12345u) >> 16 & 3]; };
    for (int i = 0; i < 20000; ++i) before += next();
    for (int i = 0; i < 20000; ++i) after += next();
    // Each text has 20000 lines drawn from the same few strings, so most lines match somewhere in
    // the other text, in a different order.
    const std::string diff = unified_diff(before, after, "a");

    auto dir = test::make_temp_dir("tq-patch-");
    std::ofstream(dir / "a", std::ios::binary) << before;
    std::ofstream(dir / "p", std::ios::binary) << diff;
    // `patch -s` rewrites file a in place and must exit 0.
    ASSERT_EQ(std::system(("patch -s '" + (dir / "a").string() + "' < '" + (dir / "p").string() + "'").c_str()), 0);
    std::ifstream patched(dir / "a", std::ios::binary);
    // The patched file must equal `after` byte for byte.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(patched), {}), after);
    std::filesystem::remove_all(dir);
}

// Equal texts give no headers either.
TEST(UnifiedDiff, EqualTextsGiveNothing) { EXPECT_EQ(unified_diff("a\n", "a\n", "f"), ""); }

TEST(UnifiedDiff, WritesRangesAndMissingNewlineMarks) {
    // A new file has range -0,0, a one-line range omits its count, and a last line without a line
    // break is followed by the marker line.
    EXPECT_EQ(unified_diff("", "a", "/h/.codex/config.toml"),
              "--- /h/.codex/config.toml\n+++ /h/.codex/config.toml\n@@ -0,0 +1 @@\n+a\n\\ No newline at end of file\n");
}

} // namespace
} // namespace tq::aitools
