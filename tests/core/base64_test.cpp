/*
 * Tests the base64 encoder and decoder in two modes, the standard alphabet with padding and the
 * URL alphabet without it, by round-tripping known texts and refusing non-canonical input.
 */
#include <gtest/gtest.h>

#include "core/base64.h"

namespace tq::base64 {
namespace {

TEST(Base64, RoundTripsAndMatchesKnownTexts) {
    struct Case {
        std::string bytes;
        const char* padded;
        const char* url_unpadded;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.bytes), c.padded);
        EXPECT_EQ(encode(c.bytes, Alphabet::Url, Padding::No), c.url_unpadded);
        EXPECT_EQ(decode(c.padded), c.bytes);
        EXPECT_EQ(decode(c.url_unpadded, Alphabet::Url, Padding::No), c.bytes);
    }
}

TEST(Base64, RefusesNonCanonicalText) {
    // Each text is refused by the padded standard decoder: wrong or missing padding, nonzero
    // unused bits in "Zh==", whitespace, URL-alphabet letters, or data after padding.
    for (const char* text : {"Zg=", "Zg", "Zh==", "Z===", "Zm9v=", "Zm 9v", "Zm9v\n", "-__-", "Zg==Zg=="}) {
        EXPECT_FALSE(decode(text)) << text;
    }
    // Padding counts as a wrong character once the decoder is told there is none.
    EXPECT_FALSE(decode("Zg==", Alphabet::Url, Padding::No));
}

} // namespace
} // namespace tq::base64
