// wisp_sign, wisp_encrypt_self, wisp_decrypt_self and wisp_close through the command
// surface, with a signer put into the connection table the way wisp_open leaves it.
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/base64.h"
#include "core/text.h"
#include "lib/app.h"
#include "support/command_harness.h"
#include "support/recording_events.h"
#include "wisp/commands.h"

namespace tq::wisp {
namespace {

// Secret 3: a key of the BIP-340 vectors.
constexpr std::string_view credential = "0000000000000000000000000000000000000000000000000000000000000003";

// Each test starts from SetUp with a fresh command registry and connection table, and the
// credential's signer is already filed under "chat-1", so the commands can be driven without
// calling wisp_open.
class WispCommands : public ::testing::Test, protected test::CommandHarness {
protected:
    void SetUp() override {
        // The commands are registered against the same shared table that the insert below fills,
        // so they find the signer by its connection name.
        register_commands(app, connections, WorkflowApi{});
        signer = ChatSigner::from_credential(credential).value();
        // The fixture keeps its own reference in signer. Tests use it to work out expected keys
        // and signatures, and to decrypt after wisp_close has removed the table entry.
        connections->insert("chat-1", signer);
    }

    // Turns the callback-style command interface into a plain return value. The reply callback
    // fulfils the promise, and future.get blocks until it has, so the promise captured by
    // reference is never used after this returns.
    Result<Json> invoke(std::string name, Json args) {
        std::promise<Result<Json>> answered;
        auto future = answered.get_future();
        commands.invoke(lib::Call{.command = std::move(name), .args = std::move(args), .body = {}, .headers = {}},
                        lib::Reply([&](Result<Json> outcome) { answered.set_value(std::move(outcome)); }));
        return future.get();
    }

    // Both helpers always target "chat-1", so once that connection is closed they run through the
    // not-connected path.
    Result<Json> encrypt(const std::string& plaintext) {
        return invoke("wisp_encrypt_self", Json{{"connection", "chat-1"}, {"plaintext", plaintext}});
    }
    Result<Json> decrypt(const std::string& payload) {
        return invoke("wisp_decrypt_self", Json{{"connection", "chat-1"}, {"payload", payload}});
    }

    // Builds a payload the way any NIP-44 v2 sender lays it out, around a padded
    // plaintext of the test's choosing, so that the receiver's checks can be reached.
    std::string seal(const std::string& padded) {
        // A fixed nonce keeps the sealed payload reproducible; the layout needs only that it is 32
        // bytes.
        Bytes32 nonce{};
        nonce[5] = 9;
        auto keys = nip44::message_keys(signer->conversation_key(), nonce).value();
        // OpenSSL's ChaCha20 takes a 16-byte IV: the first 4 bytes are the block counter, left at
        // zero here, and the 12-byte nonce from the message keys follows.
        unsigned char iv[16] = {};
        std::copy(keys.chacha_nonce.begin(), keys.chacha_nonce.end(), iv + 4);
        std::string ciphertext(padded.size(), '\0');
        int written = 0;
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex2(context, EVP_chacha20(), keys.chacha_key.data(), iv, nullptr);
        // ChaCha20 is a stream cipher, so the ciphertext is exactly as long as the padded input
        // and one update call covers it all.
        EVP_EncryptUpdate(context, reinterpret_cast<unsigned char*>(ciphertext.data()), &written,
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
        EVP_CIPHER_CTX_free(context);
        // The MAC covers the nonce followed by the ciphertext, the same bytes that sit between the
        // version byte and the MAC in the payload.
        std::string authenticated(reinterpret_cast<const char*>(nonce.data()), nonce.size());
        authenticated += ciphertext;
        unsigned char mac[32];
        std::size_t mac_length = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keys.hmac_key.data(), keys.hmac_key.size(),
                  reinterpret_cast<const unsigned char*>(authenticated.data()), authenticated.size(), mac, sizeof mac,
                  &mac_length);
        // The payload is the version byte 2, then the nonce and ciphertext, then the 32-byte MAC,
        // all base64-encoded.
        return base64::encode(std::string(1, '\x02') + authenticated + std::string(reinterpret_cast<char*>(mac), 32));
    }

    // Lays out what a sender encrypts: a big-endian two-byte length, the text, then zero bytes up
    // to total. For example, padded(5, "hello", 34) gives 00 05, the five letters, then 27 zeros.
    // The prefix is written as given, so it can be made to disagree with the text.
    static std::string padded(std::uint16_t length_prefix, const std::string& text, std::size_t total) {
        std::string out(total, '\0');
        out[0] = static_cast<char>(length_prefix >> 8);
        out[1] = static_cast<char>(length_prefix & 0xFF);
        std::copy(text.begin(), text.end(), out.begin() + 2);
        return out;
    }

    std::shared_ptr<Connections> connections = std::make_shared<Connections>();
    std::shared_ptr<const ChatSigner> signer;
};

TEST_F(WispCommands, SignsWithDefaultsAndFreshRandomness) {
    // before and after bracket both calls, so a default created_at taken from the clock during
    // either call must fall between them.
    auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The unknown "extra" field is dropped, as the key list below shows. In the second call, a
    // null created_at is treated like an absent one.
    auto first = invoke("wisp_sign", Json{{"connection", "chat-1"}, {"event", Json{{"kind", 1}, {"content", "hi"}, {"extra", true}}}});
    auto second = invoke("wisp_sign", Json{{"connection", "chat-1"}, {"event", Json{{"kind", 1}, {"content", "hi"}, {"created_at", nullptr}}}});
    auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();

    std::vector<std::string> keys;
    for (const auto& [key, value] : first->items()) keys.push_back(key);
    // Output fields come in this fixed order, not in the input's order.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "pubkey", "created_at", "kind", "tags", "content", "sig"}));
    EXPECT_EQ((*first)["pubkey"], signer->public_key());
    EXPECT_EQ((*first)["tags"], Json::array());
    auto created = (*first)["created_at"].get<std::int64_t>();
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);

    for (const auto& event : {*first, *second}) {
        // Rebuilds the NIP-01 array [0, pubkey, created_at, kind, tags, content] with the defaults
        // filled in, so a wrong default for tags or content changes the hash and fails the id
        // check.
        std::string serialized = "[0,\"" + signer->public_key() + "\"," + std::to_string(event["created_at"].get<std::uint64_t>()) +
                                 ",1,[],\"hi\"]";
        unsigned char digest[32];
        EVP_Digest(serialized.data(), serialized.size(), digest, nullptr, EVP_sha256(), nullptr);
        EXPECT_EQ(event["id"], text::to_hex(digest));
        auto sig = text::from_hex(event["sig"].get<std::string>()).value();
        Signature signature{};
        std::copy(sig.begin(), sig.end(), signature.begin());
        Bytes32 id{}, pubkey{};
        std::copy(digest, digest + 32, id.begin());
        auto pub = text::from_hex(signer->public_key()).value();
        std::copy(pub.begin(), pub.end(), pubkey.begin());
        EXPECT_TRUE(verify_signature(pubkey, id, signature));
    }
    // Only when both calls landed in the same second are the signed inputs identical. In that
    // case, equal ids with different signatures show that fresh auxiliary randomness is drawn for
    // each signature.
    if ((*first)["created_at"] == (*second)["created_at"]) {
        EXPECT_EQ((*first)["id"], (*second)["id"]);
        EXPECT_NE((*first)["sig"], (*second)["sig"]);
    }

    // Given values win over defaults, while content still falls back to the empty string.
    auto given = invoke("wisp_sign", Json{{"connection", "chat-1"},
                                          {"event", Json{{"kind", 30078u}, {"created_at", 12u}, {"tags", Json::array({Json::array({"d", "x"})})}}}});
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)["created_at"], 12);
    EXPECT_EQ((*given)["content"], "");
    EXPECT_EQ((*given)["tags"], Json::array({Json::array({"d", "x"})}));
}

TEST_F(WispCommands, MalformedEventsAreArgumentErrors) {
    struct Case {
        Json event;
        std::string reason;
    } cases[] = {
        {Json{{"content", "hi"}}, "missing field `kind`"},
        {Json{{"kind", "1"}}, "invalid type: a string, expected u32"},
        {Json{{"kind", -1}}, "invalid value: integer `-1`, expected u32"},
        {Json{{"kind", 4294967296u}}, "invalid value: integer `4294967296`, expected u32"},
        {Json{{"kind", 1}, {"tags", Json::array({Json::array({"e", 5})})}}, "invalid type: an integer, expected a string"},
        {Json{{"kind", 1}, {"tags", Json::array({"e"})}}, "invalid type: a string, expected a sequence"},
        {Json{{"kind", 1}, {"created_at", 1.5}}, "invalid type: a floating-point number, expected u64"},
    };
    // The cases cover a missing kind, wrong types, values just outside u32 at both ends (-1 and
    // 2^32), a non-string tag element, a tag that is not an array, and a fractional timestamp.
    // Each reason is compared in full after the fixed prefix naming the argument and the command.
    for (const auto& c : cases) {
        auto outcome = invoke("wisp_sign", Json{{"connection", "chat-1"}, {"event", c.event}});
        ASSERT_FALSE(outcome) << c.event.dump();
        EXPECT_EQ(outcome.error(), "invalid args `event` for command `wisp_sign`: " + c.reason);
    }
}

TEST_F(WispCommands, EncryptsToSelfWithinTheLengthBounds) {
    // "a" pads to 32 bytes, and the two-byte length makes 34 ciphertext bytes. With the version
    // byte, the 32-byte nonce and the 32-byte MAC that is 1 + 32 + 34 + 32 = 99 bytes, which
    // base64 writes as 132 characters.
    auto one = encrypt("a");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->get<std::string>().size(), 132u);
    EXPECT_EQ(base64::decode(one->get<std::string>())->size(), 99u);
    EXPECT_NE(encrypt("a").value(), *one); // a fresh nonce each time
    EXPECT_EQ(decrypt(one->get<std::string>()).value(), "a");

    // 65535 bytes is the largest plaintext. The 4-byte emoji replaces 4 letters, so the length
    // stays the same while the text now opens with a multi-byte character that must survive the
    // round trip.
    std::string longest(65535, 'z');
    longest.replace(0, 4, "🥎");
    auto big = encrypt(longest);
    ASSERT_TRUE(big);
    // 65535 pads to 65536, so the payload is 1 + 32 + 65538 + 32 = 65603 bytes, and base64 gives
    // ceil(65603 / 3) * 4 = 87472 characters, the longest payload the decrypt cases below accept.
    EXPECT_EQ(big->get<std::string>().size(), 87472u);
    EXPECT_EQ(decrypt(big->get<std::string>()).value(), longest);

    // Lengths just outside 1..65535 at both ends fail with the same code.
    EXPECT_EQ(encrypt("").error(), "nip44_plaintext_length");
    EXPECT_EQ(encrypt(std::string(65536, 'z')).error(), "nip44_plaintext_length");
}

// Each case passes every earlier check and fails the next one, so the expected codes also pin the
// order: version character, encoded length, base64, decoded version, MAC, then padding and UTF-8.
TEST_F(WispCommands, DecryptChecksInTheirOrder) {
    std::string valid = encrypt("hello").value().get<std::string>();
    std::string flipped = *base64::decode(valid);
    // Byte 40 lies inside the ciphertext, after the version byte and the 32-byte nonce, so only
    // the MAC check can catch the change.
    flipped[40] = static_cast<char>(flipped[40] ^ 1);
    std::string old_version = *base64::decode(valid);
    // This stays valid base64 of an accepted length, so the version is refused only after
    // decoding.
    old_version[0] = 1;

    struct Case {
        std::string payload;
        std::string error;
    } cases[] = {
        {"", "nip44_version_unsupported"},
        {"#" + valid.substr(1), "nip44_version_unsupported"},
        {"#", "nip44_version_unsupported"},
        {valid.substr(0, 131), "nip44_payload_length"},
        {std::string(87473, 'A'), "nip44_payload_length"},
        {std::string(87472, '!'), "nip44_payload_invalid"},
        {valid.substr(0, 50) + "*" + valid.substr(51), "nip44_payload_invalid"},
        {valid.substr(0, 131) + "\n", "nip44_payload_invalid"},
        {base64::encode(old_version), "nip44_version_unsupported"},
        {base64::encode(flipped), "nip44_mac_invalid"},
        {seal(padded(0, "", 34)), "nip44_padding_invalid"},
        {seal(padded(5, "hello", 66)), "nip44_padding_invalid"}, // 5 bytes pad to 32, not 64
        {seal(padded(33, std::string(33, 'x'), 34)), "nip44_padding_invalid"},
        {seal(padded(2, "\xc3\x28", 34)), "nip44_padding_invalid"},
        {seal(padded(3, "\xed\xa0\x80", 34)), "nip44_padding_invalid"}, // a UTF-16 surrogate
    };
    // The version is judged from the first character before the length: "#" alone is far too short
    // yet still reports the version. 131 and 87473 characters sit just outside the length bounds.
    // 132 characters ending in a newline pass the length check and fail as base64.
    for (const auto& c : cases) {
        // The sealed cases carry a genuine MAC, so they get as far as the padding check. A zero
        // length, a total that is not the padded size for the stated length, and text that is not
        // valid UTF-8 all report nip44_padding_invalid.
        auto outcome = decrypt(c.payload);
        ASSERT_FALSE(outcome) << c.payload.substr(0, 40);
        EXPECT_EQ(outcome.error(), c.error) << c.payload.substr(0, 40);
    }
    // The fixture itself seals what a receiver accepts.
    EXPECT_EQ(decrypt(seal(padded(5, "hello", 34))).value(), "hello");
}

// wisp_close answers null whether or not the name was open, so closing an unknown connection is
// not an error.
TEST_F(WispCommands, ClosedAndUnknownConnectionsAreNotConnected) {
    EXPECT_EQ(invoke("wisp_close", Json{{"connection", "never-opened"}}).value(), nullptr);
    // The payload is encrypted before the close so that the same payload can be offered to decrypt
    // afterwards.
    auto payload = encrypt("kept").value();
    EXPECT_EQ(invoke("wisp_close", Json{{"connection", "chat-1"}}).value(), nullptr);
    // A command already holding the signer finishes normally after the close.
    EXPECT_EQ(nip44::decrypt(payload.get<std::string>(), signer->conversation_key()).value(), "kept");

    // Once closed, "chat-1" behaves exactly like a name that was never opened: each command gives
    // chat_not_connected.
    for (const char* connection : {"chat-1", "never-opened"}) {
        EXPECT_EQ(invoke("wisp_sign", Json{{"connection", connection}, {"event", Json{{"kind", 1}}}}).error(), "chat_not_connected");
        EXPECT_EQ(invoke("wisp_encrypt_self", Json{{"connection", connection}, {"plaintext", "x"}}).error(), "chat_not_connected");
        EXPECT_EQ(invoke("wisp_decrypt_self", Json{{"connection", connection}, {"payload", payload}}).error(), "chat_not_connected");
    }
    // A missing connection key is an argument error, worded differently from the event errors of
    // wisp_sign.
    EXPECT_EQ(invoke("wisp_close", Json::object()).error(),
              "invalid args `connection` for command `wisp_close`: command wisp_close missing required key connection");
}

} // namespace
} // namespace tq::wisp
