#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tq::updater {

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Reads the public key as the configuration carries it: the whole minisign public key
// file (an untrusted-comment line and the key line) encoded once more in base64. The
// file text itself is accepted too.
[[nodiscard]] Result<PublicKey> parse_public_key(std::string_view configured);

// Checks a minisign signature over `message`. The signature is the text of a minisign
// signature file, or that text in base64 (as release manifests carry it). Both the
// signature of the file ("Ed" over the bytes, "ED" over their BLAKE2b-512 hash) and the
// global signature over the trusted comment must check out with `key`.
[[nodiscard]] Result<void> verify(const PublicKey& key, std::string_view signature, std::string_view message);

} // namespace tq::updater
