#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tq::wisp {

using Bytes32 = std::array<unsigned char, 32>;
using Signature = std::array<unsigned char, 64>;

// 32 secret bytes that are overwritten with zeros when they go away (moves included).
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(const Bytes32& bytes) : m_bytes(bytes) {}
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    [[nodiscard]] const Bytes32& bytes() const { return m_bytes; }
    [[nodiscard]] Bytes32& bytes() { return m_bytes; }

private:
    Bytes32 m_bytes{};
};

// Overwrites the characters of a string with zeros and empties it.
void wipe(std::string& text);

// The session credential as a secret scalar: white space trimmed, case ignored, exactly
// 64 hex digits of a value in 1 ... n-1. Fails with `private_key_invalid`.
[[nodiscard]] Result<SecretBytes> parse_secret_key(std::string_view text);

// BIP-340 signature check of a 32-byte message under an x-only public key.
[[nodiscard]] bool verify_signature(const Bytes32& public_key, const Bytes32& message, const Signature& signature);

// `UnsignedEvent`: what the web UI hands over to be signed.
struct UnsignedEvent {
    std::uint32_t kind = 0;
    std::string content;
    std::vector<std::vector<std::string>> tags;
    std::optional<std::uint64_t> created_at;
};

// Decodes the `event` argument of wisp_sign; the error is the decoder's reason.
[[nodiscard]] Result<UnsignedEvent> decode_unsigned_event(const Json& value);

struct SignedEvent {
    std::string id;
    std::string pubkey;
    std::uint64_t created_at = 0;
    std::uint32_t kind = 0;
    std::vector<std::vector<std::string>> tags;
    std::string content;
    std::string sig;

    [[nodiscard]] Json to_json() const;
};

// The bytes whose SHA-256 is an event's id: [0,pubkey,created_at,kind,tags,content]
// as compact JSON with the escaping every relay and client recomputes.
[[nodiscard]] std::string serialize_event(std::string_view pubkey, std::uint64_t created_at, std::uint32_t kind,
                                          const std::vector<std::vector<std::string>>& tags, std::string_view content);

// The key material of one open chat connection. Immutable once made, shared between
// the connection table and the commands using it; its secrets are wiped when the last
// reference goes.
class ChatSigner {
public:
    // From the session credential text: `private_key_invalid` or `public_key_invalid`.
    [[nodiscard]] static Result<std::shared_ptr<const ChatSigner>> from_credential(std::string_view text);

    ChatSigner(const ChatSigner&) = delete;
    ChatSigner& operator=(const ChatSigner&) = delete;
    ~ChatSigner();

    // BIP-340 x-only public key, 64 lower-case hex digits.
    [[nodiscard]] const std::string& public_key() const { return m_public_key; }
    // NIP-44 v2 conversation key with its own public key: encryption to oneself.
    [[nodiscard]] const Bytes32& conversation_key() const { return m_conversation_key; }

    // BIP-340 signature of a 32-byte message with the given auxiliary randomness.
    [[nodiscard]] Result<Signature> sign(const Bytes32& message, const Bytes32& aux) const;
    // Serializes, hashes and signs with fresh auxiliary randomness from the system.
    [[nodiscard]] Result<SignedEvent> sign_event(const UnsignedEvent& event) const;

private:
    ChatSigner() = default;

    std::array<unsigned char, 96> m_keypair{};
    std::string m_public_key;
    Bytes32 m_conversation_key{};
};

namespace nip44 {

// Conversation key between a secret key and an x-only public key (64 hex digits);
// `public_key_invalid` when the key is not on the curve.
[[nodiscard]] Result<Bytes32> conversation_key(const SecretBytes& secret, std::string_view public_key_hex);

struct MessageKeys {
    std::array<unsigned char, 32> chacha_key{};
    std::array<unsigned char, 12> chacha_nonce{};
    std::array<unsigned char, 32> hmac_key{};
    MessageKeys() = default;
    MessageKeys(const MessageKeys&) = delete;
    MessageKeys& operator=(const MessageKeys&) = delete;
    MessageKeys(MessageKeys&&) = default;
    ~MessageKeys();
};

// `nip44_key_invalid` when the conversation key is not 32 bytes.
[[nodiscard]] Result<MessageKeys> message_keys(std::span<const unsigned char> conversation_key, const Bytes32& nonce);

// Length of the padded plaintext (without its 2-byte length prefix).
[[nodiscard]] std::size_t padded_length(std::size_t unpadded);

inline constexpr std::size_t min_plaintext = 1;
inline constexpr std::size_t max_plaintext = 65535;
inline constexpr std::size_t min_payload_chars = 132;
inline constexpr std::size_t max_payload_chars = 87472;

// Encrypts with a nonce of the caller's choosing (tests use the published ones).
[[nodiscard]] Result<std::string> encrypt(std::string_view plaintext, std::span<const unsigned char> conversation_key,
                                          const Bytes32& nonce);
// Encrypts with a fresh nonce from the system random source.
[[nodiscard]] Result<std::string> encrypt(std::string_view plaintext, std::span<const unsigned char> conversation_key);
[[nodiscard]] Result<std::string> decrypt(std::string_view payload, std::span<const unsigned char> conversation_key);

} // namespace nip44

} // namespace tq::wisp
