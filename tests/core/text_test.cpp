/*
 * Tests the text helpers: UTF-8 validation and lossy repair, line splitting, trimming, taking
 * leading characters, hex conversion and ASCII-only case handling.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "core/utf8.h"

namespace tq::text {
namespace {

TEST(Text, Utf8AndLines) {
    EXPECT_TRUE(utf8::valid("plain \xE2\x82\xAC"));
    for (std::string bad : {"\xC0\xAF", "\xED\xA0\x80", "\xE2\x82", "\xF5\x80\x80\x80", "\xFF"}) {
        // Each bad sequence is rejected, and lossy_utf8 turns it into text that validates.
        EXPECT_FALSE(utf8::valid(bad));
        EXPECT_TRUE(utf8::valid(lossy_utf8(bad)));
    }
    using Lines = std::vector<std::string_view>;
    // \r\n counts as one break. A trailing line feed ends the last line without adding an empty
    // one, while an empty line before it is kept.
    EXPECT_EQ(split_lines("a\r\nb\n\nc"), (Lines{"a", "b", "", "c"}));
    EXPECT_EQ(split_lines("a\n"), (Lines{"a"}));
    EXPECT_EQ(split_lines("a\n\n"), (Lines{"a", ""}));
    EXPECT_EQ(split_lines(""), Lines{});
}

TEST(Text, TrimAndFirstChars) {
    EXPECT_EQ(trim(" \t\r\n\v\fword  two \n"), "word  two");
    EXPECT_EQ(trim("   "), "");
    // first_chars counts characters, not bytes: two two-byte letters give four bytes, and a count
    // past the end returns the whole text.
    EXPECT_EQ(first_chars("\xC3\xA4\xC3\xB6x", 2), "\xC3\xA4\xC3\xB6");
    EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(Text, HexAndAsciiCase) {
    const std::vector<unsigned char> bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa5ff");
    EXPECT_EQ(from_hex("000FA5ff"), bytes);
    EXPECT_EQ(to_hex({}), "");
    // An odd length or a non-hex digit gives nullopt, while upper and lower case digits both
    // decode.
    for (std::string_view bad : {"0", "0g", "zz", "000fa5f"}) EXPECT_EQ(from_hex(bad), std::nullopt) << bad;

    // Only ASCII letters change: UTF-8 bytes and the locale are left alone.
    EXPECT_EQ(ascii_lower("Sec-WebSocket-Key \xC3\x84Z@["), "sec-websocket-key \xC3\x84z@[");
    EXPECT_TRUE(equal_ignoring_ascii_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equal_ignoring_ascii_case("Content-Type", "Content-Typ"));
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\x84", "\xC3\xA4"));
}

} // namespace
} // namespace tq::text
