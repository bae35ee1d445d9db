/*
 * Table-driven test of tidy_line. The line is reduced to the msg field of structured log text,
 * with escapes undone and a trailing carriage return dropped. Other lines are trimmed, cut to 300
 * characters and have invalid bytes replaced.
 */
#include <gtest/gtest.h>

#include "runner/text.h"

namespace tq::runner {
namespace {

TEST(TidyLine, Cases) {
    const std::string long_line(500, 'x');
    const std::string umlauts = [] {
        std::string text;
        // 400 two-byte characters are 800 bytes, so a limit counted in bytes would give a
        // different cut.
        for (int i = 0; i < 400; ++i) text += "\xC3\xA4";  // ä, two bytes each
        return text;
    }();
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    } cases[] = {
        {"message field of a structured line",
         "time=\"2026-01-01T00:00:00Z\" level=info msg=\"Waiting for the instance\" fields=x", "Waiting for the instance"},
        {"message field with trailing carriage return", "  level=info msg=\"SSH ready\"\r\n", "SSH ready"},
        {"escaped quotes inside the message field", R"(level=fatal msg="instance \"tessavel-agents\" not found" x="y")",
         R"(instance "tessavel-agents" not found)"},
        {"unterminated message field is cut like any line", "level=info msg=\"never closed", "level=info msg=\"never closed"},
        {"500 characters become 300", long_line, std::string(300, 'x')},
        {"characters are counted, not bytes", umlauts, umlauts.substr(0, 600)},
        {"spaces only", "     \t ", ""},
        {"invalid bytes become replacement characters", "ok \xFF\xFE", "ok \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(tidy_line(c.input), c.expected) << c.name;
}

} // namespace
} // namespace tq::runner
