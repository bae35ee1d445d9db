/*
 * Checks the PKCE helpers: s256_challenge against a known verifier and challenge pair, and the
 * pkce_pair command's field order, lengths, base64url alphabet, matching challenge and freshness
 * over 20 calls.
 */
#include <gtest/gtest.h>
#include <set>

#include "loopback/commands.h"
#include "loopback/pkce.h"
#include "support/command_harness.h"

namespace tq::loopback {
namespace {

// No '=' padding passes, and an empty string passes too, since nothing in it falls outside the
// set.
bool is_base64url(const std::string& text) {
    return text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

TEST(Pkce, ChallengeMatchesTheRfcExample) {
    // RFC 7636, appendix B.
    EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, PairsHaveTheirLengthsAlphabetAndMatchingChallenge) {
    test::CommandHarness harness;
    loopback::register_commands(harness.app);
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto pair = harness.invoke("pkce_pair");
        ASSERT_TRUE(pair) << pair.error();
        ASSERT_EQ(pair->size(), 3u);
        // The JSON value keeps insertion order, so the first key shows how the command built the
        // object.
        ASSERT_EQ(pair->begin().key(), "verifier") << "fields keep their order";
        auto verifier = pair->at("verifier").get<std::string>();
        auto challenge = pair->at("challenge").get<std::string>();
        auto state = pair->at("state").get<std::string>();
        // Unpadded base64url takes 43 characters for 32 bytes and 22 for 16 bytes; 32 bytes is
        // also the SHA-256 digest size behind the challenge.
        EXPECT_EQ(verifier.size(), 43u);
        EXPECT_EQ(challenge.size(), 43u);
        EXPECT_EQ(state.size(), 22u);
        for (const auto& text : {verifier, challenge, state}) EXPECT_TRUE(is_base64url(text)) << text;
        EXPECT_EQ(challenge, s256_challenge(verifier));
        seen.insert(verifier);
        seen.insert(state);
    }
    // 20 verifiers and 20 states, all distinct, give 40 entries.
    EXPECT_EQ(seen.size(), 40u) << "verifiers and states are fresh every time";
}

} // namespace
} // namespace tq::loopback
