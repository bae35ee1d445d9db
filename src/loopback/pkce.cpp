/*
 * Makes the proof key values for one sign-in. Random bytes from the system source become base64url
 * text without padding. The challenge is the unpadded base64url of the SHA-256 digest of the
 * verifier's text.
 */
#include "loopback/pkce.h"

#include <array>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/random.h"
#include "core/try.h"

namespace tq::loopback {
namespace {

Result<std::string> random_base64url(std::size_t count) {
    std::string bytes(count, '\0');
    // A failure of the random source is returned as the error, and no text is produced.
    TRY(random::fill(std::span(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size())));
    return base64::encode(bytes, base64::Alphabet::Url, base64::Padding::No);
}

} // namespace

std::string s256_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    // The hash is taken over the verifier's base64url characters, not the random bytes behind
    // them.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64::encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                          base64::Alphabet::Url, base64::Padding::No);
}

Result<PkcePair> make_pkce_pair() {
    // Unpadded base64url takes 4 characters per 3 bytes, rounded up, so the 32 bytes here give 43
    // characters and the 16 state bytes give 22.
    auto verifier = TRY(random_base64url(32));
    auto state = TRY(random_base64url(16));
    PkcePair pair;
    // The challenge is computed before the verifier is moved out.
    pair.challenge = s256_challenge(verifier);
    pair.verifier = std::move(verifier);
    pair.state = std::move(state);
    return pair;
}

Json to_json(const PkcePair& pair) {
    Json out = Json::object();
    out["verifier"] = pair.verifier;
    out["challenge"] = pair.challenge;
    out["state"] = pair.state;
    return out;
}

} // namespace tq::loopback
