/*
 * Parses minisign public keys and checks minisign signatures with OpenSSL's Ed25519 and
 * BLAKE2b-512. Both entry points first pass their input through file_text, which accepts the file
 * text or its base64, and then split it into lines. They base64-decode the payload lines and
 * require fixed sizes: 42 bytes for a key (2-byte algorithm, 8-byte key id, 32-byte key) and 74
 * for a signature (algorithm, key id, 64-byte signature). verify then checks the file signature
 * and the global signature over that signature plus the trusted comment, and both must pass.
 */
#include "updater/minisign.h"

#include <algorithm>
#include <cstring>
#include <openssl/evp.h>
#include <vector>

#include "core/base64.h"
#include "core/owned.h"

namespace tq::updater {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines end at LF, and one CR before it is dropped. Trailing empty lines are removed so that a
// final newline does not change the count, while empty lines in the middle stay and count. For
// example, "a\r\nb\n" gives ["a", "b"].
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// The text itself when it already looks like a minisign file, else its base64 decoding.
std::optional<std::string> file_text(std::string_view configured) {
    // The trimming only serves the prefix test and the base64 decoding; file text is returned
    // untrimmed, since lines() drops its trailing blanks.
    std::string_view trimmed = configured;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ')) {
        trimmed.remove_suffix(1);
    }
    if (trimmed.starts_with(untrusted_prefix)) return std::string(configured);
    return base64::decode(trimmed);
}

bool ed25519_verify(const PublicKey& key, const unsigned char* signature, std::string_view message) {
    // Builds an Ed25519 key from the 32 raw bytes. OpenSSL requires a null digest and the one-shot
    // EVP_DigestVerify for Ed25519, and the signature is always 64 bytes.
    Owned<EVP_PKEY, EVP_PKEY_free> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
    if (!pkey || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

// Fails unless OpenSSL reports exactly 64 digest bytes, the size the "ED" form signs.
std::optional<std::string> blake2b512(std::string_view message) {
    std::string digest(64, '\0');
    unsigned int size = 0;
    if (EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   EVP_blake2b512(), nullptr) != 1 ||
        size != 64) {
        return std::nullopt;
    }
    return digest;
}

} // namespace

Result<PublicKey> parse_public_key(std::string_view configured) {
    const std::string invalid = "the updater's public key is not a minisign public key";
    auto text = file_text(configured);
    if (!text) return fail(invalid);
    auto parts = lines(*text);
    // A key file has exactly two lines after trailing blanks are dropped: the untrusted comment
    // and the base64 key.
    if (parts.size() != 2 || !parts[0].starts_with(untrusted_prefix)) return fail(invalid);
    auto raw = base64::decode(parts[1]);
    // 42 = 2 algorithm bytes + 8 key id bytes + 32 key bytes. Keys are accepted only with the "Ed"
    // algorithm.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return fail(invalid);
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

Result<void> verify(const PublicKey& key, std::string_view signature, std::string_view message) {
    const std::string invalid = "the update's signature is not a minisign signature";
    auto text = file_text(signature);
    if (!text) return fail(invalid);
    auto parts = lines(*text);
    // A signature file has exactly four lines: the untrusted comment, the base64 signature, the
    // trusted comment and the base64 global signature.
    if (parts.size() != 4 || !parts[0].starts_with(untrusted_prefix) || !parts[2].starts_with(trusted_prefix)) {
        return fail(invalid);
    }
    auto raw = base64::decode(parts[1]);
    auto global = base64::decode(parts[3]);
    // 74 = 2 algorithm bytes + 8 key id bytes + 64 signature bytes, and the global signature is a
    // bare 64 bytes.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return fail(invalid);
    const std::string algorithm = raw->substr(0, 2);
    if (algorithm != "Ed" && algorithm != "ED") return fail(invalid);
    // The key id is compared before any cryptography, so a signature from another key gets its own
    // message.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), reinterpret_cast<const unsigned char*>(raw->data() + 2))) {
        return fail("the update is signed with another key than the updater's public key");
    }
    const auto* file_signature = reinterpret_cast<const unsigned char*>(raw->data() + 10);

    std::string hashed;
    std::string_view signed_bytes = message;
    // With "ED" the signature covers the 64-byte BLAKE2b-512 digest of the message, not the
    // message itself.
    if (algorithm == "ED") {
        auto digest = blake2b512(message);
        if (!digest) return fail("the update's signature could not be checked");
        hashed = std::move(*digest);
        signed_bytes = hashed;
    }
    if (!ed25519_verify(key, file_signature, signed_bytes)) {
        return fail("the update's signature does not match the downloaded file");
    }
    // The trusted comment is signed together with the file's signature, so that it
    // cannot be changed or moved to another file.
    std::string comment_message(raw->data() + 10, 64);
    // The signed text is the 64 file-signature bytes followed by the comment without its "trusted
    // comment: " prefix.
    comment_message += parts[2].substr(trusted_prefix.size());
    if (!ed25519_verify(key, reinterpret_cast<const unsigned char*>(global->data()), comment_message)) {
        return fail("the update's signature has a trusted comment that does not check out");
    }
    return {};
}

} // namespace tq::updater
