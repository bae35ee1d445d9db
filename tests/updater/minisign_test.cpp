/*
 * Checks the updater's minisign verification against key pairs and signatures made by the minisign
 * tool. Both signature formats must pass, raw or base64-encoded, and each kind of mismatch must
 * give its own error text.
 */
#include <gtest/gtest.h>

#include "core/base64.h"
#include "updater/minisign.h"
#include "updater/signing_keys.h"

namespace tq::updater {
namespace {

using test::SigningKeys;

TEST(Minisign, AcceptsBothSignatureFormatsOfTheConfiguredKey) {
    SigningKeys keys;
    auto key = parse_public_key(keys.configured_public_key());
    ASSERT_TRUE(key) << key.error();
    const std::string release = "the new program\n";
    for (auto format : {SigningKeys::Format::Prehashed, SigningKeys::Format::Legacy}) {
        const std::string signature = keys.sign(release, format);
        EXPECT_TRUE(verify(*key, signature, release));
        // Release manifests carry the signature file in base64.
        auto encoded = verify(*key, base64::encode(signature), release);
        EXPECT_TRUE(encoded) << encoded.error();
    }
}

TEST(Minisign, RefusesOtherKeysChangedFilesAndChangedComments) {
    SigningKeys keys;
    SigningKeys other;
    auto key = parse_public_key(keys.configured_public_key());
    ASSERT_TRUE(key) << key.error();
    const std::string release = "the new program\n";

    // other is an independent key pair, so its signature names a different key than the configured
    // one.
    auto foreign = verify(*key, other.sign(release), release);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), "the update is signed with another key than the updater's public key");

    for (auto format : {SigningKeys::Format::Prehashed, SigningKeys::Format::Legacy}) {
        auto changed = verify(*key, keys.sign(release, format), release + "!");
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(), "the update's signature does not match the downloaded file");
    }

    std::string signature = keys.sign(release);
    // The default trusted comment begins "timestamp:1". Replacing those 11 characters changes only
    // the trusted comment, while the signature over the file still matches, so only the comment's
    // own check can refuse it.
    const auto comment = signature.find("timestamp:1");
    signature.replace(comment, 11, "timestamp:2");
    auto moved = verify(*key, signature, release);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "the update's signature has a trusted comment that does not check out");

    // A base64 line far too short to be a signature, so parsing fails before any key comparison.
    auto garbage = verify(*key, "untrusted comment: x\nAAAA\n", release);
    ASSERT_FALSE(garbage);
    EXPECT_EQ(garbage.error(), "the update's signature is not a minisign signature");
}

TEST(Minisign, RefusesKeysThatAreNotMinisignKeys) {
    // An empty key and two malformed ones must all be refused with the same message.
    for (const char* configured : {"", "bm90IGEga2V5", "untrusted comment: x\nRWQ=\n"}) {
        auto key = parse_public_key(configured);
        ASSERT_FALSE(key) << configured;
        EXPECT_EQ(key.error(), "the updater's public key is not a minisign public key");
    }
}

} // namespace
} // namespace tq::updater
