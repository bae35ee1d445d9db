// The chat's cryptography against the published NIP-44 v2 and BIP-340 vectors, through
// the same functions the commands use.
#include <fstream>
#include <map>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <secp256k1_schnorrsig.h>
#include <sstream>

#include "core/json.h"
#include "core/text.h"
#include "wisp/crypto.h"

namespace tq::wisp {
namespace {

// Reads the whole file in binary mode from the directory named by TQ_WISP_TESTDATA, so CRLF line
// endings reach the caller unchanged.
std::string read_testdata(const std::string& name) {
    std::ifstream in(std::string(TQ_WISP_TESTDATA) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The vectors file is parsed once, on first use, and every NIP-44 test reads its "v2" section.
const Json& nip44_vectors() {
    static const Json vectors = parse_json(read_testdata("nip44.vectors.json")).value().at("v2");
    return vectors;
}

// Hex that does not decode to exactly 32 bytes records a non-fatal failure and yields zeros, so a
// bad vector fails its own row without stopping the loop.
Bytes32 bytes32(std::string_view hex) {
    auto bytes = text::from_hex(hex);
    EXPECT_TRUE(bytes && bytes->size() == 32) << hex;
    Bytes32 out{};
    if (bytes && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// The long-message vectors give only SHA-256 digests of plaintext and payload, so those values are
// compared through this lower-case hex digest.
std::string sha256_hex(std::string_view data) {
    unsigned char digest[32];
    EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
    return text::to_hex(digest);
}

// Splits on every comma with no quoting. An empty field in the middle comes through as an empty
// string.
std::vector<std::string> split_csv(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    std::string field;
    while (std::getline(in, field, ',')) fields.push_back(field);
    // getline yields nothing after a trailing comma, so that last empty field is added back. For
    // example, "a,b," gives three fields, keeping the column count right for rows whose final
    // column is empty.
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    return fields;
}

// Every row of the published BIP-340 vectors. Rows with a 32-byte message (all an event id
// can be) go through the signer and the check the commands use; the rows added for other
// message sizes are run through libsecp256k1's variable-length interface, so that the
// whole file is checked against the library the host signs with.
TEST(Bip340Vectors, EveryRowSignsAndVerifiesAsPublished) {
    std::stringstream csv(read_testdata("bip340-vectors.csv"));
    std::string line;
    std::getline(csv, line); // header
    int rows = 0, signed_rows = 0, rejected_rows = 0, other_sizes = 0;
    while (std::getline(csv, line)) {
        // Stripping a carriage return lets files with CRLF endings parse the same as LF files.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto f = split_csv(line);
        ASSERT_GE(f.size(), 7u) << line;
        // Columns are taken by position; a seventh field other than TRUE or FALSE stops the test,
        // so a shifted row cannot be read as a result.
        const std::string &index = f[0], &secret = f[1], &pubkey = f[2], &aux = f[3], &message_hex = f[4], &sig = f[5];
        ASSERT_TRUE(f[6] == "TRUE" || f[6] == "FALSE") << index;
        const bool valid = f[6] == "TRUE";
        auto message = text::from_hex(message_hex);
        auto sig_bytes = text::from_hex(sig);
        ASSERT_TRUE(message) << index;
        ASSERT_TRUE(sig_bytes && sig_bytes->size() == 64) << index;
        Signature expected{};
        std::copy(sig_bytes->begin(), sig_bytes->end(), expected.begin());
        ++rows;
        if (!valid) ++rejected_rows;

        if (message->size() == 32) {
            // Rows without a secret are verification-only: they skip signing but are still
            // verified below.
            if (!secret.empty()) {
                auto signer = ChatSigner::from_credential(secret);
                ASSERT_TRUE(signer) << index;
                EXPECT_EQ((*signer)->public_key(), text::ascii_lower(pubkey)) << index;
                // The aux column is passed as the auxiliary randomness, which makes signing
                // deterministic, so the signature must match the published one byte for byte.
                auto signature = (*signer)->sign(bytes32(message_hex), bytes32(aux));
                ASSERT_TRUE(signature) << index;
                // Both sides are compared as lower-case hex, because the file may write its hex in
                // upper case.
                EXPECT_EQ(text::to_hex(*signature), text::ascii_lower(sig)) << index;
                ++signed_rows;
            }
            // A public key that is no valid x coordinate cannot even be parsed; that is a
            // rejection too.
            auto key = text::from_hex(pubkey);
            ASSERT_TRUE(key && key->size() == 32) << index;
            // verify_signature must give exactly the row's result, which catches both rejected
            // valid signatures and accepted invalid ones.
            EXPECT_EQ(verify_signature(bytes32(pubkey), bytes32(message_hex), expected), valid) << index;
            continue;
        }

        // These messages cannot be event ids, so they go straight to libsecp256k1. sign_custom is
        // used with the aux bytes as ndata because it takes a message length, while the 32-byte
        // signing call does not.
        ++other_sizes;
        secp256k1_context* context = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
        auto secret_bytes = text::from_hex(secret);
        auto aux_bytes = text::from_hex(aux);
        ASSERT_TRUE(secret_bytes && secret_bytes->size() == 32 && aux_bytes && aux_bytes->size() == 32) << index;
        secp256k1_keypair keypair;
        ASSERT_EQ(secp256k1_keypair_create(context, &keypair, secret_bytes->data()), 1) << index;
        secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
        params.ndata = aux_bytes->data();
        Signature signature{};
        ASSERT_EQ(secp256k1_schnorrsig_sign_custom(context, signature.data(), message->data(), message->size(), &keypair, &params), 1)
            << index;
        EXPECT_EQ(text::to_hex(signature), text::ascii_lower(sig)) << index;
        secp256k1_xonly_pubkey key;
        ASSERT_EQ(secp256k1_xonly_pubkey_parse(context, &key, bytes32(pubkey).data()), 1) << index;
        EXPECT_EQ(secp256k1_schnorrsig_verify(context, expected.data(), message->data(), message->size(), &key) == 1, valid) << index;
        secp256k1_context_destroy(context);
        ++signed_rows;
    }
    // The totals pin the file's contents, so a truncated or altered file fails even if every row
    // read passes. signed_rows counts both the signed 32-byte rows and every other-size row.
    EXPECT_EQ(rows, 19);
    EXPECT_EQ(signed_rows, 8);
    EXPECT_EQ(rejected_rows, 10);
    EXPECT_EQ(other_sizes, 4);
}

TEST(Nip44Vectors, ConversationKeys) {
    for (const auto& v : nip44_vectors()["valid"]["get_conversation_key"]) {
        auto secret = parse_secret_key(v["sec1"].get<std::string>());
        ASSERT_TRUE(secret) << v.dump();
        auto key = nip44::conversation_key(*secret, v["pub2"].get<std::string>());
        ASSERT_TRUE(key) << v.dump();
        EXPECT_EQ(text::to_hex(*key), v["conversation_key"]) << v.dump();
    }
    // Invalid secrets stop at the secret; invalid public keys at the point.
    for (const auto& v : nip44_vectors()["invalid"]["get_conversation_key"]) {
        // A secret that does parse must then fail at the public key, and ASSERT_FALSE enforces
        // that nothing gets further.
        auto secret = parse_secret_key(v["sec1"].get<std::string>());
        if (!secret) {
            EXPECT_EQ(secret.error(), "private_key_invalid") << v.dump();
            continue;
        }
        auto key = nip44::conversation_key(*secret, v["pub2"].get<std::string>());
        ASSERT_FALSE(key) << v.dump();
        EXPECT_EQ(key.error(), "public_key_invalid") << v.dump();
    }
}

TEST(Nip44Vectors, MessageKeysAndPadding) {
    const auto& mk = nip44_vectors()["valid"]["get_message_keys"];
    auto conversation = bytes32(mk["conversation_key"].get<std::string>());
    for (const auto& v : mk["keys"]) {
        auto keys = nip44::message_keys(conversation, bytes32(v["nonce"].get<std::string>()));
        ASSERT_TRUE(keys);
        EXPECT_EQ(text::to_hex(keys->chacha_key), v["chacha_key"]);
        EXPECT_EQ(text::to_hex(keys->chacha_nonce), v["chacha_nonce"]);
        EXPECT_EQ(text::to_hex(keys->hmac_key), v["hmac_key"]);
    }
    // A 31-byte conversation key is refused with its own code instead of being derived from.
    std::array<unsigned char, 31> short_key{};
    EXPECT_EQ(nip44::message_keys(short_key, Bytes32{}).error(), "nip44_key_invalid");

    // Each pair is an unpadded length and the padded length NIP-44 requires for it.
    for (const auto& pair : nip44_vectors()["valid"]["calc_padded_len"]) {
        EXPECT_EQ(nip44::padded_length(pair[0].get<std::size_t>()), pair[1].get<std::size_t>()) << pair.dump();
    }
}

TEST(Nip44Vectors, EncryptWithFixedNonceAndDecrypt) {
    for (const auto& v : nip44_vectors()["valid"]["encrypt_decrypt"]) {
        // The conversation key of the two parties, from the first's secret and the
        // second's public key as a signer derives it.
        auto second = ChatSigner::from_credential(v["sec2"].get<std::string>());
        ASSERT_TRUE(second);
        // The key is built from sec1 and the public key the signer derives for sec2, so matching
        // the vector also checks that the signer's public key is the one NIP-44 expects.
        auto key = nip44::conversation_key(parse_secret_key(v["sec1"].get<std::string>()).value(), (*second)->public_key());
        ASSERT_TRUE(key);
        EXPECT_EQ(text::to_hex(*key), v["conversation_key"]);

        // Passing the vector's nonce instead of a random one makes encryption deterministic, so
        // the payload must match exactly.
        auto payload = nip44::encrypt(v["plaintext"].get<std::string>(), *key, bytes32(v["nonce"].get<std::string>()));
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(*payload, v["payload"]);
        EXPECT_EQ(nip44::decrypt(v["payload"].get<std::string>(), *key).value(), v["plaintext"]);
    }
    for (const auto& v : nip44_vectors()["valid"]["encrypt_decrypt_long_msg"]) {
        std::string plaintext;
        for (int i = 0; i < v["repeat"].get<int>(); ++i) plaintext += v["pattern"].get<std::string>();
        // The plaintext is rebuilt by repeating the pattern and its hash is checked first, so a
        // wrong rebuild stops here rather than showing up as a payload mismatch.
        ASSERT_EQ(sha256_hex(plaintext), v["plaintext_sha256"]);
        auto key = bytes32(v["conversation_key"].get<std::string>());
        auto payload = nip44::encrypt(plaintext, key, bytes32(v["nonce"].get<std::string>()));
        ASSERT_TRUE(payload) << payload.error();
        EXPECT_EQ(sha256_hex(*payload), v["payload_sha256"]);
        EXPECT_EQ(nip44::decrypt(*payload, key).value(), plaintext);
    }
}

TEST(Nip44Vectors, InvalidCasesGiveTheirCodes) {
    Bytes32 key{};
    key[0] = 1;
    for (const auto& length : nip44_vectors()["invalid"]["encrypt_msg_lengths"]) {
        // Every listed length, filled with 'a', must be refused with the length code.
        EXPECT_EQ(nip44::encrypt(std::string(length.get<std::size_t>(), 'a'), key).error(), "nip44_plaintext_length");
    }
    // The first matching prefix wins, so "invalid payload length: 0" must stay ahead of "invalid
    // payload length", which it starts with.
    const std::pair<std::string_view, std::string_view> codes[] = {
        {"unknown encryption version", "nip44_version_unsupported"},
        {"invalid base64", "nip44_payload_invalid"},
        {"invalid MAC", "nip44_mac_invalid"},
        {"invalid padding", "nip44_padding_invalid"},
        {"invalid payload length: 0", "nip44_version_unsupported"}, // empty: no version at all
        {"invalid payload length", "nip44_payload_length"},
    };
    for (const auto& v : nip44_vectors()["invalid"]["decrypt"]) {
        auto note = v["note"].get<std::string>();
        std::string_view expected;
        for (const auto& [prefix, code] : codes) {
            if (note.starts_with(prefix)) {
                expected = code;
                break;
            }
        }
        // A note with no known prefix fails the test, so a new kind of invalid vector cannot pass
        // unmatched.
        ASSERT_FALSE(expected.empty()) << note;
        auto outcome = nip44::decrypt(v["payload"].get<std::string>(), bytes32(v["conversation_key"].get<std::string>()));
        ASSERT_FALSE(outcome) << note;
        EXPECT_EQ(outcome.error(), expected) << note;
    }
}

// Surrounding whitespace is trimmed, and what is left must be exactly 64 hex digits of either case
// naming a scalar from 1 to one below the group order. Every other case here gives
// private_key_invalid.
TEST(ChatSignerCredential, AcceptsOnlySixtyFourHexDigitsOfAValidScalar) {
    const std::string one = std::string(63, '0') + "1";
    auto reference = ChatSigner::from_credential(one);
    ASSERT_TRUE(reference);
    // The generator's x coordinate: the public key of the secret 1.
    EXPECT_EQ((*reference)->public_key(), "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

    const std::string order_minus_one = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    struct Case {
        std::string credential;
        bool valid;
    } cases[] = {
        {"  \t" + std::string(63, '0') + "1\n ", true},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364140", true},
        {order_minus_one, true},
        {std::string(63, '0'), false},
        {std::string(65, '0') + "1", false},
        {std::string(62, '0') + "1g", false},
        {std::string(62, '0') + " 1", false},
        {std::string(64, '0'), false},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false}, // the group order
        {"", false},
    };
    for (const auto& c : cases) {
        auto signer = ChatSigner::from_credential(c.credential);
        EXPECT_EQ(signer.has_value(), c.valid) << c.credential;
        if (!signer) {
            EXPECT_EQ(signer.error(), "private_key_invalid") << c.credential;
        }
    }
    // The padded credential of the first case names the same secret as the reference, so trimming
    // leaves its public key unchanged.
    EXPECT_EQ(ChatSigner::from_credential(cases[0].credential).value()->public_key(), (*reference)->public_key());
}

TEST(EventSerialization, EscapesExactlyAsEveryClientRecomputes) {
    const std::string pubkey(64, 'a');
    struct Case {
        std::string content;
        std::vector<std::vector<std::string>> tags;
        std::string expected;
    } cases[] = {
        {"hi", {}, "[0,\"" + pubkey + "\",1700000000,1,[],\"hi\"]"},
        {"a\nb\"c\\d\x01" "e\x7f" "f", {},
         "[0,\"" + pubkey + "\",1700000000,1,[],\"a\\nb\\\"c\\\\d\\u0001e\x7f" "f\"]"},
        {"\b\f\r\t\x1f", {}, "[0,\"" + pubkey + "\",1700000000,1,[],\"\\b\\f\\r\\t\\u001f\"]"},
        {"grüße 🥎", {{"e", "x\ty"}, {}, {"p"}},
         "[0,\"" + pubkey + "\",1700000000,1,[[\"e\",\"x\\ty\"],[],[\"p\"]],\"grüße 🥎\"]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(serialize_event(pubkey, 1700000000, 1, c.tags, c.content), c.expected);
    }
}

} // namespace
} // namespace tq::wisp
