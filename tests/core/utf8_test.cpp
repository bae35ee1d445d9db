/*
 * Checks utf8::valid. It accepts well-formed UTF-8 only, refusing stray or truncated sequences,
 * overlong forms, surrogates and values past U+10FFFF. Tail::MayBeCut lets through just an
 * incomplete final sequence.
 */
#include <gtest/gtest.h>

#include "core/utf8.h"

namespace tq::utf8 {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        std::string_view bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {std::string_view("nul\0inside", 10), true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {"\xFF", false},
        {"\x80", false},
        {"\xC3", false},                  // cut short
        {"\xE2\x82", false},
        {"\xC0\xAF", false},              // overlong "/"
        {"\xE0\x80\xAF", false},
        {"\xED\xA0\x80", false},          // surrogate
        {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
        {"\xC3\x28", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid(c.bytes), c.valid) << testing::PrintToString(std::string(c.bytes));
    // The same four-byte character after a long ASCII run must still be checked in full, and its
    // cut form refused.
    EXPECT_TRUE(valid("plain ascii text, long enough for the fast path \xF0\x9F\x98\x80"));
    EXPECT_FALSE(valid("plain ascii text, long enough for the fast path \xF0\x9F\x98"));
}

TEST(Utf8, TextCutAtALimitMayEndInsideACharacterOnlyWhenAllowed) {
    EXPECT_FALSE(valid("ab\xE2\x82"));
    EXPECT_TRUE(valid("ab\xE2\x82", Tail::MayBeCut));
    EXPECT_TRUE(valid("ab\xF0", Tail::MayBeCut));
    // The byte after the lead is not a continuation byte, so the sequence is wrong rather than
    // cut.
    EXPECT_FALSE(valid("ab\xE2\x28", Tail::MayBeCut)) << "wrong before the cut";
    EXPECT_FALSE(valid("ab\xE0\x80", Tail::MayBeCut)) << "overlong before the cut";
    EXPECT_FALSE(valid("ab\xE2\x82x\xE2", Tail::MayBeCut)) << "only the very end may be cut";
}

} // namespace
} // namespace tq::utf8
