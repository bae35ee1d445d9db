// Runs against the Secret Service of the desktop session (gnome-keyring, unlocked).
#include <gtest/gtest.h>

#include <cstdio>
#include <fmt/format.h>
#include <unistd.h>

#include "core/random.h"
#include "secure_store/backend.h"
#include "secure_store/commands.h"
#include "support/command_harness.h"
#include "support/temp_home.h"

namespace tq::secure_store {
namespace {

// Keys unique to this run, since the keyring is shared with other test runs.
std::string unique_key(std::string_view name) { return fmt::format("tq-test.{}.{}.{}", name, ::getpid(), random::hex(6).value()); }

// What an independent client of the Secret Service finds under an account.
std::optional<std::string> secret_tool_lookup(const std::string& account) {
    // The service name goes into the shell command unquoted and the account goes in single quotes.
    // The keys from unique_key contain no quote, so the account reaches secret-tool as one
    // argument. Standard error is discarded so that only the stored secret is read back.
    auto command = fmt::format("secret-tool lookup service {} account '{}' 2>/dev/null", service_name, account);
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    // Reads until fread returns zero, so a secret longer than the 4096-byte buffer is gathered
    // across several reads.
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    int status = ::pclose(pipe);
    // A failing exit with no output counts as no entry. Any output is returned even when the exit
    // status is not zero.
    if (status != 0 && out.empty()) return std::nullopt;
    return out;
}

class SecretServiceTest : public ::testing::Test, protected test::CommandHarness {
protected:
    // Each test gets a fresh harness with the secure store commands on it; what they write is what
    // secret-tool reads back below.
    SecretServiceTest() { secure_store::register_commands(app); }
};

// Kept first: libsecret keeps its bus connection for the life of the process.
TEST(SecretServiceUnreachable, SaysTheStoreCannotBeAccessed) {
    // The session bus address names a socket path that does not exist, so connecting fails and the
    // command must answer with the access error.
    test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tq-no-bus");
    test::CommandHarness harness;
    secure_store::register_commands(harness.app);
    auto outcome = harness.invoke("secure_get", Json{{"key", unique_key("unreachable")}});
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("Couldn't access platform secure storage: ")) << outcome.error();
}

TEST_F(SecretServiceTest, LongValueRoundTripsInChunksAndDeleteLeavesNothing) {
    auto key = unique_key("long");
    std::string value;
    // Each step appends a nine-digit counter and a space, ten characters, so the loop stops at
    // 9,990. resize then pads with NUL characters to 9,997. The appended NUL and four-byte emoji
    // add 1 + 2 units, 10,000 in all.
    for (int i = 0; value.size() < 9990; ++i) value += fmt::format("{:09} ", i);
    value.resize(9997);
    value += std::string("\0\xF0\x9F\x98\x80", 5);  // a NUL and an emoji: 10,000 UTF-16 units
    ASSERT_EQ(invoke("secure_set", Json{{"key", key}, {"value", value}}).value(), nullptr);
    EXPECT_EQ(invoke("secure_get", Json{{"key", key}}).value(), value);

    // 10,000 units make 8 chunks: seven of 1280 and one of 1040.
    EXPECT_EQ(secret_tool_lookup(key), "tessavel-chunks:8");
    // Chunk 0 holds the first 1280 units, which here are 1280 ASCII bytes, so it equals the first
    // 1280 bytes of the value.
    EXPECT_EQ(secret_tool_lookup(key + "#0"), value.substr(0, 1280));
    EXPECT_TRUE(secret_tool_lookup(key + "#7").has_value());
    // Nothing is written beyond the last chunk index, 7.
    EXPECT_EQ(secret_tool_lookup(key + "#8"), std::nullopt);

    // Rewriting with a short value puts it in the main entry itself and removes the chunks of the
    // earlier value.
    ASSERT_EQ(invoke("secure_set", Json{{"key", key}, {"value", "short"}}).value(), nullptr);
    EXPECT_EQ(secret_tool_lookup(key), "short");
    EXPECT_EQ(secret_tool_lookup(key + "#0"), std::nullopt);

    ASSERT_EQ(invoke("secure_set", Json{{"key", key}, {"value", value}}).value(), nullptr);
    ASSERT_EQ(invoke("secure_delete", Json{{"key", key}}).value(), nullptr);
    EXPECT_EQ(invoke("secure_get", Json{{"key", key}}).value(), nullptr);
    // Reads through the backend directly, bypassing the command's chunk assembly, to show the main
    // entry and both end chunks are gone.
    auto backend = platform_backend();
    for (const auto& account : {key, key + "#0", key + "#7"}) {
        EXPECT_EQ(backend->read(account).value(), std::nullopt) << account;
    }
    EXPECT_EQ(invoke("secure_delete", Json{{"key", key}}).value(), nullptr) << "deleting again succeeds";
}

// Sets alternate between two 3000-unit values of three chunks each, with a get after each set. A
// get may answer null if it runs before any set, but any string it answers must be one whole
// value.
TEST_F(SecretServiceTest, ConcurrentSetAndGetNeverMixTwoValues) {
    auto key = unique_key("concurrent");
    const std::string a(3000, 'a'), b(3000, 'b');
    std::vector<std::future<Result<Json>>> answers;
    for (int i = 0; i < 12; ++i) {
        answers.push_back(start("secure_set", Json{{"key", key}, {"value", i % 2 ? a : b}}));
        answers.push_back(start("secure_get", Json{{"key", key}}));
    }
    for (auto& answer : answers) {
        auto outcome = answer.get();
        ASSERT_TRUE(outcome) << outcome.error();
        if (outcome->is_string()) {
            EXPECT_TRUE(*outcome == a || *outcome == b) << "a mix of two values";
        }
    }
    // Removes the key from the shared keyring.
    EXPECT_TRUE(invoke("secure_delete", Json{{"key", key}}));
}

} // namespace
} // namespace tq::secure_store
