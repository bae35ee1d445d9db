#pragma once

#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tq::loopback {

// The proof key of one authorization-code sign-in, with its state value; every field is
// base64url without padding.
struct PkcePair {
    std::string verifier;   // 32 random bytes
    std::string challenge;  // SHA-256 of the verifier's text (method "S256")
    std::string state;      // 16 random bytes
};

[[nodiscard]] Result<PkcePair> make_pkce_pair();

// base64url(SHA-256(verifier)), without padding.
[[nodiscard]] std::string s256_challenge(std::string_view verifier);

[[nodiscard]] Json to_json(const PkcePair& pair);

} // namespace tq::loopback
