#include <gtest/gtest.h>

#include "core/text.h"
#include "core/utf8.h"

namespace tq::text {
namespace {

TEST(Text, Utf8AndLines) {
    EXPECT_TRUE(utf8::valid("plain \xE2\x82\xAC"));
    for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF5\x80\x80\x80", "\xFF"}) {
        EXPECT_FALSE(utf8::valid(bad));
        EXPECT_TRUE(utf8::valid(lossy_utf8(bad)));
    }
    using Lines = std::vector<std::string_view>;
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
    EXPECT_EQ(split_lines("a\n\n"), (Lines{"a", ""}));
    EXPECT_EQ(split_lines(""), Lines{});
}

TEST(Text, TrimAndFirstChars) {
    EXPECT_EQ(trim(" \t\r\n\v\fword  two \n"), "word  two");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(first_chars("\xC3\xA4\xC3\xB6x", 2), "\xC3\xA4\xC3\xB6");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

} // namespace
} // namespace tq::text
