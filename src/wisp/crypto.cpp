/*
 * Implements the chat's key handling, event signing and nip44 encryption on top of libsecp256k1
 * and OpenSSL 3. A hex secret key is parsed into SecretBytes, and ChatSigner::from_credential
 * turns it into a keypair, an x-only public key in hex and a conversation key with itself.
 * sign_event hashes a compact JSON serialization of the event and Schnorr-signs the hash. The
 * nip44 functions derive per-message keys from a conversation key and a 32-byte nonce, pad the
 * text, encrypt it with ChaCha20 and authenticate it with HMAC-SHA256. Secret material is cleansed
 * in destructors, on moves and after each intermediate use.
 */
#include "wisp/crypto.h"

#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <secp256k1.h>
#include <secp256k1_ecdh.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "core/base64.h"
#include "core/random.h"
#include "core/text.h"
#include "core/try.h"
#include "core/utf8.h"

namespace tq::wisp {

// ChatSigner keeps its keypair as raw bytes and reinterprets them as a secp256k1_keypair, so the
// library's struct must be exactly 96 bytes.
static_assert(sizeof(secp256k1_keypair) == 96);

namespace {

// One randomized context for the whole process: after randomization it is only read,
// which libsecp256k1 allows from any number of threads at once.
const secp256k1_context* curve() {
    // Being a function-local static, the context is built once even when several threads call
    // curve() for the first time together.
    static secp256k1_context* context = [] {
        secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        unsigned char seed[32];
        // Randomization only hardens against side channels; a context without it works.
        if (random::fill(seed)) {
            [[maybe_unused]] int randomized = secp256k1_context_randomize(made, seed);
        }
        // The seed is wiped whether or not it was obtained and used.
        OPENSSL_cleanse(seed, sizeof seed);
        return made;
    }();
    return context;
}

// Fetching an algorithm is a locked lookup in OpenSSL 3; doing it once keeps the
// per-message cost down to the work itself.
struct Algorithms {
    // Each member is fetched once, the first time algorithms() runs, and is kept for the life of
    // the process.
    EVP_KDF* hkdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_CIPHER* chacha20 = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
};

const Algorithms& algorithms() {
    static const Algorithms fetched;
    return fetched;
}

bool sha256(std::string_view data, Bytes32& out) {
    // Returns false when OpenSSL fails; out then holds no digest and must not be used.
    return EVP_Digest(data.data(), data.size(), out.data(), nullptr, algorithms().sha256, nullptr) == 1;
}

// An HMAC context with its digest already set, one per thread: copying it costs far
// less than naming the digest again, which looks it up anew each time.
struct Templates {
    EVP_MAC_CTX* hmac = nullptr;

    Templates() {
        hmac = EVP_MAC_CTX_new(algorithms().hmac);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
            OSSL_PARAM_construct_end(),
        };
        // If the digest cannot be set, the template is dropped, and hmac_sha256 then fails on
        // every call in that thread rather than using a context with no digest.
        if (hmac != nullptr && EVP_MAC_CTX_set_params(hmac, params) != 1) {
            EVP_MAC_CTX_free(hmac);
            hmac = nullptr;
        }
    }
    ~Templates() { EVP_MAC_CTX_free(hmac); }
    Templates(const Templates&) = delete;
    Templates& operator=(const Templates&) = delete;
};

const Templates& templates() {
    // Built once per thread on first use and freed when that thread ends.
    thread_local const Templates made;
    return made;
}

// HKDF contexts cannot be copied in OpenSSL 3.0, so each derivation names its digest.
bool hkdf(int mode, std::span<const unsigned char> key, std::span<const unsigned char> salt,
          std::span<const unsigned char> info, std::span<unsigned char> out) {
    // A new context for each call, freed before returning on both success and failure.
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(algorithms().hkdf);
    if (context == nullptr) return false;
    OSSL_PARAM params[6];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(key.data()), key.size());
    // An empty salt or info is left out of the parameters; the six slots cover the digest, mode,
    // key, salt, info and the end marker.
    if (!salt.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt.data()), salt.size());
    }
    if (!info.empty()) {
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<unsigned char*>(info.data()), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    // The size of out sets how many bytes are derived: 32 for a conversation key and 76 for
    // message keys.
    bool ok = EVP_KDF_derive(context, out.data(), out.size(), params) == 1;
    EVP_KDF_CTX_free(context);
    return ok;
}

// Computes HMAC-SHA256 over first followed by second as if they were one buffer, without copying
// them together; nip44 passes the nonce and then the ciphertext.
bool hmac_sha256(std::span<const unsigned char> key, std::span<const unsigned char> first,
                 std::span<const unsigned char> second, Bytes32& out) {
    if (templates().hmac == nullptr) return false;
    EVP_MAC_CTX* context = EVP_MAC_CTX_dup(templates().hmac);
    if (context == nullptr) return false;
    std::size_t written = 0;
    // The final length check rejects any MAC shorter than the 32-byte output.
    bool ok = EVP_MAC_init(context, key.data(), key.size(), nullptr) == 1 &&
              EVP_MAC_update(context, first.data(), first.size()) == 1 &&
              EVP_MAC_update(context, second.data(), second.size()) == 1 &&
              EVP_MAC_final(context, out.data(), &written, out.size()) == 1 && written == out.size();
    EVP_MAC_CTX_free(context);
    return ok;
}

// ChaCha20 as RFC 8439 has it: OpenSSL's 16-byte IV is the 32-bit little-endian block
// counter (starting at 0) followed by the 96-bit nonce.
bool chacha20(const nip44::MessageKeys& keys, std::span<const unsigned char> in, unsigned char* out) {
    // Bytes 0 to 3 stay zero, so the block counter starts at 0, and bytes 4 to 15 take the 12-byte
    // nonce.
    unsigned char iv[16] = {};
    std::memcpy(iv + 4, keys.chacha_nonce.data(), keys.chacha_nonce.size());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return false;
    int written = 0;
    // ChaCha20 is a stream cipher, so this same call also decrypts; out must have room for
    // in.size() bytes.
    bool ok = EVP_EncryptInit_ex2(context, algorithms().chacha20, keys.chacha_key.data(), iv, nullptr) == 1 &&
              EVP_EncryptUpdate(context, out, &written, in.data(), static_cast<int>(in.size())) == 1 &&
              static_cast<std::size_t>(written) == in.size();
    EVP_CIPHER_CTX_free(context);
    return ok;
}

// ECDH callback that hands back the shared point's x coordinate as it is, unhashed, ignoring y and
// the data pointer.
int copy_x_coordinate(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
    std::memcpy(output, x32, 32);
    return 1;
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    // Counts UTF-8 characters by skipping continuation bytes of the form 10xxxxxx: "aé" is three
    // bytes but two characters.
    for (unsigned char b : text) count += (b & 0xC0) != 0x80;
    return count;
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    out += '"';
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += digits[u >> 4];
                out += digits[u & 0xF];
            } else {
                out += c;
            }
        }
    }
    out += '"';
}

// Integers built in code are signed even when they are not negative.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
    // Accepts a value stored either as unsigned or as a non-negative signed integer; negative
    // numbers and non-integers give nothing.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return std::nullopt;
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind(value), expected);
}

} // namespace

// Copies the bytes and then zeroes the source, so a moved-from SecretBytes holds only zeros.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_bytes(other.m_bytes) {
    OPENSSL_cleanse(other.m_bytes.data(), other.m_bytes.size());
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // The self check keeps a self-move from wiping the only copy.
    if (this != &other) {
        m_bytes = other.m_bytes;
        OPENSSL_cleanse(other.m_bytes.data(), other.m_bytes.size());
    }
    return *this;
}

SecretBytes::~SecretBytes() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

void wipe(std::string& text) {
    // The characters are cleansed in place first, because clear alone does not overwrite them in
    // the buffer.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

Result<SecretBytes> parse_secret_key(std::string_view text) {
    // Copies the trimmed text so that the copy can be wiped after decoding; surrounding whitespace
    // is allowed.
    std::string digits(tq::text::trim(text));
    auto decoded = text::from_hex(digits);
    wipe(digits);
    // A failed decode and a length other than 32 bytes both give private_key_invalid, after any
    // decoded bytes are wiped.
    if (!decoded || decoded->size() != 32) {
        if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
        return fail("private_key_invalid");
    }
    SecretBytes secret;
    std::memcpy(secret.bytes().data(), decoded->data(), 32);
    OPENSSL_cleanse(decoded->data(), decoded->size());
    // Rejects zero and values not below the curve order, which cannot serve as secret keys.
    if (secp256k1_ec_seckey_verify(curve(), secret.bytes().data()) != 1) return fail("private_key_invalid");
    return secret;
}

bool verify_signature(const Bytes32& public_key, const Bytes32& message, const Signature& signature) {
    secp256k1_xonly_pubkey key;
    // A key that does not parse as an x-only point gives false, as does a signature that fails to
    // verify; neither is reported as an error.
    if (secp256k1_xonly_pubkey_parse(curve(), &key, public_key.data()) != 1) return false;
    return secp256k1_schnorrsig_verify(curve(), signature.data(), message.data(), message.size(), &key) == 1;
}

Result<UnsignedEvent> decode_unsigned_event(const Json& value) {
    if (!value.is_object()) return fail(invalid_type(value, "struct UnsignedEvent"));
    UnsignedEvent event;

    // kind is the only required field; content and tags default to empty, and created_at stays
    // unset.
    auto kind = value.find("kind");
    if (kind == value.end()) return fail("missing field `kind`");
    if (!kind->is_number_integer()) return fail(invalid_type(*kind, "u32"));
    auto kind_value = as_unsigned(*kind);
    // A negative kind passes the integer test but not as_unsigned, and a value above UINT32_MAX is
    // refused as well; both errors print the value, so -1 gives "invalid value: integer `-1`,
    // expected u32".
    if (!kind_value || *kind_value > UINT32_MAX) {
        return fail(fmt::format("invalid value: integer `{}`, expected u32", kind->dump()));
    }
    event.kind = static_cast<std::uint32_t>(*kind_value);

    if (auto content = value.find("content"); content != value.end()) {
        if (!content->is_string()) return fail(invalid_type(*content, "a string"));
        event.content = content->get<std::string>();
    }
    if (auto tags = value.find("tags"); tags != value.end()) {
        if (!tags->is_array()) return fail(invalid_type(*tags, "a sequence"));
        for (const auto& tag : *tags) {
            // Each tag must itself be an array of strings; the first item that is not a string
            // stops decoding with an error.
            if (!tag.is_array()) return fail(invalid_type(tag, "a sequence"));
            auto& row = event.tags.emplace_back();
            for (const auto& item : tag) {
                if (!item.is_string()) return fail(invalid_type(item, "a string"));
                row.push_back(item.get<std::string>());
            }
        }
    }
    // A null created_at counts as absent, so sign_event stamps the current time.
    if (auto created = value.find("created_at"); created != value.end() && !created->is_null()) {
        if (!created->is_number_integer()) return fail(invalid_type(*created, "u64"));
        auto seconds = as_unsigned(*created);
        if (!seconds) return fail(fmt::format("invalid value: integer `{}`, expected u64", created->dump()));
        event.created_at = *seconds;
    }
    return event;
}

Json SignedEvent::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["pubkey"] = pubkey;
    out["created_at"] = created_at;
    out["kind"] = kind;
    out["tags"] = tags;
    out["content"] = content;
    out["sig"] = sig;
    return out;
}

// Builds the text whose SHA-256 becomes the event id: a JSON array with no spaces holding 0, the
// hex public key, created_at, kind, tags and content. For pubkey "ab", time 5, kind 1, tags
// [["p","x"]] and content "hi", it yields [0,"ab",5,1,[["p","x"]],"hi"]. Any change in spacing or
// escaping changes the id and so the signature.
std::string serialize_event(std::string_view pubkey, std::uint64_t created_at, std::uint32_t kind,
                            const std::vector<std::vector<std::string>>& tags, std::string_view content) {
    std::string out;
    out.reserve(96 + content.size());
    out += "[0,";
    append_json_string(out, pubkey);
    out += ',';
    out += std::to_string(created_at);
    out += ',';
    out += std::to_string(kind);
    out += ",[";
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        for (std::size_t k = 0; k < tags[i].size(); ++k) {
            if (k > 0) out += ',';
            append_json_string(out, tags[i][k]);
        }
        out += ']';
    }
    out += "],";
    append_json_string(out, content);
    out += ']';
    return out;
}

Result<std::shared_ptr<const ChatSigner>> ChatSigner::from_credential(std::string_view text) {
    auto secret = TRY(parse_secret_key(text));

    // Owned by a shared_ptr from the start, so every early return frees it, and its destructor
    // wipes whatever key bytes were written.
    std::shared_ptr<ChatSigner> signer(new ChatSigner());
    auto* keypair = reinterpret_cast<secp256k1_keypair*>(signer->m_keypair.data());
    if (secp256k1_keypair_create(curve(), keypair, secret.bytes().data()) != 1) return fail("private_key_invalid");
    secp256k1_xonly_pubkey xonly;
    Bytes32 public_key{};
    if (secp256k1_keypair_xonly_pub(curve(), &xonly, nullptr, keypair) != 1 ||
        secp256k1_xonly_pubkey_serialize(curve(), public_key.data(), &xonly) != 1) {
        return fail("public_key_invalid");
    }
    // Kept as hex text, the form used for event pubkeys and the form conversation_key expects.
    signer->m_public_key = text::to_hex(public_key);

    // The key is wiped where it lies, in its Result, once it is copied into the signer.
    auto conversation = nip44::conversation_key(secret, signer->m_public_key);
    if (!conversation) return fail(conversation.error());
    signer->m_conversation_key = *conversation;
    OPENSSL_cleanse(conversation->data(), conversation->size());
    // Handed out as a pointer to const, so the keys cannot change once the signer is shared.
    return std::shared_ptr<const ChatSigner>(std::move(signer));
}

ChatSigner::~ChatSigner() {
    OPENSSL_cleanse(m_keypair.data(), m_keypair.size());
    OPENSSL_cleanse(m_conversation_key.data(), m_conversation_key.size());
}

// aux is extra randomness mixed into the Schnorr signing nonce; the message is always 32 bytes,
// here the event id.
Result<Signature> ChatSigner::sign(const Bytes32& message, const Bytes32& aux) const {
    Signature signature{};
    auto* keypair = reinterpret_cast<const secp256k1_keypair*>(m_keypair.data());
    if (secp256k1_schnorrsig_sign32(curve(), signature.data(), message.data(), keypair, aux.data()) != 1) {
        return fail("signature error");
    }
    return signature;
}

Result<SignedEvent> ChatSigner::sign_event(const UnsignedEvent& event) const {
    SignedEvent signed_event;
    // An explicit created_at is kept as given; otherwise the current time in whole seconds is
    // used, and a clock set before the epoch gives 0.
    if (event.created_at) {
        signed_event.created_at = *event.created_at;
    } else {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        signed_event.created_at = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
    }
    signed_event.pubkey = m_public_key;
    signed_event.kind = event.kind;
    signed_event.tags = event.tags;
    signed_event.content = event.content;

    Bytes32 id{};
    // The id is the SHA-256 of the serialization, and that 32-byte id, not the text, is what gets
    // signed.
    if (!sha256(serialize_event(m_public_key, signed_event.created_at, event.kind, event.tags, event.content), id)) {
        return fail("signature error");
    }
    Bytes32 aux{};
    // Fresh aux for each signature; if the random source fails, signing fails rather than going
    // ahead without it.
    if (!random::fill(aux)) return fail("signature error");
    auto signature = TRY(sign(id, aux));
    signed_event.id = text::to_hex(id);
    signed_event.sig = text::to_hex(signature);
    return signed_event;
}

namespace nip44 {

namespace {

// The first byte of every payload; decrypt refuses payloads that start with any other value.
constexpr unsigned char version = 2;
// HKDF salt used by conversation_key.
constexpr std::string_view salt = "nip44-v2";

std::span<const unsigned char> as_bytes(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

} // namespace

MessageKeys::~MessageKeys() {
    OPENSSL_cleanse(chacha_key.data(), chacha_key.size());
    OPENSSL_cleanse(chacha_nonce.data(), chacha_nonce.size());
    OPENSSL_cleanse(hmac_key.data(), hmac_key.size());
}

// Lifts the x-only public key to a full point by prefixing 2, the compressed form with even y. It
// then takes the ECDH x coordinate and extracts a 32-byte conversation key from it with HKDF and
// the salt.
Result<Bytes32> conversation_key(const SecretBytes& secret, std::string_view public_key_hex) {
    auto x_only = text::from_hex(public_key_hex);
    if (!x_only || x_only->size() != 32) return fail("public_key_invalid");
    unsigned char compressed[33];
    compressed[0] = 2;
    std::memcpy(compressed + 1, x_only->data(), 32);
    secp256k1_pubkey point;
    if (secp256k1_ec_pubkey_parse(curve(), &point, compressed, sizeof compressed) != 1) return fail("public_key_invalid");

    Bytes32 shared_x{};
    // This fails when the secret cannot be used with the point, and the failure is reported as a
    // private-key problem.
    if (secp256k1_ecdh(curve(), shared_x.data(), &point, secret.bytes().data(), copy_x_coordinate, nullptr) != 1) {
        return fail("private_key_invalid");
    }
    Bytes32 key{};
    bool ok = hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, shared_x, as_bytes(salt), {}, key);
    // shared_x is wiped whether or not HKDF succeeded.
    OPENSSL_cleanse(shared_x.data(), shared_x.size());
    if (!ok) return fail("nip44_key_invalid");
    return key;
}

// Expands the conversation key with the nonce as info into 76 bytes. Bytes 0 to 31 are the
// ChaCha20 key, bytes 32 to 43 the 12-byte ChaCha20 nonce and bytes 44 to 75 the HMAC key.
Result<MessageKeys> message_keys(std::span<const unsigned char> conversation_key, const Bytes32& nonce) {
    // Only a 32-byte conversation key is accepted.
    if (conversation_key.size() != 32) return fail("nip44_key_invalid");
    unsigned char expanded[76];
    if (!hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, conversation_key, {}, nonce, expanded)) {
        OPENSSL_cleanse(expanded, sizeof expanded);
        return fail("nip44_key_invalid");
    }
    MessageKeys keys;
    std::memcpy(keys.chacha_key.data(), expanded, 32);
    std::memcpy(keys.chacha_nonce.data(), expanded + 32, 12);
    std::memcpy(keys.hmac_key.data(), expanded + 44, 32);
    OPENSSL_cleanse(expanded, sizeof expanded);
    return keys;
}

// Rounds a length up. Lengths up to 32 give 32; above that, the chunk is 32 while the next power
// of two is at most 256, and otherwise one eighth of that power. So 33 gives power 64, chunk 32
// and a result of 64, while 300 gives power 512, chunk 64 and a result of 64 × 5 = 320.
std::size_t padded_length(std::size_t unpadded) {
    if (unpadded <= 32) return 32;
    std::size_t power = 1;
    while (power < unpadded) power <<= 1;
    std::size_t chunk = power <= 256 ? 32 : power / 8;
    return chunk * ((unpadded - 1) / chunk + 1);
}

Result<std::string> encrypt(std::string_view plaintext, std::span<const unsigned char> conversation_key,
                            const Bytes32& nonce) {
    if (plaintext.size() < min_plaintext || plaintext.size() > max_plaintext) return fail("nip44_plaintext_length");
    auto keys = TRY(message_keys(conversation_key, nonce));

    // Before encryption the buffer holds two big-endian length bytes, the text and then zeros up
    // to the padded length; 300 bytes of text make 2 + 320 = 322 bytes, starting 0x01 0x2C.
    std::string padded(2 + padded_length(plaintext.size()), '\0');
    padded[0] = static_cast<char>(plaintext.size() >> 8);
    padded[1] = static_cast<char>(plaintext.size() & 0xFF);
    std::memcpy(padded.data() + 2, plaintext.data(), plaintext.size());

    // The payload is the version byte, the 32-byte nonce, ciphertext as long as the padded buffer
    // and a 32-byte MAC; a 322-byte padded buffer gives 1 + 32 + 322 + 32 = 387 bytes.
    std::string payload(1 + nonce.size() + padded.size() + 32, '\0');
    auto* out = reinterpret_cast<unsigned char*>(payload.data());
    out[0] = version;
    std::memcpy(out + 1, nonce.data(), nonce.size());
    unsigned char* ciphertext = out + 1 + nonce.size();
    bool ok = chacha20(keys, as_bytes(padded), ciphertext);
    wipe(padded);
    Bytes32 mac{};
    // The MAC covers the nonce followed by the ciphertext, keyed with the third derived key;
    // payload.size() - 33 - 32 is the ciphertext length.
    if (!ok || !hmac_sha256(keys.hmac_key, nonce, {ciphertext, payload.size() - 33 - 32}, mac)) {
        return fail("nip44_key_invalid");
    }
    std::memcpy(out + payload.size() - 32, mac.data(), mac.size());
    // The whole binary payload is returned as base64 text.
    return base64::encode(payload);
}

Result<std::string> encrypt(std::string_view plaintext, std::span<const unsigned char> conversation_key) {
    // The length is checked here too, so a bad length fails before a nonce is drawn.
    if (plaintext.size() < min_plaintext || plaintext.size() > max_plaintext) return fail("nip44_plaintext_length");
    Bytes32 nonce{};
    // A failed random source returns its error, so nothing is encrypted with the zeroed nonce.
    TRY(random::fill(nonce));
    return encrypt(plaintext, conversation_key, nonce);
}

Result<std::string> decrypt(std::string_view payload, std::span<const unsigned char> conversation_key) {
    // An empty payload, or one that starts with '#', is reported as an unsupported version before
    // any decoding.
    if (payload.empty() || payload.front() == '#') return fail("nip44_version_unsupported");
    // The limits apply to characters, counted before base64 decoding.
    std::size_t characters = count_characters(payload);
    if (characters < min_payload_chars || characters > max_payload_chars) return fail("nip44_payload_length");
    auto decoded = base64::decode(payload);
    if (!decoded) return fail("nip44_payload_invalid");
    const auto* bytes = reinterpret_cast<const unsigned char*>(decoded->data());
    if (decoded->empty() || bytes[0] != version) return fail("nip44_version_unsupported");
    // 132 canonical base64 characters carry at least 97 bytes: version, nonce, MAC and
    // 32 bytes of ciphertext.
    if (decoded->size() < 1 + 32 + 32 + 2) return fail("nip44_payload_length");

    Bytes32 nonce{};
    std::memcpy(nonce.data(), bytes + 1, nonce.size());
    // The ciphertext lies between the first 33 bytes (version and nonce) and the final 32-byte
    // MAC.
    std::span<const unsigned char> ciphertext(bytes + 33, decoded->size() - 33 - 32);
    std::span<const unsigned char> mac(bytes + decoded->size() - 32, 32);

    auto keys = TRY(message_keys(conversation_key, nonce));
    Bytes32 expected{};
    // The MAC is checked before anything is decrypted, with the constant-time CRYPTO_memcmp; a
    // payload that was changed or made with another key fails as nip44_mac_invalid.
    if (!hmac_sha256(keys.hmac_key, nonce, ciphertext, expected)) return fail("nip44_key_invalid");
    if (CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) != 0) return fail("nip44_mac_invalid");

    std::string padded(ciphertext.size(), '\0');
    if (!chacha20(keys, ciphertext, reinterpret_cast<unsigned char*>(padded.data()))) return fail("nip44_key_invalid");
    // The first two decrypted bytes are the big-endian length of the text: 0x01 0x2C gives 300.
    auto length = static_cast<std::size_t>(static_cast<unsigned char>(padded[0]) << 8 | static_cast<unsigned char>(padded[1]));
    // The length must be non-zero and the ciphertext exactly as long as encrypt would make it: 300
    // needs 2 + 320 = 322 bytes. Any other size is a padding error.
    if (length == 0 || ciphertext.size() != 2 + padded_length(length)) {
        wipe(padded);
        return fail("nip44_padding_invalid");
    }
    // Copies out only the text, and the padded buffer is wiped at once.
    std::string plaintext = padded.substr(2, length);
    wipe(padded);
    // Decrypted text that is not valid UTF-8 is wiped and reported with the same padding error.
    if (!utf8::valid(plaintext)) {
        wipe(plaintext);
        return fail("nip44_padding_invalid");
    }
    return plaintext;
}

} // namespace nip44

} // namespace tq::wisp
